// mervo.orbin._cmn._delf: binds application flows with the port-arbitration service and binds
// every recorded flow again each time the connection to the service opens.
//
// The module has no lock of its own: its Python functions run under the caller's interpreter
// lock, and the library calls its two callbacks from the event manager's Python dispatch, on
// the dispatching thread, which holds the lock at that moment.
#include <pybind11/pybind11.h>

#include "bind_record.h"
#include "format_text.h"
#include "module_global.h"
#include "native_int.h"
#include "pa_client.h"
#include "platform_error.h"
#include "py_bridge.h"

namespace py = pybind11;
using orbin::format_text;
using orbin::delf::bind_record;
using orbin::delf::Flow;

namespace
{

// An open that is already under way counts as success.
constexpr uint32_t kOpenInProgress = 0x22e81c00;

const char *const kKeys[] = {"l4proto", "l3proto", "lport", "rport", "vrfid", "flowtype"};

// Set once at import and kept for the life of the process (the module is never unloaded).
struct Module {
    PyObject *dict = nullptr;
    PyObject *talvo_error = nullptr;
    PyObject *event_manager = nullptr;
    kerrno_is_ok_fn is_ok = nullptr;
    pa_client_hdl_t handle = nullptr; // the client connection; written by the library and the callbacks
};
Module g;

// A module global, looked up at each use as Python code would.
py::object global(const char *name)
{
    return orbin::module_global(g.dict, name);
}

void trace(const py::str &line)
{
    global("_log").attr("td")(line);
}

[[noreturn]] void raise_talvo(uint32_t code)
{
    orbin::raise_talvo_error(g.talvo_error, code);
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

void append_to_list(py::handle values)
{
    py::dict entry = entry_of(values);
    py::object bind_list = global("bind_list");
    bind_list.attr("append")(entry);
    trace(format_text(" append bind list %S", bind_list.ptr()));
}

void remove_from_list(py::handle values)
{
    py::dict entry = entry_of(values);
    py::object bind_list = global("bind_list");
    trace(format_text(" remove bind list %S ", bind_list.ptr()));
    trace(format_text(" remove bind dict %S ", entry.ptr()));
    try {
        bind_list.attr("remove")(entry);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        trace(format_text(" remove bind dict failed %S ", entry.ptr()));
        return;
    }
    trace(format_text(" remove after bind list %S", bind_list.ptr()));
}

uint32_t send_record(uint32_t mode, const pa_bind_rec_t &rec)
{
    pa_bind_result_t result{};
    return pa_client_bind(g.handle, mode, 1, &rec, &result);
}

py::object delf_pa_client_bind(py::object l4protocol, py::object l3protocol, py::object local_port,
                               py::object remote_port, py::object vrf_id, py::object flow, py::object replay)
{
    if (flow.is_none()) {
        trace(py::str("delf bind flow is NONE"));
        return py::none();
    }
    pa_bind_rec_t rec =
        bind_record(PA_BIND_OP_BIND, Flow{l4protocol, l3protocol, local_port, remote_port, vrf_id, flow});
    trace(format_text("delf bind %S %S", flow.ptr(), replay.ptr()));
    uint32_t code = send_record(PA_BIND_MODE_RECORDS, rec);
    if (!g.is_ok(code)) {
        trace(format_text("delf bind failed  %S", py::handle(g.talvo_error)(code).ptr()));
        raise_talvo(code);
    }
    if (replay.is_none())
        append_to_list(py::make_tuple(l4protocol, l3protocol, local_port, remote_port, vrf_id, flow));
    return py::int_(code);
}

py::object delf_pa_client_unbind(py::object l4protocol, py::object l3protocol, py::object local_port,
                                 py::object remote_port, py::object vrf_id, py::object flow)
{
    if (flow.is_none()) {
        trace(py::str("delf unbind flow is NONE"));
        return py::none();
    }
    pa_bind_rec_t rec =
        bind_record(PA_BIND_OP_UNBIND, Flow{l4protocol, l3protocol, local_port, remote_port, vrf_id, flow});
    trace(format_text("delf unbind flow %S port  %S", flow.ptr(), local_port.ptr()));
    uint32_t code = send_record(PA_BIND_MODE_RECORDS, rec);
    if (!g.is_ok(code))
        raise_talvo(code);
    remove_from_list(py::make_tuple(l4protocol, l3protocol, local_port, remote_port, vrf_id, flow));
    return py::int_(code);
}

void replay_bind_list()
{
    py::object bind_list = global("bind_list");
    trace(format_text(" replay %S ", bind_list.ptr()));
    for (py::handle item : bind_list) {
        py::object entry = py::reinterpret_borrow<py::object>(item);
        trace(format_text(" replay %S ", py::object(entry[py::str("l4proto")]).ptr()));
        delf_pa_client_bind(entry[py::str(kKeys[0])], entry[py::str(kKeys[1])], entry[py::str(kKeys[2])],
                            entry[py::str(kKeys[3])], entry[py::str(kKeys[4])], entry[py::str(kKeys[5])],
                            py::bool_(true));
        trace(format_text(" replay %S done ", entry.ptr()));
    }
}

// Runs a callback's body. An event manager may call the library's callbacks one after another
// in one dispatch step, and an earlier callback (of any library) may have left an exception
// pending: it is put aside while the body runs, so no Python code runs with it pending, and it
// is pending again afterwards, unchanged, for the code that dispatches. An exception of the
// body's own is written as unraisable under the callback's name, while nothing else is pending.
template <class Body> void run_callback(const char *callback, Body &&body) noexcept
{
    orbin::call_from_platform(callback, std::forward<Body>(body), orbin::write_unraisable);
}

void delf_connect_cb(pa_client_hdl_t handle, uint32_t status)
{
    run_callback("delf_connect_cb", [&] {
        trace(format_text("delf_connect_cb %u", status));
        if (status == PA_CONN_CLOSED) {
            g.handle = nullptr;
            trace(py::str("delf_connect_cb : connection closed"));
        } else if (status == PA_CONN_OPEN) {
            trace(py::str("delf_connect_cb : connection open"));
            g.handle = handle;
            replay_bind_list();
            pa_bind_rec_t unset{};
            uint32_t code = send_record(PA_BIND_MODE_REPLAY_DONE, unset);
            if (!g.is_ok(code))
                raise_talvo(code);
        }
    });
}

void delf_pa_error_cb(pa_client_hdl_t, int error)
{
    run_callback("delf_pa_error_cb", [&] { trace(format_text("delf pa error %d", error)); });
}

py::object delf_pa_client_open(py::object client_id, py::object flags, py::object evm)
{
    if (!evm.is_none() && !py::isinstance(evm, py::handle(g.event_manager))) {
        PyErr_Format(PyExc_TypeError, "delf_pa_client_open() argument 'evm' must be EventManager or None, not %.200s",
                     Py_TYPE(evm.ptr())->tp_name);
        throw py::error_already_set();
    }
    uintptr_t native = evm.is_none() ? 0 : evm.attr("_native_handle").cast<uintptr_t>();
    if (!native)
        return py::none();
    uint32_t id = orbin::to_unsigned<uint32_t>(client_id);
    uint32_t open_flags = orbin::to_unsigned<uint32_t>(flags);
    uint32_t event = 0; // not used afterwards
    uint32_t code = pa_client_open(id, open_flags, reinterpret_cast<evm_t *>(native), delf_connect_cb, delf_pa_error_cb,
                                   &g.handle, &event);
    if (g.is_ok(code) || code == kOpenInProgress)
        return py::int_(code);
    raise_talvo(code);
}

} // namespace

PYBIND11_MODULE(_delf, m)
{
    m.doc() = "Binds application flows with the platform's port-arbitration service and binds them again "
              "after every reconnection.";

    // Everything the module needs must be there at import.
    py::module_::import("logging");
    py::module_ kerrno = py::module_::import("mervo.kerrno");
    g.is_ok = orbin::import_is_ok();
    g.talvo_error = py::object(kerrno.attr("TalvoError")).release().ptr();
    py::module_ event_manager = py::module_::import("mervo.event_manager");
    g.event_manager = py::object(event_manager.attr("EventManager")).release().ptr();
    event_manager.attr("SigEvent");
    py::module_ wirelet = py::module_::import("mervo.wirelet");
    wirelet.attr("Channel");
    wirelet.attr("Connection");
    py::module_ tabul = py::module_::import("mervo.tabul");
    tabul.attr("ClientHandle");
    tabul.attr("MDB");
    tabul.attr("NotificationRegistration");
    py::module_ logger = py::module_::import("mervo.orbin._cmn.logger");
    m.attr("_log") = logger.attr("get_logger")("orbin.delf");
    logger.attr("propagate") = false;
    g.dict = py::object(m.attr("__dict__")).release().ptr();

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

    m.def("delf_pa_client_open", &delf_pa_client_open, py::arg("client_id"), py::arg("flags"), py::arg("evm"),
          "Opens the client connection with the port-arbitration service through the event manager evm. Returns "
          "the library's code; None when evm is None or has no native handle; raises TalvoError on failure.");
    m.def("delf_pa_client_bind", &delf_pa_client_bind, py::arg("l4protocol"), py::arg("l3protocol"),
          py::arg("local_port"), py::arg("remote_port"), py::arg("vrf_id"), py::arg("flow"),
          py::arg("replay") = py::none(),
          "Binds one flow. Returns the library's code (None when flow is None); raises TalvoError on failure. "
          "A bind with replay None is recorded in bind_list.");
    m.def("delf_pa_client_unbind", &delf_pa_client_unbind, py::arg("l4protocol"), py::arg("l3protocol"),
          py::arg("local_port"), py::arg("remote_port"), py::arg("vrf_id"), py::arg("flow"),
          "Unbinds one flow and removes it from bind_list. Returns the library's code (None when flow is None); "
          "raises TalvoError on failure.");
    m.def("append_to_list", &append_to_list, py::arg("values"),
          "Appends the entry made of the six values (in bind_list's key order) to bind_list.");
    m.def("remove_from_list", &remove_from_list, py::arg("values"),
          "Removes the first bind_list entry equal to the one made of the values; only traces when there is none.");
    m.def("replay_bind_list", &replay_bind_list, "Binds every bind_list entry again, in list order.");
}
