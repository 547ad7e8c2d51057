// The record that asks the port-arbitration service to bind (or unbind) one application flow.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "pa_client.h"

namespace orbin::delf
{

// The manager's client id with the port-arbitration service.
constexpr uint32_t kClientIdTpaOrbin = 27;

// One flow as the Python caller gave it.
struct Flow {
    pybind11::handle l4protocol, l3protocol, local_port, remote_port, vrf_id, flow;
};

// Fills a record for op (PA_BIND_OP_BIND or PA_BIND_OP_UNBIND); every byte not set is zero.
// Raises OverflowError (or TypeError) for a value that does not fit its width.
pa_bind_rec_t bind_record(uint32_t op, const Flow &f);

} // namespace orbin::delf
