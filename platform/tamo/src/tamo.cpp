// System-message stand-in: formats a catalogue record's text, writes the line to syslog(3) and
// keeps the call for tests (tamo_sim.h).
#include "tamo.h"
#include "tamo_sim.h"

#include <syslog.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Formats a message from its catalogue record and the variadic values, sends the line to syslog
// and keeps the call for tests. The values are gathered while the format text is expanded, so what
// is kept is exactly what was read from the argument list. Kept calls live in one process-wide
// list under a mutex, which visiting and clearing share.
struct Value {
    bool is_text = false;
    bool null_text = false;
    std::string text;
    int64_t number = 0;
};

struct Call {
    const tamo_msg_rec_t *rec;
    int severity;
    std::string text;
    std::string line;
    std::vector<Value> values;
};

struct Kept {
    std::mutex mutex;
    std::vector<Call> calls;
};

// Never destroyed: messages may still be raised while the process exits.
Kept &kept()
{
    static Kept *k = new Kept;
    return *k;
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Expands %s and %d from ap; every other character, '%' included, is copied as it stands.
std::string format_text(const char *fmt, va_list ap, std::vector<Value> &values)
{
    std::string out;
    for (const char *p = or_empty(fmt); *p; ++p) {
        // Looking at p[1] is fine even at the end of the text, where it is the terminator. There
        // is no escape for a percent sign: "%%d" with 5 copies the first '%' and expands the rest,
        // giving "%5".
        if (p[0] != '%' || (p[1] != 's' && p[1] != 'd')) {
            out += *p;
            continue;
        }
        Value v;
        if (*++p == 's') {
            const char *s = va_arg(ap, const char *);
            v.is_text = true;
            // Remembered apart from the text, which is empty both for a null pointer and for "".
            v.null_text = s == nullptr;
            v.text = s ? s : "";
            out += s ? s : "(null)";
        } else {
            v.number = va_arg(ap, int);
            out += std::to_string(v.number);
        }
        values.push_back(std::move(v));
    }
    return out;
}

// Syslog knows the levels 0 to 7; anything outside is logged as LOG_ERR, while the line itself
// still shows the number given.
int syslog_level(int severity)
{
    return severity >= LOG_EMERG && severity <= LOG_DEBUG ? severity : LOG_ERR;
}

} // namespace

extern "C" int tamo_errmsg(const tamo_msg_rec_t *rec, int severity, ...)
{
    if (!rec)
        return -1;
    Call call{rec, severity, {}, {}, {}};
    bool alarm = rec->attrs & TAMO_ATTR_ALARM;
    va_list ap;
    va_start(ap, severity);
    // The alarm state must be read before the format values, because it comes first in the
    // argument list; skipping it would shift each later value by one.
    if (alarm) {
        Value state;
        // Read as unsigned and stored in 64 bits, so 0xffffffff stays 4294967295 and does not turn
        // into -1.
        state.number = va_arg(ap, unsigned int);
        call.values.push_back(state);
    }
    call.text = format_text(rec->fmt, ap, call.values);
    // format_text() has consumed ap, so after it returns ap may only be ended, not read again.
    va_end(ap);

    call.line = std::string("%") + or_empty(rec->facility) + "-" + or_empty(rec->group) + "-" +
                std::to_string(severity) + "-" + or_empty(rec->mnemonic) + ": " + call.text;
    if (alarm)
        call.line += " (alarm state " + std::to_string(call.values.front().number) + ")";
    // Passed as an argument and not as the format, since the line starts with '%' and may hold
    // more of them.
    syslog(syslog_level(severity), "%s", call.line.c_str());

    // The lock is taken only to store the call; the formatting above works on local data.
    Kept &k = kept();
    std::lock_guard lock(k.mutex);
    k.calls.push_back(std::move(call));
    return 0;
}

extern "C" void tamo_sim_visit(tamo_sim_visit_fn visit, void *ctx)
{
    Kept &k = kept();
    std::lock_guard lock(k.mutex);
    std::vector<tamo_sim_value_t> values;
    for (const Call &c : k.calls) {
        values.clear();
        // Restores the null pointer for a null text; a number has no text pointer either.
        for (const Value &v : c.values)
            values.push_back({v.is_text, v.is_text && !v.null_text ? v.text.c_str() : nullptr, v.number});
        tamo_sim_call_t view{c.rec, c.severity, c.text.c_str(), c.line.c_str(), values.data(), values.size()};
        visit(&view, ctx);
    }
}

extern "C" void tamo_sim_clear(void)
{
    Kept &k = kept();
    std::lock_guard lock(k.mutex);
    k.calls.clear();
}
