#include "py_bridge.h"

#include <cstdarg>

namespace orbin
{

namespace
{

// An exception as fetched, made an instance that carries its traceback. Must be called with
// no exception pending: the exception's class may be called to make the instance. Steals the
// three references; returns a new reference to the instance (the exception that normalizing
// raised, if it failed).
PyObject *instance_of(PyObject *type, PyObject *value, PyObject *traceback)
{
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback); // a traceback object, so this cannot fail
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// Makes earlier the context of the last exception in latest's context chain, unless it is in
// that chain already (an exception instance raised twice). Steals the reference to earlier.
// Returns false, keeping the reference, when the chain has no end: only code that sets
// __context__ by hand can make it loop.
bool chain(PyObject *latest, PyObject *earlier)
{
    PyObject *at = latest, *slow = latest; // slow follows at half its pace: they meet on a loop
    for (bool step_slow = false;; step_slow = !step_slow) {
        if (at == earlier) {
            Py_DECREF(earlier);
            return true;
        }
        PyObject *context = PyException_GetContext(at);
        if (!context) {
            PyException_SetContext(at, earlier);
            return true;
        }
        Py_DECREF(context); // the chain holds it while latest lives
        at = context;
        if (step_slow) {
            PyObject *next = PyException_GetContext(slow);
            Py_DECREF(next); // not null: slow is behind at
            slow = next;
        }
        if (at == slow)
            return false;
    }
}

// Sets the instance exc pending, with its traceback. Steals the reference.
void set_pending(PyObject *exc)
{
    PyErr_Restore(new_ref(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
}

} // namespace

void raise(PyObject *type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw py::error_already_set();
}

void write_unraisable(const char *where) noexcept
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *place = PyUnicode_FromString(where);
    if (!place)
        PyErr_Clear(); // written without its place
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(place);
    Py_XDECREF(place);
}

EarlierError::EarlierError(const char *where) noexcept : where_(where)
{
    PyErr_Fetch(&type_, &value_, &traceback_);
}

EarlierError::~EarlierError()
{
    if (!type_)
        return;
    if (!PyErr_Occurred()) {
        PyErr_Restore(type_, value_, traceback_);
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Nothing is pending from here on until the latest exception is set again.
    PyObject *earlier = instance_of(type_, value_, traceback_);
    PyObject *latest = instance_of(type, value, traceback);
    if (!chain(latest, earlier)) {
        set_pending(earlier);
        write_unraisable(where_);
    }
    set_pending(latest);
}

} // namespace orbin
