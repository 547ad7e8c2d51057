// The life-cycle slots of the modules' hand-written client types, one layout for all: a client's
// object fields are never null (None until set); traverse visits the type and every field, clear
// sets every field back to None, and dealloc runs the finalizer (which detaches the client's
// callback contexts while its weak references still lead to it), then clears the weak
// references, releases the fields and frees the object.
//
// Fields names the type's fields: `static std::array<PyObject **, N> of(PyObject *self)` and
// `static PyObject **weakrefs(PyObject *self)`.
#pragma once

#include <Python.h>

namespace orbin
{

template <class Fields> struct ClientSlots {
    // tp_new's part: every field None.
    static void set_none(PyObject *self)
    {
        for (PyObject **field : Fields::of(self)) {
            Py_INCREF(Py_None);
            *field = Py_None;
        }
    }

    static int traverse(PyObject *self, visitproc visit, void *arg)
    {
        Py_VISIT(Py_TYPE(self)); // every instance of a heap type holds its type
        for (PyObject **field : Fields::of(self))
            Py_VISIT(*field);
        return 0;
    }

    static int clear(PyObject *self)
    {
        for (PyObject **field : Fields::of(self)) {
            Py_INCREF(Py_None);
            Py_SETREF(*field, Py_None);
        }
        return 0;
    }

    static void dealloc(PyObject *self)
    {
        if (PyObject_CallFinalizerFromDealloc(self) < 0)
            return; // brought back to life by the finalizer
        PyObject_GC_UnTrack(self);
        if (*Fields::weakrefs(self))
            PyObject_ClearWeakRefs(self);
        for (PyObject **field : Fields::of(self))
            Py_CLEAR(*field);
        PyTypeObject *type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }
};

} // namespace orbin
