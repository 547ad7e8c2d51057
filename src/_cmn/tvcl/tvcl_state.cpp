#include "tvcl_state.h"

#include <cstdarg>
#include <limits>

namespace tvcl
{

namespace
{
State *g_state = nullptr;

template <typename T> T to_unsigned(py::handle value, const char *name)
{
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow < 0 || v < 0)
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", name);
    else if (overflow > 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", name);
    else
        return static_cast<T>(v);
    throw py::error_already_set();
}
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

py::str fmt(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    PyObject *text = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void td(const py::handle &text)
{
    state().globals["_log"].attr("td")(text);
}
void te(const py::handle &text)
{
    state().globals["_log"].attr("te")(text);
}

py::object ctx_client()
{
    py::object client = state().globals["ctx"];
    if (client.is_none() || PyObject_TypeCheck(client.ptr(), state().client_type))
        return client;
    PyErr_Format(PyExc_TypeError, "ctx must be a TvclClient or None, not %.200s", Py_TYPE(client.ptr())->tp_name);
    throw py::error_already_set();
}

bool is_ok(uint32_t code)
{
    return state().is_ok(code) != 0;
}

py::object talvo_error(uint32_t code)
{
    return state().talvo_error(code);
}

void raise_talvo_error(uint32_t code, const char *text)
{
    py::object exc = state().talvo_error(code, text);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

uint16_t to_u16(py::handle value)
{
    return to_unsigned<uint16_t>(value, "uint16_t");
}
uint32_t to_u32(py::handle value)
{
    return to_unsigned<uint32_t>(value, "uint32_t");
}

} // namespace tvcl
