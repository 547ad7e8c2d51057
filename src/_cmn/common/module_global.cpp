#include "module_global.h"

#include "py_bridge.h"

namespace orbin
{

py::object find_global(py::handle globals, const char *name)
{
    py::object key = steal_or_throw(PyUnicode_FromString(name));
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object module_global(py::handle globals, const char *name)
{
    py::object value = find_global(globals, name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return value;
}

} // namespace orbin
