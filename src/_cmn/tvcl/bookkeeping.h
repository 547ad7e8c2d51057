// The two tables of _tvcl and the functions that keep them: apps_port_list records the ports
// of each application with their flow, port_reg_list the socket registrations the broker has
// confirmed (ports in network order there). A socket the broker holds has one record, however
// often it was registered: equal records are not stored twice.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace tvcl
{

namespace py = pybind11;

void append_to_port_reg_list(py::handle values);

// Appends the records of one registration reply. Each finds an equal record through an index of
// the list instead of a walk of it, so a reply takes time linear in its size and the list's.
class RegistrationAppender
{
  public:
    // values: l4proto, l3proto, port, vrfid, as a record built by the module has them.
    void append(uint8_t l4proto, uint8_t l3proto, uint16_t port, uint32_t vrfid);

  private:
    void index_if_changed();
    py::set keys_;         // (l4proto, l3proto, port, vrfid) of every full record in the list
    Py_ssize_t size_ = -1; // the list's size when last indexed or appended to
    py::object last_;      // and its last record then: Python code may change the list in between
};
void remove_from_port_reg_list(py::handle values);
bool search_port_in_port_reg_list(py::handle port_number);
void remove_port_from_app_port_list(py::handle port);
py::object get_flow_from_port(py::handle port);

void def_bookkeeping(py::module_ &m);

} // namespace tvcl
