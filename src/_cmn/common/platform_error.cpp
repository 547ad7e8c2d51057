/*
 * Ties C++ code to mervo.kerrno: import() fetches the success test once, while the error class is
 * looked up again for each error.
 */
#include "platform_error.h"

#include "py_bridge.h"

namespace orbin
{

PlatformErrors PlatformErrors::import()
{
    PlatformErrors errors;
    errors.kerrno_ = py::module_::import("mervo.kerrno");
    // The result is dropped: this lookup makes a missing TalvoError fail the import, not the first
    // attempt to report an error.
    py::getattr(errors.kerrno_, "TalvoError");
    void *fn = PyCapsule_Import(KERRNO_IS_OK_CAPSULE, 0);
    if (!fn)
        throw py::error_already_set();
    errors.is_ok_ = reinterpret_cast<kerrno_is_ok_fn>(fn);
    return errors;
}

py::object PlatformErrors::talvo_error_class() const
{
    return py::getattr(kerrno_, "TalvoError");
}

py::object PlatformErrors::talvo_error(uint32_t code) const
{
    return talvo_error_class()(code);
}

void PlatformErrors::raise(uint32_t code, const char *text) const
{
    py::object error = text ? talvo_error_class()(code, text) : talvo_error(code);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

} // namespace orbin
