#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "text.hpp"

namespace nsferry::logging
{

namespace
{

// Name and terminal look of each level, in the order of Level.
struct LevelStyle {
    const char *name;
    const char *tag; // the terminal's fixed-width level column
    int colour;      // ANSI foreground colour
};
constexpr LevelStyle levelStyles[] = {
    {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33}, {"info", "INFO", 36}, {"debug", "DEBU", 37},
};
static_assert(std::size(levelStyles) == static_cast<size_t>(Level::Debug) + 1);

const LevelStyle &styleOf(Level level)
{
    return levelStyles[static_cast<size_t>(level)];
}

bool isBareChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (len == 0 || lead > 0xF4 || i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0)
        return 0; // overlong
    if (lead == 0xED && second >= 0xA0)
        return 0; // surrogate
    if (lead == 0xF0 && second < 0x90)
        return 0; // overlong
    if (lead == 0xF4 && second >= 0x90)
        return 0; // beyond U+10FFFF
    return len;
}

void appendHex(std::string &out, const char *prefix, unsigned value, int width)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, value);
    out += buf;
}

// The escape of a character that has a short one, or nullptr.
const char *shortEscape(unsigned char c)
{
    switch (c) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case '\v':
        return "\\v";
    default:
        return nullptr;
    }
}

// Appends value with its non-printable characters escaped; inside quotes, quotes and
// backslashes too.
void appendEscaped(std::string &out, std::string_view value, bool quoted)
{
    for (size_t i = 0; i < value.size();) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        size_t len = c < 0x80 ? 1 : utf8SequenceLength(value, i);
        if (quoted && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (const char *escape = shortEscape(c)) {
            out += escape;
        } else if (c < 0x20 || c == 0x7F || len == 0) {
            appendHex(out, "\\x", c, 2); // control character, or a byte that is not UTF-8
            len = 1;
        } else if (c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
            appendHex(out, "\\u", static_cast<unsigned char>(value[i + 1]), 4); // C1 control character
        } else {
            out.append(value.substr(i, len));
        }
        i += len;
    }
}

// The settings of the one logger and the writing of its records. A record is queued under the
// lock and written by the writer thread, so that no caller ever waits on standard error: a
// reader that stops reading stalls only the writer thread, and once the queue is full further
// records are dropped. The lock is never held while writing.
//
// Owners: the threshold, the app name and the queue belong to the lock; the writer thread is
// started by the first record and lives until the process ends.
class Logger
{
  public:
    void setAppName(std::string appName)
    {
        std::lock_guard lock(mutex_);
        appName_ = std::move(appName);
    }

    void setThreshold(Level threshold)
    {
        std::lock_guard lock(mutex_);
        threshold_ = threshold;
    }

    void write(Level level, std::string msg)
    {
        std::lock_guard lock(mutex_);
        if (level > threshold_)
            return;
        std::string line = formatRecord({std::time(nullptr), level, std::move(msg), appName_}, terminal_);
        if (queuedBytes_ + line.size() > maxQueuedBytes)
            return;
        if (!writerStarted_) {
            std::thread([this] { writeQueued(); }).detach();
            writerStarted_ = true;
        }
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
        changed_.notify_all();
    }

    // Waits until every queued record has been written, for at most the given time.
    void flush(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return queuedBytes_ == 0; });
    }

  private:
    static constexpr size_t maxQueuedBytes = 1 << 20;

    // The writer thread.
    void writeQueued()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return !queue_.empty(); });
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            writeAll(line);
            lock.lock();
            queuedBytes_ -= line.size();
            changed_.notify_all();
        }
    }

    static void writeAll(std::string_view line)
    {
        while (!line.empty()) {
            ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            line.remove_prefix(static_cast<size_t>(n));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Level threshold_ = Level::Info;
    std::string appName_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0; // queued and not yet written, the line being written included
    bool writerStarted_ = false;
    const bool terminal_ = isatty(STDERR_FILENO) == 1;
};

Logger &logger()
{
    // Never destroyed: the writer thread may still be waiting on it when the process ends.
    static Logger *instance = new Logger;
    return *instance;
}

} // namespace

void setAppName(std::string appName)
{
    logger().setAppName(std::move(appName));
}

void setThreshold(Level threshold)
{
    logger().setThreshold(threshold);
}

#define NSFERRY_LOG_FUNCTION(name, level)                                                                              \
    void name(const char *fmt, ...)                                                                                    \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        logger().write(level, formatTextV(fmt, args));                                                                 \
        va_end(args);                                                                                                  \
    }
NSFERRY_LOG_FUNCTION(error, Level::Error)
NSFERRY_LOG_FUNCTION(warning, Level::Warning)
NSFERRY_LOG_FUNCTION(info, Level::Info)
NSFERRY_LOG_FUNCTION(debug, Level::Debug)
#undef NSFERRY_LOG_FUNCTION

void fatal(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logger().write(Level::Fatal, formatTextV(fmt, args));
    va_end(args);
    exitProcess(1);
}

void flush(std::chrono::milliseconds limit)
{
    logger().flush(limit);
}

void exitProcess(int status)
{
    flush(exitFlushLimit);
    // Other threads may still be running (signal, socat readers): leave without running
    // static destructors under their feet.
    _exit(status);
}

Error logged(Error err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string context = formatTextV(fmt, args);
    va_end(args);
    logger().write(Level::Error, context + err.message());
    return err;
}

std::string quoteValue(std::string_view value)
{
    bool bare = !value.empty();
    for (unsigned char c : value)
        bare = bare && isBareChar(c);
    if (bare)
        return std::string(value);
    std::string out = "\"";
    appendEscaped(out, value, true);
    return out + "\"";
}

std::string rfc3339(std::time_t time)
{
    std::tm local{};
    localtime_r(&time, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = buf;
    long offset = local.tm_gmtoff;
    if (offset == 0)
        return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
    return out + buf;
}

std::string formatRecord(const Record &record, bool terminal)
{
    std::string file = "orbin-vrf-relay [app=" + record.appName + "]";
    if (!terminal) {
        return "time=" + quoteValue(rfc3339(record.time)) + " level=" + styleOf(record.level).name +
               " msg=" + quoteValue(record.msg) + " file=" + quoteValue(file) + "\n";
    }
    // Terminal layout: coloured level tag, time, message padded to a column, then the caller.
    const LevelStyle &style = styleOf(record.level);
    std::string_view text = record.msg;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::string msg;
    appendEscaped(msg, text, false);
    if (msg.size() < 44)
        msg.resize(44, ' ');
    std::string colour = "\x1b[" + std::to_string(style.colour) + "m";
    return colour + style.tag + "\x1b[0m[" + rfc3339(record.time) + "] " + msg + " " + colour +
           "file\x1b[0m=" + quoteValue(file) + "\n";
}

} // namespace nsferry::logging
