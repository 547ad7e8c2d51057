/*
 * Reads names from a module's globals dict, keeping an absent name apart from a lookup that
 * raised.
 */
#include "module_global.h"

#include "py_bridge.h"

namespace orbin
{

py::str interned(const char *name)
{
    return py::str(steal_or_throw(PyUnicode_InternFromString(name)));
}

py::object find_global(py::handle globals, const char *name)
{
    py::object key = steal_or_throw(PyUnicode_FromString(name));
    // The dict only lends its reference, hence the borrow below; null with nothing pending means
    // the name is absent.
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object module_global(py::handle globals, py::handle name)
{
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (!value) {
        // An exception from the lookup itself is passed on, not replaced by NameError.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object module_global(py::handle globals, const char *name)
{
    return module_global(globals, steal_or_throw(PyUnicode_FromString(name)));
}

} // namespace orbin
