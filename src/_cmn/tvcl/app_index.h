// An index kept beside apps_port_list, so that the port operations find the applications that
// record a port without walking every application the table has ever held: for each port, the
// applications that record it, in the table's order.
//
// The table stays the plain dict of plain dicts that Python code reads and may change at any
// time. Each native operation brings the index in step once, at its first use: when the table or
// any application's dict has changed since the index was built (DictChanges: notified where
// Python notifies, else one read of each dict's version), the index is rebuilt from the table.
// The module's own changes go through the index, which keeps itself in step. Within one
// operation the Python code it calls (the logger, vrf_name_to_id, _delf, _syslog) is taken not
// to change the table; where it does all the same, the index finds a key missing and answers from
// the table as it is, rebuilt.
//
// The index holds what the module records: application dicts whose keys are ints 0 to 65535,
// each dict under one name. While the table holds anything else (put there by Python code), the
// operations walk the table, as they would without an index.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dict_changes.h"

namespace tvcl
{

namespace py = pybind11;

class AppIndex
{
  public:
    // The flow recorded for port by the first application that records it, or None.
    py::object flow_of(py::handle port);

    // Deletes port from every application that records it.
    void remove_everywhere(py::handle port);

    // Whether an application other than app_name records port.
    bool recorded_by_another(py::handle app_name, py::handle port);

    // Records flow under port for app_name, creating the application's dict when it is new.
    void record(py::handle app_name, py::handle port, py::handle flow);

    // Deletes the ports of the iterable ports (every port when it is None) from app_name's dict;
    // a port it does not record is skipped.
    void forget(py::handle app_name, py::handle ports);

  private:
    struct App {
        py::object name;
        py::object ports; // the application's dict
        size_t order;     // position in the table
    };
    struct Holder {
        App *app;
        py::object key; // the key object the application's dict holds
    };

    // Brings the index in step with the table, once per native operation; false while the
    // table holds something the index does not (then the caller walks the table).
    bool sync();
    void rebuild();
    static std::optional<uint16_t> port_of(PyObject *key);
    App *app_named(py::handle app_name);
    void add_holder(App *app, py::handle key, uint16_t port);
    // ports[key] = value, and del ports[key] (false when not there), as the module's own changes.
    void set_own(PyObject *ports, PyObject *key, PyObject *value);
    bool delete_own(PyObject *ports, PyObject *key);

    std::deque<App> apps_; // in table order
    std::unordered_map<PyObject *, App *> by_dict_;
    std::unordered_map<uint16_t, std::vector<Holder>> by_port_; // each in table order
    DictChanges changes_{0};                                    // the table and every application's dict
    bool regular_ = true;
    bool built_ = false;
    uint64_t synced_operation_ = 0;
};

} // namespace tvcl
