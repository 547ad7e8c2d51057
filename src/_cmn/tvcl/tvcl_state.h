// Module-wide state of _tvcl and the small helpers every part of it uses. Everything here is
// read and changed with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "app_index.h"
#include "format_text.h"
#include "platform_error.h"
#include "reg_index.h"
#include "trace_gate.h"

namespace tvcl
{

namespace py = pybind11;

using orbin::format_text;

struct State {
    py::dict globals;        // the module's namespace: ctx, _log, _ClientCallbackCtx live here
    py::dict apps_port_list; // application -> {host-order port: flow}
    py::list port_reg_list;  // confirmed socket registrations, network-order ports
    RegIndex reg_index;      // beside port_reg_list
    AppIndex app_index;      // beside apps_port_list
    orbin::PlatformErrors errors;
    py::object vrf_name_to_id;
    py::bytes default_vrf; // name of the VRF every socket is registered in
    py::object event_manager_type;
    py::object delf;
    py::object syslog;
    py::object logging;
    py::object zip;
    py::tuple reg_keys; // keys of a registration record, in order
    py::str port_key;
    py::str log_name, ctx_name; // names of module globals read on every callback
    py::str no_port;            // the flow_ports piece that stands for no port
    PyTypeObject *client_type = nullptr;
    uint8_t conn_open = 0;       // set when the broker connection opens for the first time; never cleared
    uint8_t resync_notified = 0; // resync completion reported for the current connection
    orbin::TraceGate traces;     // in front of _log.td
    uint64_t operation = 0;      // native operations begun (TraceScope)
};

// Made by the module's initialisation (orbin::ProcessState) and kept for the life of the process.
State &state();

// The module logger _log, read now.
py::object logger();

// One native operation of the module (a broker callback, a module function or method): the
// logger is asked at most once whether it wants trace texts (orbin::TraceGate), and the index
// of apps_port_list is brought in step once.
class TraceScope : public orbin::TraceGate::Scope
{
  public:
    TraceScope() noexcept;
};

// Trace texts through _log.td, sent only while the logger traces. A text is given either as is
// or as a function that builds it, so that a text holding a whole table costs nothing with
// tracing off.
void td(const char *text);
template <typename Build> void td(Build &&build)
{
    state().traces.td(logger(), std::forward<Build>(build));
}
// Error texts through _log.te, always sent.
void te(const py::handle &text);

// The client the module works for (module global ctx): a TvclClient or None.
// Anything else raises TypeError.
py::object ctx_client();

// Whether the broker connection has opened since import (conn_open): requests are sent only
// then. The module has no close notice, so it stays true once set.
bool broker_has_opened(const py::object &client);

bool is_ok(uint32_t code);
[[noreturn]] void raise_talvo_error(uint32_t code, const char *text);

// Integer conversions that raise OverflowError for values outside the native width.
uint16_t to_u16(py::handle value);
uint32_t to_u32(py::handle value);

} // namespace tvcl
