// Small text helpers shared by the log records.
#pragma once

#include <chrono>
#include <cstdarg>
#include <string>
#include <vector>

namespace nsferry
{

// printf-style formatting into a std::string.
std::string formatText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatTextV(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

// A time span in its shortest unit form: "215.3µs", "1.25ms", "2s", "1m30s".
std::string formatDuration(std::chrono::nanoseconds span);

// A list of texts in square brackets, separated by blanks: "[a b c]".
std::string formatList(const std::vector<std::string> &items);

} // namespace nsferry
