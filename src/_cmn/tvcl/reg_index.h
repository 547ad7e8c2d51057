// An index kept beside port_reg_list, so that the broker's replies and register_ports find
// records without comparing them: the record of each (l4proto, l3proto, port, vrfid) and how
// many records carry each port.
//
// The list stays the plain Python list that Python code reads and may change at any time. A
// native operation (a broker callback, a module function) calls sync() once at its start: the
// list's items are compared, one pointer each, with those the index holds, in order, and the
// records' own dicts are followed for changes made in place (DictChanges); the index is rebuilt
// from the list when anything differs. Within one operation the Python code it calls (the
// logger, vrf_name_to_id, _delf, _syslog) is taken not to change the list; where it does all the
// same, a record not found where the index holds it makes the index rebuild itself.
//
// The index holds records as the module makes them: dicts of the four keys with integer values
// that fit their native widths, no two equal. While the list holds anything else (put there by
// Python code), each operation works on the list itself, as a walk of it would.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dict_changes.h"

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
    bool has_port(uint16_t port);

    // Appends the record of v unless an equal one is in the list.
    void append(const RegValues &v);

    // Removes the first record equal to the record of v; false when there is none.
    bool remove(const RegValues &v);

    // The list was emptied: the index lets its records go now.
    void clear();

    // Room for count more records, taken at once.
    void reserve(size_t count);

  private:
    void rebuild();
    // The index key of a record the module would make, or nothing for any other item.
    static std::optional<uint64_t> key_of(PyObject *item);
    void add(uint64_t key, py::handle record);
    bool in_step() const;
    // A record as the module makes it: the four keys, in order, with the values of v.
    py::object record_of(const RegValues &v);

    // The int object of the value last asked for, made again only for another value.
    class IntCache
    {
      public:
        py::handle get(unsigned long value);

      private:
        py::object object_;
        unsigned long value_ = 0;
    };
    IntCache l4proto_, l3proto_, port_, vrfid_;

    std::unordered_map<uint64_t, py::object> records_; // key -> the record
    std::unordered_map<uint16_t, uint32_t> port_counts_;
    std::vector<PyObject *> items_; // the list's items when last in step, in order (held in records_)
    DictChanges changes_{1};        // the records' dicts
    bool regular_ = true;           // every item of the list is in records_
};

} // namespace tvcl
