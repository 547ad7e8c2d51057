#include "line_scanner.hpp"

#include <unistd.h>

#include <cerrno>

namespace nsferry
{

std::optional<std::string> LineScanner::next()
{
    while (!done_) {
        if (size_t end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > kMaxLine)
                break;
            return line;
        }
        if (buffer_.size() > kMaxLine)
            break;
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
        if (n == 0 && !buffer_.empty()) {
            std::string line = std::move(buffer_);
            buffer_.clear();
            if (line.back() == '\r')
                line.pop_back();
            return line;
        }
    }
    done_ = true;
    return std::nullopt;
}

} // namespace nsferry
