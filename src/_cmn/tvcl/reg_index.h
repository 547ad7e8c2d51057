// An index kept beside port_reg_list, so that the broker's replies and register_ports find
// records without walking the list: the records of each (l4proto, l3proto, port, vrfid), in
// list order, and how many records carry each port.
//
// The list stays the plain Python list that Python code reads and may change at any time. A
// native operation (a broker callback, a module function) calls sync() once at its start: it
// compares the list's items with those the index last saw, by identity (one pass over the
// pointers), and rebuilds the index from the list when they differ. Within one operation the
// Python code it calls (the logger, vrf_name_to_id, _delf, _syslog) is taken not to change the
// list. A record edited in place (its dict changed, not replaced) is not seen.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tvcl
{

namespace py = pybind11;

// A registration record's values as the broker reports them (the port in network order).
struct RegValues {
    uint8_t l4proto;
    uint8_t l3proto;
    uint16_t port;
    uint32_t vrfid;
};

class RegIndex
{
  public:
    // Brings the index in step with port_reg_list.
    void sync();

    // Whether a record's "port" equals port (network order), as a walk of the list would find.
    bool has_port(uint16_t port) const;

    // Appends the record of v unless an equal one is in the list.
    void append(const RegValues &v);

    // Removes the first record equal to the record of v; false when there is none.
    bool remove(const RegValues &v);

  private:
    void rebuild();
    void count_port(py::handle port, Py_ssize_t delta);
    // Records the list's item at position i as seen (a new reference is kept).
    void see_appended(py::handle record);

    py::dict by_key_;        // (l4proto, l3proto, port, vrfid) -> [records with exactly these four keys]
    py::dict port_counts_;   // "port" value -> how many records carry it
    py::list seen_;          // the list's items when last in step
    bool irregular_ = false; // the list holds an item other than a dict: removals go through the list
};

} // namespace tvcl
