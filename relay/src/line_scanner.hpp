// Reads a descriptor line by line: lines end at a line feed, a carriage return before it is
// dropped, and the last line may lack its line feed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nsferry
{

class LineScanner
{
  public:
    // The longest line accepted; a longer one ends the scan.
    static constexpr size_t kMaxLine = 64 * 1024;

    explicit LineScanner(int fd) : fd_(fd) {}
    // The next line, or nothing at the end of input, on a read error or after an overlong line.
    std::optional<std::string> next();
    int fd() const { return fd_; }

  private:
    int fd_;
    std::string buffer_;
    bool done_ = false;
};

} // namespace nsferry
