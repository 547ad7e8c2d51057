// Keyword calls through the vectorcall protocol, which _orbin_api makes on every request and
// response, and the bridge between C API calls and C++ exceptions that every module shares.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "py_bridge.h"

namespace orbin_api
{

namespace py = pybind11;

using orbin::guarded;
using orbin::new_ref;
using orbin::run_guarded;
using orbin::steal_or_throw;

// callable(**dict(zip(kwnames, values))); kwnames is a tuple of as many names as values.
template <std::size_t N>
py::object call_kw(py::handle callable, const py::tuple &kwnames, const std::array<PyObject *, N> &values)
{
    std::array<PyObject *, N + 1> args{}; // args[0] is scratch space the callee may use
    for (std::size_t i = 0; i < N; ++i)
        args[i + 1] = values[i];
    return steal_or_throw(
        PyObject_Vectorcall(callable.ptr(), args.data() + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

} // namespace orbin_api
