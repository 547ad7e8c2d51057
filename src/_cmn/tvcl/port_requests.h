// Registering and unregistering application ports with the broker.
#pragma once

#include <pybind11/pybind11.h>

namespace tvcl
{

void def_port_requests(pybind11::module_ &m);

} // namespace tvcl
