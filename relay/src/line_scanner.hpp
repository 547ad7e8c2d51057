// Reads a descriptor line by line: lines end at a line feed, a carriage return before it is
// dropped, and the last line may lack its line feed. A line longer than maxLine is skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nsferry
{

class LineScanner
{
  public:
    // The longest line handed out; a longer one is discarded whole and the scan goes on.
    static constexpr size_t maxLine = 64 * 1024;

    explicit LineScanner(int fd) : fd_(fd) {}
    // The next line, or nothing at the end of input or on a read error.
    std::optional<std::string> next();
    int fd() const { return fd_; }

  private:
    int fd_;
    std::string buffer_;
    bool done_ = false;
    bool discarding_ = false; // the start of the current line was too long and is gone
};

} // namespace nsferry
