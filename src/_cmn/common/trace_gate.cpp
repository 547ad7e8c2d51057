/*
 * Decides whether trace texts are wanted, reusing the logger's answer while a Scope is open.
 */
#include "trace_gate.h"

namespace orbin
{

bool logger_traces(py::handle logger)
{
    py::object ask = py::getattr(logger, "trace_enabled", py::none());
    if (ask.is_none())
        return true;
    int on = PyObject_IsTrue(ask().ptr());
    if (on < 0)
        throw py::error_already_set();
    return on;
}

bool TraceGate::open(py::handle logger)
{
    // A remembered 0 counts as an answer too; only -1 leads to asking.
    if (depth_ && answer_ >= 0)
        return answer_;
    bool on = logger_traces(logger);
    if (depth_)
        answer_ = on;
    return on;
}

} // namespace orbin
