#include "line_scanner.hpp"

#include <unistd.h>

#include <cerrno>

namespace nsferry
{

std::optional<std::string> LineScanner::next()
{
    while (!done_) {
        if (size_t end = buffer_.find('\n'); end != std::string::npos) {
            bool overlong = discarding_ || end > maxLine + (end > 0 && buffer_[end - 1] == '\r');
            std::string line = buffer_.substr(0, overlong ? 0 : end);
            buffer_.erase(0, end + 1);
            discarding_ = false;
            if (overlong)
                continue;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        // A line beyond the limit is dropped as it comes, so that it never takes more memory
        // than the limit; reading goes on with the next line.
        if (buffer_.size() > maxLine + 1) {
            buffer_.clear();
            discarding_ = true;
        }
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // End of input (or a read error): hand out what is left as the last line.
        done_ = true;
        if (n == 0 && !buffer_.empty() && !discarding_ && buffer_.size() <= maxLine) {
            std::string line = std::move(buffer_);
            buffer_.clear();
            if (line.back() == '\r')
                line.pop_back();
            return line;
        }
    }
    return std::nullopt;
}

} // namespace nsferry
