// The two tables of _tvcl and the functions that keep them: apps_port_list records the ports
// of each application with their flow, port_reg_list the socket registrations the broker has
// confirmed (ports in network order there). A socket the broker holds has one record, however
// often it was registered: equal records are not stored twice.
//
// The five module functions work on the lists as they stand, as Python code would; the broker's
// replies and register_ports go through the index beside port_reg_list (reg_index.h).
#pragma once

#include <pybind11/pybind11.h>

namespace tvcl
{

namespace py = pybind11;

bool search_port_in_port_reg_list(py::handle port_number);
void remove_port_from_app_port_list(py::handle port);
py::object get_flow_from_port(py::handle port);

void def_bookkeeping(py::module_ &m);

} // namespace tvcl
