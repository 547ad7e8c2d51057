// The program's one structured logger. Records go to standard error as logfmt lines
// (time, level, msg, file); on a terminal they are coloured and aligned instead.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace nsferry::logging
{

enum class Level { Fatal, Error, Warning, Info, Debug };

// Sets the application name of the caller field "orbin-vrf-relay [app=%s]".
void setAppName(std::string appName);
// Records above the threshold are dropped; the threshold starts at Info.
void setThreshold(Level threshold);

void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes a fatal record and ends the process with status 1 (as exitProcess does).
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Records are written to standard error by a thread of the logger, never by the caller; a
// record that finds a megabyte still waiting is dropped.
// How long the end of the process waits for the records before it to be written.
inline constexpr std::chrono::milliseconds exitFlushLimit{1000};
// Waits until the records so far are written, for at most limit.
void flush(std::chrono::milliseconds limit = exitFlushLimit);
// Ends the process with status once the records so far are written, or after exitFlushLimit
// when the reader of standard error does not take them.
[[noreturn]] void exitProcess(int status);
// Writes an error record of the context that fmt formats followed by err's message, and hands
// err back to be returned: return logging::logged(err, "Error doing %s: ", what.c_str());
Error logged(Error err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Formatting pieces, exposed for their tests.
struct Record {
    std::time_t time = 0;
    Level level = Level::Info;
    std::string msg;
    std::string appName;
};
// A logfmt value: bare when it is made only of letters, digits and +-./@^_, quoted otherwise.
std::string quoteValue(std::string_view value);
// Local time in RFC 3339 form to the second ("2024-05-01T12:00:00+02:00", or "...Z" for UTC).
std::string rfc3339(std::time_t time);
// One record as a line, terminated by a line feed.
std::string formatRecord(const Record &record, bool terminal);

} // namespace nsferry::logging
