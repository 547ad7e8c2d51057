// mervo.orbin._cmn._delf: binds application flows with the port-arbitration service and binds
// every recorded flow again each time the connection to the service opens.
//
// The module has no lock of its own: its Python functions run under the caller's interpreter
// lock, and the library calls its two callbacks from the event manager's dispatch, on the
// dispatching thread; each callback holds the interpreter lock while it runs (the dispatch from
// Python holds it already, orbin::native_callback).
#include <pybind11/pybind11.h>

#include "bind_record.h"
#include "format_text.h"
#include "module_global.h"
#include "native_int.h"
#include "pa_client.h"
#include "platform_error.h"
#include "process_state.h"
#include "py_bridge.h"
#include "py_function.h"
#include "required_import.h"
#include "trace_gate.h"

namespace py = pybind11;
using orbin::format_text;
using orbin::delf::bind_record;
using orbin::delf::Flow;

namespace
{

// An open that is already under way counts as success.
constexpr uint32_t kOpenInProgress = 0x22e81c00;

const char *const kKeys[] = {"l4proto", "l3proto", "lport", "rport", "vrfid", "flowtype"};

// Made at import (orbin::ProcessState) and kept for the life of the process.
struct State {
    py::dict globals;
    orbin::PlatformErrors errors;
    py::object event_manager_type;
    pa_client_hdl_t handle = nullptr; // the client connection; written by the library and the callbacks
    orbin::TraceGate traces;          // in front of _log.td
};

State &state()
{
    return orbin::ProcessState<State>::get();
}

// A module global, looked up at each use as Python code would.
py::object global(const char *name)
{
    return orbin::module_global(state().globals, name);
}

// A trace text through _log.td: build makes it, and only when the logger traces.
template <typename Build> void td(Build &&build)
{
    state().traces.td(global("_log"), std::forward<Build>(build));
}
void td(const char *text)
{
    td([text] { return py::str(text); });
}

// One native operation (a module function or a callback): the logger is asked once whether it
// traces.
struct TraceScope : orbin::TraceGate::Scope {
    TraceScope() noexcept : orbin::TraceGate::Scope(state().traces) {}
};

bool is_ok(uint32_t code)
{
    return state().errors.is_ok(code);
}

[[noreturn]] void raise_talvo(uint32_t code)
{
    state().errors.raise(code);
}

py::dict entry_of(py::handle values)
{
    py::dict entry;
    size_t i = 0;
    for (py::handle value : values) {
        entry[kKeys[i]] = value;
        if (++i == std::size(kKeys))
            break;
    }
    return entry;
}

// An entry equal to one already recorded is not added again: one flow has one entry, however
// often it is bound (the broker claims a socket again after each re-open), so that its one
// unbind takes it out and a replay binds only flows that are still there.
void append_to_list(py::handle values)
{
    py::dict entry = entry_of(values);
    py::object bind_list = global("bind_list");
    int present = PySequence_Contains(bind_list.ptr(), entry.ptr());
    if (present < 0)
        throw py::error_already_set();
    if (!present)
        bind_list.attr("append")(entry);
    td([&] { return format_text(" append bind list %S", bind_list.ptr()); });
}

void remove_from_list(py::handle values)
{
    py::dict entry = entry_of(values);
    py::object bind_list = global("bind_list");
    td([&] { return format_text(" remove bind list %S ", bind_list.ptr()); });
    td([&] { return format_text(" remove bind dict %S ", entry.ptr()); });
    try {
        bind_list.attr("remove")(entry);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) // not "no equal entry": a comparison failed, or memory did
            throw;
        td([&] { return format_text(" remove bind dict failed %S ", entry.ptr()); });
        return;
    }
    td([&] { return format_text(" remove after bind list %S", bind_list.ptr()); });
}

uint32_t send_record(uint32_t mode, const pa_bind_rec_t &rec)
{
    pa_bind_result_t result{};
    return pa_client_bind(state().handle, mode, 1, &rec, &result);
}

py::object delf_pa_client_bind(py::handle l4protocol, py::handle l3protocol, py::handle local_port,
                               py::handle remote_port, py::handle vrf_id, py::handle flow, py::handle replay)
{
    if (flow.is_none()) {
        td("delf bind flow is NONE");
        return py::none();
    }
    pa_bind_rec_t rec =
        bind_record(PA_BIND_OP_BIND, Flow{l4protocol, l3protocol, local_port, remote_port, vrf_id, flow});
    td([&] { return format_text("delf bind %S %S", flow.ptr(), replay.ptr()); });
    uint32_t code = send_record(PA_BIND_MODE_RECORDS, rec);
    if (!is_ok(code)) {
        td([&] { return format_text("delf bind failed  %S", state().errors.talvo_error(code).ptr()); });
        raise_talvo(code);
    }
    if (replay.is_none())
        append_to_list(py::make_tuple(l4protocol, l3protocol, local_port, remote_port, vrf_id, flow));
    return py::int_(code);
}

py::object delf_pa_client_unbind(py::handle l4protocol, py::handle l3protocol, py::handle local_port,
                                 py::handle remote_port, py::handle vrf_id, py::handle flow)
{
    if (flow.is_none()) {
        td("delf unbind flow is NONE");
        return py::none();
    }
    pa_bind_rec_t rec =
        bind_record(PA_BIND_OP_UNBIND, Flow{l4protocol, l3protocol, local_port, remote_port, vrf_id, flow});
    td([&] { return format_text("delf unbind flow %S port  %S", flow.ptr(), local_port.ptr()); });
    uint32_t code = send_record(PA_BIND_MODE_RECORDS, rec);
    if (!is_ok(code))
        raise_talvo(code);
    remove_from_list(py::make_tuple(l4protocol, l3protocol, local_port, remote_port, vrf_id, flow));
    return py::int_(code);
}

void replay_bind_list()
{
    py::object bind_list = global("bind_list");
    td([&] { return format_text(" replay %S ", bind_list.ptr()); });
    for (py::handle item : bind_list) {
        py::object entry = py::reinterpret_borrow<py::object>(item);
        td([&] { return format_text(" replay %S ", py::object(entry[py::str("l4proto")]).ptr()); });
        delf_pa_client_bind(entry[py::str(kKeys[0])], entry[py::str(kKeys[1])], entry[py::str(kKeys[2])],
                            entry[py::str(kKeys[3])], entry[py::str(kKeys[4])], entry[py::str(kKeys[5])],
                            py::bool_(true));
        td([&] { return format_text(" replay %S done ", entry.ptr()); });
    }
}

// Runs a callback's body (orbin::native_callback: under the interpreter lock, with an exception
// already pending put aside and pending again afterwards, unchanged). An exception of the
// body's own is written as unraisable under the callback's name, while nothing else is pending.
template <class Body> void run_callback(const char *callback, Body &&body) noexcept
{
    orbin::native_callback(
        callback,
        [&] {
            TraceScope scope;
            body();
        },
        orbin::write_unraisable);
}

void delf_connect_cb(pa_client_hdl_t handle, uint32_t status)
{
    run_callback("delf_connect_cb", [&] {
        td([&] { return format_text("delf_connect_cb %u", status); });
        if (status == PA_CONN_CLOSED) {
            state().handle = nullptr;
            td("delf_connect_cb : connection closed");
        } else if (status == PA_CONN_OPEN) {
            td("delf_connect_cb : connection open");
            state().handle = handle;
            replay_bind_list();
            pa_bind_rec_t unset{};
            uint32_t code = send_record(PA_BIND_MODE_REPLAY_DONE, unset);
            if (!is_ok(code))
                raise_talvo(code);
        }
    });
}

void delf_pa_error_cb(pa_client_hdl_t, int error)
{
    run_callback("delf_pa_error_cb", [&] { td([&] { return format_text("delf pa error %d", error); }); });
}

py::object delf_pa_client_open(py::handle client_id, py::handle flags, py::handle evm)
{
    if (!evm.is_none() && !py::isinstance(evm, state().event_manager_type))
        orbin::raise_argument_type("delf_pa_client_open", "evm", "EventManager or None", evm);
    uintptr_t native = evm.is_none() ? 0 : evm.attr("_native_handle").cast<uintptr_t>();
    if (!native)
        return py::none();
    uint32_t id = orbin::to_unsigned<uint32_t>(client_id);
    uint32_t open_flags = orbin::to_unsigned<uint32_t>(flags);
    uint32_t event = 0; // not used afterwards
    uint32_t code = pa_client_open(id, open_flags, reinterpret_cast<evm_t *>(native), delf_connect_cb, delf_pa_error_cb,
                                   &state().handle, &event);
    if (is_ok(code) || code == kOpenInProgress)
        return py::int_(code);
    raise_talvo(code);
}

using orbin::Args;

PyObject *py_open(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"client_id", "flags", "evm", nullptr};
    return orbin::call_with<3>(args, kwds, "OOO:delf_pa_client_open", keywords,
                               [](const Args<3> &a) { return delf_pa_client_open(a[0], a[1], a[2]); });
}

PyObject *py_bind(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"l4protocol", "l3protocol", "local_port", "remote_port",
                                           "vrf_id",     "flow",       "replay",     nullptr};
    return orbin::call_with<7>(args, kwds, "OOOOOO|O:delf_pa_client_bind", keywords, [](const Args<7> &a) {
        TraceScope scope;
        return delf_pa_client_bind(a[0], a[1], a[2], a[3], a[4], a[5], a[6] ? a[6] : Py_None);
    });
}

PyObject *py_unbind(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"l4protocol", "l3protocol", "local_port", "remote_port",
                                           "vrf_id",     "flow",       nullptr};
    return orbin::call_with<6>(args, kwds, "OOOOOO:delf_pa_client_unbind", keywords, [](const Args<6> &a) {
        TraceScope scope;
        return delf_pa_client_unbind(a[0], a[1], a[2], a[3], a[4], a[5]);
    });
}

PyObject *py_append(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"values", nullptr};
    return orbin::call_with<1>(args, kwds, "O:append_to_list", keywords, [](const Args<1> &a) {
        TraceScope scope;
        append_to_list(a[0]);
        return py::none();
    });
}

PyObject *py_remove(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"values", nullptr};
    return orbin::call_with<1>(args, kwds, "O:remove_from_list", keywords, [](const Args<1> &a) {
        TraceScope scope;
        remove_from_list(a[0]);
        return py::none();
    });
}

PyObject *py_replay(PyObject *, PyObject *)
{
    return orbin::guarded([] {
        TraceScope scope;
        replay_bind_list();
        return orbin::new_ref(Py_None);
    });
}

PyMethodDef functions[] = {
    {"delf_pa_client_open", orbin::keywords_fn(py_open), METH_VARARGS | METH_KEYWORDS,
     "delf_pa_client_open(client_id, flags, evm)\n--\n\nOpens the client connection with the port-arbitration "
     "service through the event manager evm. Returns the library's code; None when evm is None or has no native "
     "handle; raises TalvoError on failure."},
    {"delf_pa_client_bind", orbin::keywords_fn(py_bind), METH_VARARGS | METH_KEYWORDS,
     "delf_pa_client_bind(l4protocol, l3protocol, local_port, remote_port, vrf_id, flow, replay=None)\n--\n\n"
     "Binds one flow. Returns the library's code (None when flow is None); raises TalvoError on failure. A bind "
     "with replay None is recorded in bind_list."},
    {"delf_pa_client_unbind", orbin::keywords_fn(py_unbind), METH_VARARGS | METH_KEYWORDS,
     "delf_pa_client_unbind(l4protocol, l3protocol, local_port, remote_port, vrf_id, flow)\n--\n\n"
     "Unbinds one flow and removes it from bind_list. Returns the library's code (None when flow is None); "
     "raises TalvoError on failure."},
    {"append_to_list", orbin::keywords_fn(py_append), METH_VARARGS | METH_KEYWORDS,
     "append_to_list(values)\n--\n\nAppends the entry made of the six values (in bind_list's key order) to "
     "bind_list."},
    {"remove_from_list", orbin::keywords_fn(py_remove), METH_VARARGS | METH_KEYWORDS,
     "remove_from_list(values)\n--\n\nRemoves the first bind_list entry equal to the one made of the values; "
     "only traces when there is none."},
    {"replay_bind_list", py_replay, METH_NOARGS,
     "replay_bind_list()\n--\n\nBinds every bind_list entry again, in list order."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PYBIND11_MODULE(_delf, m)
{
    auto making = orbin::ProcessState<State>::make("_delf");
    State &st = making.state();
    m.doc() = "Binds application flows with the platform's port-arbitration service and binds them again "
              "after every reconnection.";

    // Everything the module needs must be there at import.
    py::module_::import("logging");
    st.errors = orbin::PlatformErrors::import();
    st.event_manager_type = orbin::required_import("mervo.event_manager", {"SigEvent"}).attr("EventManager");
    orbin::required_import("mervo.wirelet", {"Channel", "Connection"});
    orbin::required_import("mervo.tabul", {"ClientHandle", "MDB", "NotificationRegistration"});
    py::module_ logger = py::module_::import("mervo.orbin._cmn.logger");
    m.attr("_log") = logger.attr("get_logger")("orbin.delf");
    logger.attr("propagate") = false;
    st.globals = m.attr("__dict__");

    m.attr("PA_CLIENT_ID_TPA_ORBIN") = orbin::delf::kClientIdTpaOrbin;
    m.attr("PA_VRF_ANY") = 1;
    m.attr("PA_CLIENT_OPEN_SYNC") = 2;
    m.attr("PA_CLIENT_OPEN_STICKY") = 4;
    m.attr("PKTAB_FT_TPA_ORBIN_HIGH") = 103;
    m.attr("PKTAB_FT_TPA_ORBIN_MED") = 104;
    m.attr("PKTAB_FT_TPA_ORBIN_LOW") = 105;
    m.attr("_ENCODING") = "utf-8";
    m.attr("bind_list") = py::list();
    py::list all;
    all.append("delf_pa_client_open");
    all.append("delf_pa_client_bind");
    m.attr("__all__") = all;
    orbin::add_functions(m, functions);
    making.done();
}
