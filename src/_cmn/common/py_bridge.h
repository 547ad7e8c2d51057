// The bridge between the platform's native code and Python code, the same in every extension
// module: a C++ exception of a slot or callback becomes the pending Python exception, and a
// platform callback runs its Python work with an exception that was already pending put aside.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <utility>

namespace orbin
{

namespace py = pybind11;

// A new reference to obj.
inline PyObject *new_ref(PyObject *obj)
{
    Py_INCREF(obj);
    return obj;
}

// The one way C++ code of the modules raises a Python exception: it is made pending and
// error_already_set is thrown, which run_guarded (below) turns back into the pending exception
// at the boundary to the interpreter. format is PyErr_Format's.
[[noreturn]] void raise(PyObject *type, const char *format, ...);

// Throws the pending Python exception unless obj is set; returns obj as an owned object.
inline py::object steal_or_throw(PyObject *obj)
{
    if (!obj)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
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

// Writes the pending exception as unraisable under the name where, the way the interpreter
// reports an exception of a finalizer. The name is made while nothing is pending; an exception
// is written without its place when even that fails. Nothing is pending afterwards.
void write_unraisable(const char *where) noexcept;

// An exception that was already pending when a platform callback (or a finalizer) started.
// An event manager may deliver several events in one dispatch step and look for a pending
// exception only after the whole step, so an earlier callback of the step may have left one.
//
// It is put aside for the lifetime of this object, so no Python code runs with it pending, and
// afterwards:
// - when nothing is pending, the earlier exception is pending again, unchanged;
// - when a new exception is pending, the earlier one becomes its __context__, or, when the new
//   one has a context already (say it was raised in an except block), the context of the last
//   exception of that chain: no context that is set is ever replaced. The newest exception is
//   then pending, and its __context__ chain leads back to the first one of the step.
// A callback that reports its own exception as unraisable therefore leaves the earlier one
// pending untouched; one that leaves its own pending gets both.
class EarlierError
{
  public:
    // where names the callback for the one case in which the earlier exception can only be
    // written as unraisable: a context chain that loops.
    explicit EarlierError(const char *where) noexcept;
    ~EarlierError();
    EarlierError(const EarlierError &) = delete;
    EarlierError &operator=(const EarlierError &) = delete;

  private:
    const char *where_;
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// The interpreter lock, held for the lifetime of this object: taken when the calling thread does
// not hold it, left as it is when it does.
class HeldGil
{
  public:
    HeldGil() noexcept : state_(PyGILState_Ensure()) {}
    ~HeldGil() { PyGILState_Release(state_); }
    HeldGil(const HeldGil &) = delete;
    HeldGil &operator=(const HeldGil &) = delete;

  private:
    PyGILState_STATE state_;
};

// The one wrapper of every callback that native code makes into a module (platform library
// callbacks, and finalizers), named where. The rule for the interpreter lock is the same for
// all: the callback holds it while it runs, taking it when the calling thread does not hold it
// (an event manager dispatched from Python calls with it held, and then nothing changes). An
// exception already pending is put aside (EarlierError) while body runs. An exception of the
// body is handed, pending, to on_error(where): write_unraisable reports it there and then; a
// handler that leaves it pending has it chained to the earlier one.
template <class Body, class OnError> void native_callback(const char *where, Body &&body, OnError &&on_error) noexcept
{
    HeldGil gil;
    EarlierError earlier(where);
    if (!run_guarded(std::forward<Body>(body)))
        on_error(where);
}

} // namespace orbin
