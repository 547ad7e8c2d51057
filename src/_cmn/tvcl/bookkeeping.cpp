/*
 * Edits and searches the registration list by comparing whole Python dicts or their port values,
 * and hands questions about applications' ports to state().app_index. The five Python entry points
 * share one wrapper that parses a single argument and opens a trace scope before the body runs;
 * the broker callbacks call some of the same functions directly. Byte order is the caller's duty,
 * since no function here swaps it: registration records hold network-order ports, the application
 * table host-order ones.
 */
#include "bookkeeping.h"

#include "py_function.h"
#include "tvcl_state.h"

namespace tvcl
{

namespace
{

using orbin::Args;

// {"l4proto", "l3proto", "port", "vrfid"} paired with values, as dict(zip(keys, values)):
// extra values are ignored, fewer give a record with only the leading keys.
py::dict reg_record(py::handle values)
{
    // Values (6, 2) give {"l4proto": 6, "l3proto": 2}: a record without "port", which
    // search_port_in_port_reg_list never matches.
    return py::dict(state().zip(state().reg_keys, values));
}

bool equal(py::handle a, py::handle b)
{
    // Identical objects count as equal without their __eq__ being called; otherwise Python's ==
    // decides, so 8080 equals 8080.0. A comparison that raises gives -1, which must not be read as
    // true.
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0)
        throw py::error_already_set();
    return eq == 1;
}

void append_to_port_reg_list(py::handle values)
{
    // The record is built before the list is looked at, so values that cannot be paired raise with
    // the list unchanged.
    py::dict record = reg_record(values);
    py::list &regs = state().port_reg_list;
    int present = PySequence_Contains(regs.ptr(), record.ptr());
    if (present < 0)
        throw py::error_already_set();
    // The record goes straight into the list, not through state().reg_index; the reply callbacks
    // therefore call sync() on that index before they use it.
    if (!present)
        regs.append(record);
    td([&] { return format_text(" append port reg list %S", regs.ptr()); });
}

void remove_from_port_reg_list(py::handle values)
{
    py::list &regs = state().port_reg_list;
    py::dict record = reg_record(values);
    td([&] { return format_text(" remove port reg  list %S ", regs.ptr()); });
    td([&] { return format_text(" remove reg dict %S ", record.ptr()); });
    try {
        // Python's list.remove takes out the first equal record only, so duplicates that Python
        // code put in the list stay.
        regs.attr("remove")(record);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) // not "no equal record": a comparison failed, or memory did
            throw;
        // The caught exception is held in e and no longer pending, so Python calls made for this
        // text start with a clear error state.
        td([&] { return format_text(" remove reg dict failed %S ", record.ptr()); });
        return;
    }
    td([&] { return format_text(" remove after reg list %S", regs.ptr()); });
}

} // namespace

bool search_port_in_port_reg_list(py::handle port_number)
{
    const py::str &port_key = state().port_key;
    py::list &regs = state().port_reg_list;
    bool found = false;
    // The size is read again at each turn because a comparison can run Python code that shortens
    // the list. The owned reference taken below keeps the record alive through that code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(regs.ptr()); ++i) {
        py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(regs.ptr(), i));
        py::object port; // stays empty for a record without "port", which never matches
        if (PyDict_CheckExact(record.ptr())) {
            // The lookup gives a borrowed reference, or null both for a missing key and for an
            // error, hence the second check. A missing key leaves port empty.
            PyObject *p = PyDict_GetItemWithError(record.ptr(), port_key.ptr());
            if (!p && PyErr_Occurred())
                throw py::error_already_set();
            port = py::reinterpret_borrow<py::object>(p);
        } else if (py::object p = record.attr("get")(port_key); !p.is_none()) {
            port = p;
        }
        // The walk goes on after a match, so an exception from a later record's lookup or
        // comparison still reaches the caller.
        if (port && equal(port, port_number))
            found = true;
    }
    return found;
}

void remove_port_from_app_port_list(py::handle port)
{
    // Registration records are left alone; unreg_reply_cb calls this only once no registration of
    // the port remains.
    state().app_index.remove_everywhere(port);
}

py::object get_flow_from_port(py::handle port)
{
    td([&] { return format_text("TVCL get_flow_from_port %S  %S", port.ptr(), state().apps_port_list.ptr()); });
    // None also comes back when the recorded flow is itself None, so callers cannot tell that from
    // a port nobody records.
    return state().app_index.flow_of(port);
}

namespace
{

// Each function takes exactly one positional argument.
template <class Body> PyObject *one_argument(PyObject *args, PyObject *kwds, const char *format, Body &&body)
{
    // In CPython's argument parsing an empty name marks a positional-only parameter, matching the
    // "/" in the signatures below.
    static const char *const keywords[] = {"", nullptr};
    return orbin::call_with<1>(args, kwds, format, keywords, [&](const Args<1> &a) {
        TraceScope scope;
        return body(py::handle(a[0]));
    });
}

PyObject *py_append(PyObject *, PyObject *args, PyObject *kwds)
{
    return one_argument(args, kwds, "O:append_to_port_reg_list", [](py::handle values) {
        append_to_port_reg_list(values);
        return py::none();
    });
}

PyObject *py_remove(PyObject *, PyObject *args, PyObject *kwds)
{
    return one_argument(args, kwds, "O:remove_from_port_reg_list", [](py::handle values) {
        remove_from_port_reg_list(values);
        return py::none();
    });
}

PyObject *py_search(PyObject *, PyObject *args, PyObject *kwds)
{
    return one_argument(args, kwds, "O:search_port_in_port_reg_list",
                        [](py::handle port) { return py::bool_(search_port_in_port_reg_list(port)); });
}

PyObject *py_remove_port(PyObject *, PyObject *args, PyObject *kwds)
{
    return one_argument(args, kwds, "O:remove_port_from_app_port_list", [](py::handle port) {
        remove_port_from_app_port_list(port);
        return py::none();
    });
}

PyObject *py_get_flow(PyObject *, PyObject *args, PyObject *kwds)
{
    return one_argument(args, kwds, "O:get_flow_from_port", [](py::handle port) { return get_flow_from_port(port); });
}

// Python function objects keep a pointer to their entry, so the table has static storage. The "--"
// line in each text splits the signature from the docstring, and the null entry ends the table.
PyMethodDef functions[] = {
    {"append_to_port_reg_list", orbin::keywords_fn(py_append), METH_VARARGS | METH_KEYWORDS,
     "append_to_port_reg_list(values, /)\n--\n\nRecord a socket registration the broker confirmed: (l4proto, "
     "l3proto, port, vrfid), unless an equal one is recorded."},
    {"remove_from_port_reg_list", orbin::keywords_fn(py_remove), METH_VARARGS | METH_KEYWORDS,
     "remove_from_port_reg_list(values, /)\n--\n\nRemove the first equal registration record; a missing one is "
     "logged and left alone."},
    {"search_port_in_port_reg_list", orbin::keywords_fn(py_search), METH_VARARGS | METH_KEYWORDS,
     "search_port_in_port_reg_list(port_number, /)\n--\n\nWhether a registration of the network-order port is "
     "recorded."},
    {"remove_port_from_app_port_list", orbin::keywords_fn(py_remove_port), METH_VARARGS | METH_KEYWORDS,
     "remove_port_from_app_port_list(port, /)\n--\n\nRemove the host-order port from every application."},
    {"get_flow_from_port", orbin::keywords_fn(py_get_flow), METH_VARARGS | METH_KEYWORDS,
     "get_flow_from_port(port, /)\n--\n\nThe flow recorded for the host-order port by the first application that "
     "has it, or None."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

void def_bookkeeping(py::module_ &m)
{
    orbin::add_functions(m, functions);
}

} // namespace tvcl
