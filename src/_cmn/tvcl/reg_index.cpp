#include "reg_index.h"

#include "tvcl_state.h"

namespace tvcl
{

namespace
{

// The hash of value, or false for an unhashable one: such a value never equals the integers of
// a record the module builds.
bool hashable(py::handle value)
{
    if (PyObject_Hash(value.ptr()) != -1)
        return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The "port" value of an item of the list as a walk reads it (a dict's entry, or what the
// item's get method gives), or an empty object when it has none.
py::object port_of(py::handle item)
{
    const py::str &key = state().port_key;
    if (PyDict_CheckExact(item.ptr())) {
        PyObject *port = PyDict_GetItemWithError(item.ptr(), key.ptr());
        if (!port && PyErr_Occurred())
            throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(port);
    }
    py::object port = item.attr("get")(key);
    return port.is_none() ? py::object() : port;
}

// The index key of a dict with exactly the four keys of a record, or an empty object.
py::object key_of(py::handle item)
{
    const py::tuple &keys = state().reg_keys;
    if (!PyDict_CheckExact(item.ptr()) || PyDict_GET_SIZE(item.ptr()) != Py_ssize_t(keys.size()))
        return {};
    py::tuple key(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject *value = PyDict_GetItemWithError(item.ptr(), keys[i].ptr());
        if (!value) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            return {};
        }
        key[i] = py::reinterpret_borrow<py::object>(value);
    }
    return key;
}

py::tuple key_of(const RegValues &v)
{
    return py::make_tuple(v.l4proto, v.l3proto, v.port, v.vrfid);
}

// A record as the module builds it: the four keys, in order, with the values of v.
py::dict record_of(const py::tuple &key)
{
    const py::tuple &keys = state().reg_keys;
    py::dict record;
    for (size_t i = 0; i < keys.size(); ++i)
        if (PyDict_SetItem(record.ptr(), keys[i].ptr(), key[i].ptr()) < 0)
            throw py::error_already_set();
    return record;
}

// The position of item (by identity) in list, or -1.
Py_ssize_t position_of(py::handle list, py::handle item)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i)
        if (PyList_GET_ITEM(list.ptr(), i) == item.ptr())
            return i;
    return -1;
}

void delete_at(py::handle list, Py_ssize_t i)
{
    if (PyList_SetSlice(list.ptr(), i, i + 1, nullptr) < 0)
        throw py::error_already_set();
}

} // namespace

void RegIndex::sync()
{
    PyObject *list = state().port_reg_list.ptr();
    Py_ssize_t size = PyList_GET_SIZE(list);
    bool same = size == PyList_GET_SIZE(seen_.ptr());
    for (Py_ssize_t i = 0; same && i < size; ++i)
        same = PyList_GET_ITEM(list, i) == PyList_GET_ITEM(seen_.ptr(), i);
    if (!same)
        rebuild();
}

void RegIndex::rebuild()
{
    by_key_ = py::dict();
    port_counts_ = py::dict();
    seen_ = py::list();
    irregular_ = false;
    for (py::handle item : py::list(state().port_reg_list)) // a copy: reading an item may run Python code
        see_appended(item);
}

void RegIndex::see_appended(py::handle item)
{
    seen_.append(item);
    irregular_ = irregular_ || !PyDict_CheckExact(item.ptr());
    if (py::object port = port_of(item); port && hashable(port))
        count_port(port, 1);
    py::object key = key_of(item);
    if (!key || !hashable(key))
        return;
    PyObject *bucket = PyDict_SetDefault(by_key_.ptr(), key.ptr(), py::list().ptr());
    if (!bucket || PyList_Append(bucket, item.ptr()) < 0)
        throw py::error_already_set();
}

void RegIndex::count_port(py::handle port, Py_ssize_t delta)
{
    PyObject *count = PyDict_GetItemWithError(port_counts_.ptr(), port.ptr());
    if (!count && PyErr_Occurred())
        throw py::error_already_set();
    Py_ssize_t n = (count ? PyLong_AsSsize_t(count) : 0) + delta;
    if (n > 0)
        port_counts_[port] = py::int_(n);
    else if (count && PyDict_DelItem(port_counts_.ptr(), port.ptr()) < 0)
        throw py::error_already_set();
}

bool RegIndex::has_port(uint16_t port) const
{
    int found = PyDict_Contains(port_counts_.ptr(), py::int_(port).ptr());
    if (found < 0)
        throw py::error_already_set();
    return found;
}

void RegIndex::append(const RegValues &v)
{
    py::tuple key = key_of(v);
    int present = PyDict_Contains(by_key_.ptr(), key.ptr());
    if (present < 0)
        throw py::error_already_set();
    if (present)
        return;
    py::dict record = record_of(key);
    state().port_reg_list.append(record);
    see_appended(record);
}

bool RegIndex::remove(const RegValues &v)
{
    py::list &list = state().port_reg_list;
    py::tuple key = key_of(v);
    if (irregular_) { // an item that is no dict may equal the record: the list's own search decides
        try {
            list.attr("remove")(record_of(key));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            return false;
        }
        rebuild();
        return true;
    }
    PyObject *bucket = PyDict_GetItemWithError(by_key_.ptr(), key.ptr());
    if (!bucket) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return false;
    }
    py::object record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(bucket, 0));
    Py_ssize_t at = position_of(list, record);
    delete_at(list, at);
    delete_at(seen_, at);
    if (PyList_GET_SIZE(bucket) == 1) {
        if (PyDict_DelItem(by_key_.ptr(), key.ptr()) < 0)
            throw py::error_already_set();
    } else {
        delete_at(bucket, 0);
    }
    count_port(key[2], -1);
    return true;
}

} // namespace tvcl
