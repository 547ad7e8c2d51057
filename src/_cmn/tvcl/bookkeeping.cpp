#include "bookkeeping.h"

#include "tvcl_state.h"

namespace tvcl
{

namespace
{

// {"l4proto", "l3proto", "port", "vrfid"} paired with values, as dict(zip(keys, values)):
// extra values are ignored, fewer give a record with only the leading keys.
py::dict reg_record(py::handle values)
{
    return py::dict(state().zip(state().reg_keys, values));
}

bool equal(py::handle a, py::handle b)
{
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0)
        throw py::error_already_set();
    return eq == 1;
}

} // namespace

void append_to_port_reg_list(py::handle values)
{
    py::dict record = reg_record(values);
    py::list &regs = state().port_reg_list;
    int present = PySequence_Contains(regs.ptr(), record.ptr());
    if (present < 0)
        throw py::error_already_set();
    if (!present)
        regs.append(record);
    td([&] { return format_text(" append port reg list %S", regs.ptr()); });
}

namespace
{

// The index key of a record that has exactly the four keys, or an empty object for any other:
// such a record never equals one built from four values.
py::object record_key(py::handle record)
{
    const py::tuple &keys = state().reg_keys;
    if (!PyDict_Check(record.ptr()) || PyDict_GET_SIZE(record.ptr()) != Py_ssize_t(keys.size()))
        return {};
    py::tuple key(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject *value = PyDict_GetItemWithError(record.ptr(), keys[i].ptr());
        if (!value) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            return {};
        }
        key[i] = py::reinterpret_borrow<py::object>(value);
    }
    return key;
}

} // namespace

void RegistrationAppender::index_if_changed()
{
    py::list &regs = state().port_reg_list;
    Py_ssize_t size = PyList_GET_SIZE(regs.ptr());
    if (size == size_ && (size == 0 || PyList_GET_ITEM(regs.ptr(), size - 1) == last_.ptr()))
        return;
    keys_ = py::set();
    for (py::handle record : py::list(regs)) { // a copy: hashing a value may run Python code
        py::object key = record_key(record);
        if (!key)
            continue;
        if (PyObject_Hash(key.ptr()) != -1) {
            keys_.add(key);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear(); // an unhashable value never equals the ints of a reply's record
        } else {
            throw py::error_already_set();
        }
    }
    size_ = size;
    last_ = size ? regs[size - 1] : py::object();
}

void RegistrationAppender::append(uint8_t l4proto, uint8_t l3proto, uint16_t port, uint32_t vrfid)
{
    py::list &regs = state().port_reg_list;
    index_if_changed();
    py::tuple key = py::make_tuple(l4proto, l3proto, port, vrfid);
    if (!keys_.contains(key)) {
        py::dict record = reg_record(key);
        regs.append(record);
        keys_.add(key);
        size_ = PyList_GET_SIZE(regs.ptr());
        last_ = record;
    }
    td([&] { return format_text(" append port reg list %S", regs.ptr()); });
}

void remove_from_port_reg_list(py::handle values)
{
    py::list &regs = state().port_reg_list;
    py::dict record = reg_record(values);
    td([&] { return format_text(" remove port reg  list %S ", regs.ptr()); });
    td([&] { return format_text(" remove reg dict %S ", record.ptr()); });
    try {
        regs.attr("remove")(record);
    } catch (py::error_already_set &) {
        td([&] { return format_text(" remove reg dict failed %S ", record.ptr()); });
        return;
    }
    td([&] { return format_text(" remove after reg list %S", regs.ptr()); });
}

bool search_port_in_port_reg_list(py::handle port_number)
{
    const py::str &port_key = state().port_key;
    py::list &regs = state().port_reg_list;
    bool found = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(regs.ptr()); ++i) {
        py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(regs.ptr(), i));
        py::object port; // stays empty for a record without "port", which never matches
        if (PyDict_CheckExact(record.ptr())) {
            PyObject *p = PyDict_GetItemWithError(record.ptr(), port_key.ptr());
            if (!p && PyErr_Occurred())
                throw py::error_already_set();
            port = py::reinterpret_borrow<py::object>(p);
        } else if (py::object p = record.attr("get")(port_key); !p.is_none()) {
            port = p;
        }
        if (port && equal(port, port_number))
            found = true;
    }
    return found;
}

void remove_port_from_app_port_list(py::handle port)
{
    for (py::handle ports : py::list(state().apps_port_list.attr("values")())) {
        for (py::handle item : py::list(ports.attr("items")())) {
            py::object key = py::reinterpret_borrow<py::tuple>(item)[0];
            if (equal(key, port) && PyObject_DelItem(ports.ptr(), key.ptr()) < 0)
                throw py::error_already_set();
        }
    }
}

py::object get_flow_from_port(py::handle port)
{
    td([&] { return format_text("TVCL get_flow_from_port %S  %S", port.ptr(), state().apps_port_list.ptr()); });
    for (py::handle ports : py::list(state().apps_port_list.attr("values")())) {
        int has = PySequence_Contains(ports.ptr(), port.ptr());
        if (has < 0)
            throw py::error_already_set();
        if (has)
            return ports[port];
    }
    return py::none();
}

void def_bookkeeping(py::module_ &m)
{
    m.def(
        "append_to_port_reg_list", [](py::object values) { append_to_port_reg_list(values); }, py::arg("values"),
        py::pos_only(),
        "Record a socket registration the broker confirmed: (l4proto, l3proto, port, vrfid), unless an equal one is "
        "recorded.");
    m.def(
        "remove_from_port_reg_list", [](py::object values) { remove_from_port_reg_list(values); }, py::arg("values"),
        py::pos_only(), "Remove the first equal registration record; a missing one is logged and left alone.");
    m.def(
        "search_port_in_port_reg_list", [](py::object port) { return search_port_in_port_reg_list(port); },
        py::arg("port_number"), py::pos_only(), "Whether a registration of the network-order port is recorded.");
    m.def(
        "remove_port_from_app_port_list", [](py::object port) { remove_port_from_app_port_list(port); },
        py::arg("port"), py::pos_only(), "Remove the host-order port from every application.");
    m.def(
        "get_flow_from_port", [](py::object port) { return get_flow_from_port(port); }, py::arg("port"), py::pos_only(),
        "The flow recorded for the host-order port by the first application that has it, or None.");
}

} // namespace tvcl
