/*
 * Keeps a hash index of socket registrations beside a Python list that other code may also edit.
 * An operation first calls sync(), which rebuilds the index if the list or a record in it has
 * changed; lookups, appends and removals then work through the packed key. Changes go to the list
 * first and to the index after. When the list holds an item the index cannot represent, regular_
 * turns false and the same operations fall back to searching the list by equality.
 */
#include "reg_index.h"

#include <algorithm>

#include "bookkeeping.h"
#include "py_bridge.h"
#include "tvcl_state.h"

namespace tvcl
{

namespace
{

// Packs the four values so that distinct records get distinct keys. 17, 2, port 36895 (0x901F) and
// VRF 1610612736 (0x60000000) give 0x1102901F60000000.
uint64_t key_of(const RegValues &v)
{
    return uint64_t(v.l4proto) << 56 | uint64_t(v.l3proto) << 48 | uint64_t(v.port) << 32 | v.vrfid;
}

// The cast drops the two protocol bytes above the port: 0x1102901F60000000 gives 0x901F.
uint16_t port_of(uint64_t key)
{
    return uint16_t(key >> 32);
}

// value as an unsigned number of at most max, when it is a plain int.
std::optional<uint64_t> plain_int(PyObject *value, uint64_t max)
{
    // A null value stands for a missing key. The exact check turns away bool, which is a subclass
    // of int.
    if (!value || !PyLong_CheckExact(value))
        return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || v < 0 || uint64_t(v) > max)
        return std::nullopt;
    return uint64_t(v);
}

void delete_at(PyObject *list, Py_ssize_t i)
{
    if (PyList_SetSlice(list, i, i + 1, nullptr) < 0)
        throw py::error_already_set();
}

} // namespace

py::handle RegIndex::IntCache::get(unsigned long value)
{
    // value_ starts at 0, so the test of object_ is what makes the first request for 0 create an
    // int.
    if (!object_ || value != value_) {
        object_ = orbin::steal_or_throw(PyLong_FromUnsignedLong(value));
        value_ = value;
    }
    return object_;
}

py::object RegIndex::record_of(const RegValues &v)
{
    const py::tuple &keys = state().reg_keys;
    // The four sockets of a port share their port and VRF numbers: one int object each.
    py::handle values[] = {l4proto_.get(v.l4proto), l3proto_.get(v.l3proto), port_.get(v.port), vrfid_.get(v.vrfid)};
    py::object record = orbin::steal_or_throw(PyDict_New());
    // The dict takes its own references, so a record keeps its ints after the caches move on to
    // other values.
    for (size_t i = 0; i < 4; ++i)
        if (PyDict_SetItem(record.ptr(), keys[i].ptr(), values[i].ptr()) < 0)
            throw py::error_already_set();
    return record;
}

std::optional<uint64_t> RegIndex::key_of(PyObject *item)
{
    const py::tuple &keys = state().reg_keys;
    // With exactly four entries, finding all four keys below also proves that there is no extra
    // one.
    if (!PyDict_CheckExact(item) || PyDict_GET_SIZE(item) != 4)
        return std::nullopt;
    static constexpr uint64_t kMax[] = {0xff, 0xff, 0xffff, 0xffffffff};
    uint64_t key = 0;
    for (size_t i = 0; i < 4; ++i) {
        PyObject *value = PyDict_GetItemWithError(item, keys[i].ptr());
        if (!value && PyErr_Occurred())
            throw py::error_already_set();
        std::optional<uint64_t> v = plain_int(value, kMax[i]);
        if (!v)
            return std::nullopt;
        // Builds the same layout as tvcl::key_of: 0x11, then 0x1102, then 0x1102901F, then the VRF
        // in the low 32 bits.
        key = key << (i == 3 ? 32 : i == 2 ? 16 : 8) | *v;
    }
    return key;
}

bool RegIndex::in_step() const
{
    PyObject *list = state().port_reg_list.ptr();
    // An irregular index is never in step, so each sync() tries again to build a regular one.
    if (!regular_ || size_t(PyList_GET_SIZE(list)) != items_.size())
        return false;
    // Comparing pointers is enough: records_ holds a reference to each item, so no address can
    // have been reused by a new object.
    for (size_t i = 0; i < items_.size(); ++i)
        if (PyList_GET_ITEM(list, Py_ssize_t(i)) != items_[i])
            return false;
    return !changes_.changed();
}

void RegIndex::sync()
{
    if (!in_step())
        rebuild();
}

void RegIndex::rebuild()
{
    // Works on a copy, since a key lookup in a foreign dict can run Python code that changes the
    // list.
    py::object items = orbin::steal_or_throw(PyList_GetSlice(state().port_reg_list.ptr(), 0, PY_SSIZE_T_MAX));
    clear();
    reserve(size_t(PyList_GET_SIZE(items.ptr())));
    for (Py_ssize_t i = 0; regular_ && i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        std::optional<uint64_t> key = key_of(item);
        // A foreign item or a second equal record ends the loop. The part indexed so far stays but
        // is not consulted while regular_ is false.
        regular_ = key && !records_.count(*key);
        if (regular_)
            add(*key, item);
    }
}

void RegIndex::clear()
{
    changes_.reset();
    items_.clear();
    records_.clear();
    port_counts_.clear();
    regular_ = true;
}

void RegIndex::reserve(size_t count)
{
    records_.reserve(records_.size() + count);
    items_.reserve(items_.size() + count);
    changes_.reserve(count);
    // Four records normally share a port, so 8 records make room for 2 + 1 port entries.
    port_counts_.reserve(port_counts_.size() + count / 4 + 1);
}

void RegIndex::add(uint64_t key, py::handle record)
{
    // The key must not be present yet: emplace would keep the old record while items_ and the port
    // count still grew.
    records_.emplace(key, py::reinterpret_borrow<py::object>(record));
    ++port_counts_[port_of(key)];
    items_.push_back(record.ptr());
    changes_.follow(record.ptr());
}

bool RegIndex::has_port(uint16_t port)
{
    if (!regular_)
        return search_port_in_port_reg_list(py::int_(port));
    return port_counts_.count(port) != 0;
}

void RegIndex::append(const RegValues &v)
{
    PyObject *list = state().port_reg_list.ptr();
    py::object record = record_of(v);
    if (!regular_) {
        int present = PySequence_Contains(list, record.ptr());
        if (present < 0 || (!present && PyList_Append(list, record.ptr()) < 0))
            throw py::error_already_set();
        return; // the next operation rebuilds
    }
    uint64_t key = tvcl::key_of(v);
    if (records_.count(key))
        return;
    // The list comes first: if appending fails, the index still matches it.
    if (PyList_Append(list, record.ptr()) < 0)
        throw py::error_already_set();
    add(key, record);
}

bool RegIndex::remove(const RegValues &v)
{
    PyObject *list = state().port_reg_list.ptr();
    if (!regular_) {
        // As remove_from_port_reg_list: no equal record (ValueError) is "not there"; any other
        // failure (a comparison that raised, no memory) is the caller's.
        try {
            state().port_reg_list.attr("remove")(record_of(v));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            return false;
        }
        return true;
    }
    uint64_t key = tvcl::key_of(v);
    auto found = records_.find(key);
    if (found == records_.end())
        return false;
    // The record is in the list (the index is in step): its place is found by identity.
    PyObject *record = found->second.ptr();
    // Positions are not stored, because each removal shifts the later ones; items_ is searched
    // instead.
    auto at = std::find(items_.begin(), items_.end(), record);
    Py_ssize_t i = at - items_.begin();
    if (at == items_.end() || i >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, i) != record) {
        // Python code this operation called changed the list: work on the list as it is.
        rebuild();
        // After the rebuild the retry finds the record, reports it missing, or takes the irregular
        // path above.
        return remove(v);
    }
    delete_at(list, i);
    items_.erase(at);
    changes_.unfollow(record);
    // The entry goes with the port's last record, as has_port() tests only whether an entry
    // exists.
    if (--port_counts_[v.port] == 0)
        port_counts_.erase(v.port);
    records_.erase(found);
    return true;
}

} // namespace tvcl
