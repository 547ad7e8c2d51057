/*
 * Turns printf arguments, durations and lists into std::string, keeping no state between calls.
 * The variadic formatText hands its arguments to formatTextV, which does the formatting.
 * formatDuration picks units by magnitude and leaves the decimals to fixedPoint.
 */
#include "text.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace nsferry
{

std::string formatText(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string out = formatTextV(fmt, args);
    va_end(args);
    return out;
}

std::string formatTextV(const char *fmt, va_list args)
{
    va_list copy;
    // The measuring pass uses up its list, so it gets a copy and args stays fresh for the writing
    // pass.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (size > 0) {
        // One byte extra for the NUL that vsnprintf writes, cut off again below; a failed or empty
        // format leaves out empty.
        out.resize(static_cast<size_t>(size) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(size));
    }
    return out;
}

namespace
{

// Writes value / 10^digits as a decimal with the fraction's trailing zeros dropped.
std::string fixedPoint(uint64_t value, int digits)
{
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    std::string out = std::to_string(value / scale);
    uint64_t frac = value % scale;
    if (frac != 0) {
        std::string fracText = std::to_string(frac);
        // The remainder lost its leading zeros: 1050 with 3 digits leaves 50, padded to 050, then
        // trimmed to give 1.05.
        fracText.insert(0, static_cast<size_t>(digits) - fracText.size(), '0');
        while (fracText.back() == '0')
            fracText.pop_back();
        out += "." + fracText;
    }
    return out;
}

} // namespace

std::string formatDuration(std::chrono::nanoseconds span)
{
    int64_t ns = span.count();
    std::string sign;
    uint64_t magnitude = static_cast<uint64_t>(ns);
    if (ns < 0) {
        sign = "-";
        // Negated as unsigned, since the lowest int64_t has no positive counterpart.
        magnitude = 0 - magnitude;
    }
    if (magnitude == 0)
        return "0s";
    if (magnitude < 1000)
        return sign + std::to_string(magnitude) + "ns";
    if (magnitude < 1000000)
        return sign + fixedPoint(magnitude, 3) + "µs";
    if (magnitude < 1000000000)
        return sign + fixedPoint(magnitude, 6) + "ms";

    const uint64_t nsPerSecond = 1000000000;
    uint64_t totalSeconds = magnitude / nsPerSecond;
    // Only the part within the minute: 90 s gives 30s here and 1m30s in the end, 3600 s gives
    // 1h0m0s.
    std::string seconds = fixedPoint(magnitude % (60 * nsPerSecond), 9) + "s";
    if (totalSeconds < 60)
        return sign + seconds;
    uint64_t minutes = totalSeconds / 60;
    if (minutes < 60)
        return sign + std::to_string(minutes) + "m" + seconds;
    return sign + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + seconds;
}

std::string formatList(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ' ';
        out += items[i];
    }
    return out + "]";
}

} // namespace nsferry
