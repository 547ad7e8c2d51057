#include "platform_error.h"

namespace orbin
{

namespace py = pybind11;

kerrno_is_ok_fn import_is_ok()
{
    py::module_::import("mervo.kerrno");
    void *fn = PyCapsule_Import(KERRNO_IS_OK_CAPSULE, 0);
    if (!fn)
        throw py::error_already_set();
    return reinterpret_cast<kerrno_is_ok_fn>(fn);
}

void raise_talvo_error(py::handle talvo_error, uint32_t code, const char *text)
{
    py::object error = text ? talvo_error(code, text) : talvo_error(code);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

} // namespace orbin
