// Small helpers for the calls that _orbin_api makes on every request and response: keyword
// calls through the vectorcall protocol, and the bridge from a failed C API call to a C++
// exception and back.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <exception>
#include <new>

namespace orbin_api
{

namespace py = pybind11;

// A new reference to obj.
inline PyObject *new_ref(PyObject *obj)
{
    Py_INCREF(obj);
    return obj;
}

// Throws the pending Python exception unless obj is set; returns obj as an owned object.
inline py::object steal_or_throw(PyObject *obj)
{
    if (!obj)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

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

// Runs f inside a C API slot or callback: a C++ exception becomes the pending Python exception
// and the result is false.
template <class F> bool run_guarded(F &&f) noexcept
{
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return false;
}

// The same for an f that returns a new reference: the slot's result, or nullptr on error.
template <class F> PyObject *guarded(F &&f) noexcept
{
    PyObject *result = nullptr;
    run_guarded([&] { result = f(); });
    return result;
}

} // namespace orbin_api
