#include "tvcl_state.h"

#include "module_global.h"
#include "native_int.h"
#include "platform_error.h"

namespace tvcl
{

namespace
{
State *g_state = nullptr;
} // namespace

State &state()
{
    return *g_state;
}
bool state_ready()
{
    return g_state != nullptr;
}
void create_state()
{
    g_state = new State;
}

py::object logger()
{
    return orbin::module_global(state().globals, state().log_name);
}

bool tracing()
{
    py::object ask = py::getattr(logger(), "trace_enabled", py::none());
    if (ask.is_none())
        return true;
    int on = PyObject_IsTrue(ask().ptr());
    if (on < 0)
        throw py::error_already_set();
    return on;
}

void td(const char *text)
{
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
    PyErr_Format(PyExc_TypeError, "ctx must be a TvclClient or None, not %.200s", Py_TYPE(client.ptr())->tp_name);
    throw py::error_already_set();
}

bool is_ok(uint32_t code)
{
    return state().is_ok(code) != 0;
}

void raise_talvo_error(uint32_t code, const char *text)
{
    orbin::raise_talvo_error(state().talvo_error, code, text);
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
