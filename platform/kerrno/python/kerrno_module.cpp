// mervo.kerrno._kerrno: the native success test of platform error codes, for Python and, as a
// capsule, for extension modules.
#include <pybind11/pybind11.h>

#include "kerrno.h"

namespace py = pybind11;

static int kerrno_is_ok(uint32_t code)
{
    return code == 0;
}

PYBIND11_MODULE(_kerrno, m)
{
    m.doc() = "Native part of mervo.kerrno.";
    m.def(
        "is_ok", [](uint32_t code) { return kerrno_is_ok(code) != 0; }, py::arg("code"),
        "True when the 32-bit platform error code means success.");
    m.attr("_is_ok_api") = py::capsule(reinterpret_cast<void *>(&kerrno_is_ok), KERRNO_IS_OK_CAPSULE);
}
