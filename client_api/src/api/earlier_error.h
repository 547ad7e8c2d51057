// An exception that was already pending when the client library called one of the entry
// points. The library delivers several events in one dispatch step when several are ready at
// once (the statuses of several sends, several responses read together), and the event manager
// looks for a pending exception only after the whole step: an earlier event of the step may
// have left its exception when the next one is delivered.
//
// The entry points keep both. The earlier exception is put aside while the event is delivered,
// so no Python code runs with it pending, and afterwards:
// - when the event raised nothing, the earlier exception is pending again, unchanged;
// - when it raised, the earlier exception becomes the __context__ of the new one, or, when the
//   new one has a context already (say it was raised in an except block of a user callback),
//   the context of the last exception of that chain: no context that is set is ever replaced.
// dispatch() then raises the newest exception, and its __context__ chain leads back to the
// first one of the step. Events after a failed one are still delivered.
#pragma once

#include <Python.h>

namespace orbin_api
{

class EarlierError
{
  public:
    // Puts aside the pending exception, if any. where names the entry point for the one case in
    // which the earlier exception can only be written as unraisable (see chain()).
    explicit EarlierError(const char *where);
    // Sets it pending again, or chains it to the exception that is pending now.
    ~EarlierError();
    EarlierError(const EarlierError &) = delete;
    EarlierError &operator=(const EarlierError &) = delete;

  private:
    const char *where_;
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

} // namespace orbin_api
