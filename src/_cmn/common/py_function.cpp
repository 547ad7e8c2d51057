/*
 * Adds C API functions to a module and words the TypeError for a wrong argument.
 */
#include "py_function.h"

namespace orbin
{

void add_functions(pybind11::module_ &m, PyMethodDef *defs)
{
    // The function objects point into defs, so the table must outlive them.
    if (PyModule_AddFunctions(m.ptr(), defs) < 0)
        throw pybind11::error_already_set();
}

void raise_argument_type(const char *function, const char *parameter, const char *expected, pybind11::handle value)
{
    raise(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", function, parameter, expected,
          Py_TYPE(value.ptr())->tp_name);
}

} // namespace orbin
