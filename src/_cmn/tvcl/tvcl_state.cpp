/*
 * Gives the rest of the module access to its process-wide state and wraps the shared helpers for
 * tracing, error codes and integer conversion. The logger and the current client are read from the
 * module's namespace on each call, so a value rebound from Python takes effect at once.
 */
#include "tvcl_state.h"

#include "module_global.h"
#include "native_int.h"
#include "process_state.h"
#include "py_bridge.h"

namespace tvcl
{

State &state()
{
    return orbin::ProcessState<State>::get();
}

py::object logger()
{
    return orbin::module_global(state().globals, state().log_name);
}

TraceScope::TraceScope() noexcept : orbin::TraceGate::Scope(state().traces)
{
    ++state().operation;
}

void td(const char *text)
{
    // Passes a builder to the template overload, so the Python string is made only if the text is
    // wanted.
    td([text] { return py::str(text); });
}
void te(const py::handle &text)
{
    logger().attr("te")(text);
}

py::object ctx_client()
{
    py::object client = orbin::module_global(state().globals, state().ctx_name);
    if (client.is_none() || PyObject_TypeCheck(client.ptr(), state().client_type))
        return client;
    orbin::raise(PyExc_TypeError, "ctx must be a TvclClient or None, not %.200s", Py_TYPE(client.ptr())->tp_name);
}

bool broker_has_opened(const py::object &client)
{
    return !client.is_none() && state().conn_open == 1;
}

bool is_ok(uint32_t code)
{
    return state().errors.is_ok(code);
}

void raise_talvo_error(uint32_t code, const char *text)
{
    state().errors.raise(code, text);
}

uint16_t to_u16(py::handle value)
{
    return orbin::to_unsigned<uint16_t>(value);
}
uint32_t to_u32(py::handle value)
{
    return orbin::to_unsigned<uint32_t>(value);
}

} // namespace tvcl
