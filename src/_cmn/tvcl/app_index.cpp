/*
 * Answers which application holds a port, and with which flow, from a C++ index over the Python
 * table of applications, where each name maps to a dict from port to flow. Public operations begin
 * with sync(), which rebuilds the index when the table changed behind it. The table stays the
 * authority: when it holds something the index cannot represent, the methods walk the dicts
 * instead. Writes made here go to the dict first and then to the index, and clearing built_ forces
 * a rebuild at the next sync().
 */
#include "app_index.h"

#include <algorithm>
#include <stdexcept>

#include "py_bridge.h"
#include "tvcl_state.h"

namespace tvcl
{

namespace
{

PyObject *table()
{
    return state().apps_port_list.ptr();
}

// del d[key]; false when d has no such key.
bool delete_key(PyObject *d, PyObject *key)
{
    // A missing key is an ordinary outcome here; any other error, such as an unhashable key, is
    // passed on.
    if (PyObject_DelItem(d, key) == 0)
        return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The applications' dicts, in table order, taken before anything is changed.
py::list app_dicts()
{
    return py::list(state().apps_port_list.attr("values")());
}

} // namespace

std::optional<uint16_t> AppIndex::port_of(PyObject *key)
{
    // Accepts plain ints from 0 to 65535. True and 80.0 equal 1 and 80 as dict keys but are
    // refused, as is 65536; callers then fall back to the dicts, where Python's own equality
    // decides.
    if (!PyLong_CheckExact(key))
        return std::nullopt;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(key, &overflow);
    if (overflow || v < 0 || v > 0xffff)
        return std::nullopt;
    return uint16_t(v);
}

bool AppIndex::sync()
{
    // The table is checked once per operation. Changes made later in the same operation show up
    // only when a lookup or deletion fails, and the methods then clear built_.
    if (built_ && synced_operation_ == state().operation)
        return regular_;
    // An irregular table left nothing indexed to compare with, so it is read again at each new
    // operation.
    if (!built_ || !regular_ || changes_.changed())
        rebuild();
    synced_operation_ = state().operation;
    return regular_;
}

void AppIndex::rebuild()
{
    apps_.clear();
    by_dict_.clear();
    by_port_.clear();
    changes_.reset();
    regular_ = true;
    built_ = true;
    changes_.follow(table());
    PyObject *name, *ports;
    for (Py_ssize_t pos = 0; regular_ && PyDict_Next(table(), &pos, &name, &ports);) {
        // Stops at the first thing the index cannot represent. One dict stored under two names is
        // such a case, because by_dict_ leads from a dict to a single application.
        regular_ = PyDict_CheckExact(ports) && !by_dict_.count(ports);
        if (!regular_)
            break;
        // by_dict_ and the holders keep pointers to elements of apps_, so adding an element must
        // not move the earlier ones. The size before insertion becomes the order: 0 for the first
        // application in the table, then 1.
        App &app = apps_.emplace_back(
            App{py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(ports), apps_.size()});
        by_dict_.emplace(ports, &app);
        changes_.follow(ports);
        PyObject *key, *flow;
        for (Py_ssize_t at = 0; regular_ && PyDict_Next(ports, &at, &key, &flow);) {
            std::optional<uint16_t> port = port_of(key);
            regular_ = port.has_value();
            if (regular_)
                add_holder(&app, key, *port);
        }
    }
    if (!regular_) { // the index answers nothing: hold nothing
        apps_.clear();
        by_dict_.clear();
        by_port_.clear();
        changes_.reset();
    }
}

void AppIndex::add_holder(App *app, py::handle key, uint16_t port)
{
    std::vector<Holder> &holders = by_port_[port];
    // Keeps the holders sorted by table order: adding order 1 to holders 0 and 2 puts it between
    // them. flow_of() relies on this when it takes the front one.
    auto at =
        std::find_if(holders.begin(), holders.end(), [app](const Holder &h) { return h.app->order > app->order; });
    holders.insert(at, Holder{app, py::reinterpret_borrow<py::object>(key)});
}

void AppIndex::set_own(PyObject *ports, PyObject *key, PyObject *value)
{
    changes_.own(ports, [&] {
        if (PyDict_SetItem(ports, key, value) < 0)
            throw py::error_already_set();
    });
}

bool AppIndex::delete_own(PyObject *ports, PyObject *key)
{
    bool deleted = false;
    changes_.own(ports, [&] { deleted = delete_key(ports, key); });
    return deleted;
}

AppIndex::App *AppIndex::app_named(py::handle app_name)
{
    // Looks up the name by Python equality, then finds the application by the identity of its
    // dict. Null means that the name is absent or that its dict is not one the index knows.
    PyObject *ports = PyDict_GetItemWithError(table(), app_name.ptr());
    if (!ports) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return nullptr;
    }
    auto found = by_dict_.find(ports);
    return found == by_dict_.end() ? nullptr : found->second;
}

py::object AppIndex::flow_of(py::handle port)
{
    std::optional<uint16_t> p = port_of(port.ptr());
    // sync() stands first so that it runs even when the port is not indexable.
    if (!sync() || !p) {
        for (py::handle ports : app_dicts()) {
            int has = PySequence_Contains(ports.ptr(), port.ptr());
            if (has < 0)
                throw py::error_already_set();
            if (has)
                return ports[port];
        }
        return py::none();
    }
    auto found = by_port_.find(*p);
    // An empty list is possible, as forget() removes holders but leaves the entry.
    if (found == by_port_.end() || found->second.empty())
        return py::none();
    // The first holder in table order, the same application that the walk above would find.
    const Holder &first = found->second.front();
    PyObject *flow = PyDict_GetItemWithError(first.app->ports.ptr(), first.key.ptr());
    if (flow)
        return py::reinterpret_borrow<py::object>(flow);
    if (PyErr_Occurred())
        throw py::error_already_set();
    // Python code that this operation called changed the table: answer from the table as it is.
    built_ = false;
    // With built_ cleared, the repeated call rebuilds the index before it looks again.
    return flow_of(port);
}

void AppIndex::remove_everywhere(py::handle port)
{
    std::optional<uint16_t> p = port_of(port.ptr());
    if (!sync() || !p) {
        for (py::handle ports : app_dicts())
            delete_key(ports.ptr(), port.ptr());
        return;
    }
    auto found = by_port_.find(*p);
    if (found == by_port_.end())
        return;
    std::vector<Holder> &holders = found->second;
    while (!holders.empty()) {
        // The dict entry goes before the holder, whose reference keeps the key alive during the
        // deletion. If the key is already gone, the work starts again on a rebuilt index; dicts
        // already handled no longer hold the port.
        if (!delete_own(holders.back().app->ports.ptr(), holders.back().key.ptr())) {
            built_ = false; // changed by Python code this operation called: the table as it is
            remove_everywhere(port);
            return;
        }
        holders.pop_back();
    }
    by_port_.erase(found);
}

bool AppIndex::recorded_by_another(py::handle app_name, py::handle port)
{
    std::optional<uint16_t> p = port_of(port.ptr());
    if (!sync() || !p) {
        for (auto [name, ports] : state().apps_port_list) {
            if (name.equal(app_name))
                continue;
            int has = PySequence_Contains(ports.ptr(), port.ptr());
            if (has < 0)
                throw py::error_already_set();
            if (has)
                return true;
        }
        return false;
    }
    // Null for an application not in the table; every holder then counts as another one.
    App *app = app_named(app_name);
    auto found = by_port_.find(*p);
    if (found == by_port_.end())
        return false;
    return std::any_of(found->second.begin(), found->second.end(), [app](const Holder &h) { return h.app != app; });
}

void AppIndex::record(py::handle app_name, py::handle port, py::handle flow)
{
    bool indexed = sync();
    py::object fresh;
    PyObject *ports = PyDict_GetItemWithError(table(), app_name.ptr());
    if (!ports) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        fresh = orbin::steal_or_throw(PyDict_New());
        changes_.own(table(), [&] {
            // Hashing or comparing the name can run Python code that adds the same name first. In
            // that case the existing dict is returned, which is why ports is compared with fresh
            // below.
            ports = PyDict_SetDefault(table(), app_name.ptr(), fresh.ptr());
            if (!ports)
                throw py::error_already_set();
        });
    }
    std::optional<uint16_t> p = port_of(port.ptr());
    // The value is still stored when the index cannot follow it. Port 70000, for example, is
    // written to the dict, and the next sync() finds the table irregular.
    if (!indexed || !p || !PyDict_CheckExact(ports)) {
        if (PyObject_SetItem(ports, port.ptr(), flow.ptr()) < 0)
            throw py::error_already_set();
        built_ = false; // the next operation rebuilds
        return;
    }
    App *app = app_named(app_name);
    if (!app && ports != fresh.ptr()) { // changed by Python code this operation called
        if (PyDict_SetItem(ports, port.ptr(), flow.ptr()) < 0)
            throw py::error_already_set();
        built_ = false;
        return;
    }
    if (!app) { // a new application: the dict made here, under the name given
        app = &apps_.emplace_back(App{py::reinterpret_borrow<py::object>(app_name), fresh, apps_.size()});
        by_dict_.emplace(ports, app);
        changes_.follow(ports);
    }
    // Asked before the write, after which the answer would be yes in any case.
    int has = PyDict_Contains(ports, port.ptr());
    if (has < 0)
        throw py::error_already_set();
    set_own(ports, port.ptr(), flow.ptr());
    if (!has) // a port recorded before keeps its key object, and its place in the index
        add_holder(app, port, *p);
}

// Removes the given ports of one application, or all of them when ports is None. The application's
// own entry stays in the table, and ports it does not hold are ignored.
void AppIndex::forget(py::handle app_name, py::handle ports)
{
    bool indexed = sync();
    PyObject *found = PyDict_GetItemWithError(table(), app_name.ptr());
    if (!found) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return;
    }
    py::object app_ports = py::reinterpret_borrow<py::object>(found);
    // A separate list, because the loop deletes from the dict that may have supplied the keys.
    py::list keys(ports.is_none() ? app_ports : py::reinterpret_borrow<py::object>(ports));
    App *app = indexed ? app_named(app_name) : nullptr;
    for (py::handle key : keys) {
        std::optional<uint16_t> p = port_of(key.ptr());
        if (!app || !p) {
            delete_key(app_ports.ptr(), key.ptr());
            continue;
        }
        auto holders = by_port_.find(*p);
        if (holders == by_port_.end())
            continue;
        auto &list = holders->second;
        // An application appears at most once among a port's holders, since its dict has unique
        // keys, so the search ends at the first match.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].app == app) {
                if (!delete_own(app_ports.ptr(), list[i].key.ptr()))
                    built_ = false; // changed by Python code this operation called
                list.erase(list.begin() + Py_ssize_t(i));
                break;
            }
    }
    // These deletions bypassed the index, so it has to be rebuilt before its next use.
    if (!app)
        built_ = false;
}

} // namespace tvcl
