// mervo.sim.ipc: test controls of the stand-in IPC library and service directory, acting on
// the client side of this process (the side a product module in this interpreter uses).
//
//   fail_next(call, code, times=1)   the next `times` calls of `call` end with `code`; call is
//                                    one of CALLS: "init", "connect", "connect_status", "send",
//                                    "send_status", "disconnect", "zarq_init",
//                                    "zarq_init_status", "zarq_lookup" (times=0 cancels)
//   set_mtu(mtu) / get_mtu()         MTU of every connection (DEFAULT_MTU at load)
//   connections()                    handles of the client connections, oldest first
//   drop_connection(handle, status=PEER_CLOSED)
//                                    closes one as if the peer had vanished: unsent messages
//                                    report CLOSED, then the closed event reports status
//   stats()                          dict of counters (small_sends, vector_sends,
//                                    send_statuses, messages_received, disconnect_calls,
//                                    alloc_requests, release_requests, unhandled_events,
//                                    unsent_bytes, buffers_live)
//   reset()                          zero the counters, cancel failures, default MTU
//   register_service(name, socket_path, ha_role=HAROLE_ACTIVE) / unregister_service(name)
//   platform_dir()                   where services are registered ($ORBIN_PLATFORM_DIR)
//
// Constants: DEFAULT_MTU, the IPC codes AGAIN, NO_CONN, CONN_REFUSED, PEER_CLOSED, CLOSED,
// INVALID, the directory code ZARQ_UNAVAILABLE, and HAROLE_NONE / _ACTIVE / _STANDBY.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>
#include <vector>

#include "ipc_sim.h"
#include "zarq.h"

namespace py = pybind11;

namespace
{

const std::map<std::string, ipc_sim_call_t> kCalls = {
    {"init", IPC_SIM_INIT},
    {"connect", IPC_SIM_CONNECT},
    {"connect_status", IPC_SIM_CONNECT_STATUS},
    {"send", IPC_SIM_SEND},
    {"send_status", IPC_SIM_SEND_STATUS},
    {"disconnect", IPC_SIM_DISCONNECT},
    {"zarq_init", IPC_SIM_ZARQ_INIT},
    {"zarq_init_status", IPC_SIM_ZARQ_INIT_STATUS},
    {"zarq_lookup", IPC_SIM_ZARQ_LOOKUP},
};

void check(uint32_t rc, const char *what)
{
    if (rc)
        throw py::value_error(std::string(what) + " failed with code " + std::to_string(rc));
}

} // namespace

PYBIND11_MODULE(ipc, m)
{
    m.doc() = "Test controls of the stand-in IPC library and service directory.";

    std::vector<std::string> calls;
    for (const auto &entry : kCalls)
        calls.push_back(entry.first);
    m.attr("CALLS") = py::tuple(py::cast(calls));

    m.def(
        "fail_next",
        [](const std::string &call, uint32_t code, uint32_t times) {
            auto it = kCalls.find(call);
            if (it == kCalls.end())
                throw py::value_error("unknown call: " + call);
            ipc_sim_fail_next(it->second, code, times);
        },
        py::arg("call"), py::arg("code"), py::arg("times") = 1);
    m.def(
        "set_mtu",
        [](uint32_t mtu) {
            if (mtu == 0)
                throw py::value_error("mtu must be at least 1");
            ipc_sim_set_mtu(mtu);
        },
        py::arg("mtu"));
    m.def("get_mtu", &ipc_sim_get_mtu);
    m.def("set_send_queue_limit", &ipc_sim_set_send_queue_limit, py::arg("limit"),
          "Send queue limit of every connection in bytes (each message counted with 256 more).");
    m.def("set_drain_timeout", &ipc_sim_set_drain_timeout, py::arg("ms"),
          "How long a graceful disconnect may go without writing before it ends as an abort.");
    m.def("connections", [] {
        std::vector<ipc_conn_hdl_t> out(ipc_sim_connections(nullptr, 0));
        out.resize(ipc_sim_connections(out.data(), out.size()));
        return out;
    });
    m.def(
        "drop_connection",
        [](ipc_conn_hdl_t handle, uint32_t status) {
            check(ipc_sim_drop_connection(handle, status), "drop_connection");
        },
        py::arg("handle"), py::arg("status") = IPC_ERR_PEER_CLOSED);
    m.def("stats", [] {
        ipc_sim_stats_t s;
        ipc_sim_get_stats(&s);
        py::dict d;
        d["small_sends"] = s.small_sends;
        d["vector_sends"] = s.vector_sends;
        d["send_statuses"] = s.send_statuses;
        d["messages_received"] = s.messages_received;
        d["disconnect_calls"] = s.disconnect_calls;
        d["alloc_requests"] = s.alloc_requests;
        d["release_requests"] = s.release_requests;
        d["unhandled_events"] = s.unhandled_events;
        d["unsent_bytes"] = s.unsent_bytes;
        d["buffers_live"] = s.buffers_live;
        return d;
    });
    m.def("reset", &ipc_sim_reset);
    m.def(
        "register_service",
        [](const std::string &name, const std::string &socket_path, uint32_t ha_role) {
            check(zarq_register_ipc_service(name.c_str(), socket_path.c_str(), ha_role), "register_service");
        },
        py::arg("name"), py::arg("socket_path"), py::arg("ha_role") = uint32_t(HAROLE_ACTIVE));
    m.def(
        "unregister_service",
        [](const std::string &name) { check(zarq_unregister_ipc_service(name.c_str()), "unregister_service"); },
        py::arg("name"));
    m.def("platform_dir", [] { return std::string(zarq_platform_dir()); });

    m.attr("DEFAULT_MTU") = IPC_DEFAULT_MTU;
    m.attr("AGAIN") = IPC_ERR_AGAIN;
    m.attr("NO_CONN") = IPC_ERR_NO_CONN;
    m.attr("CONN_REFUSED") = IPC_ERR_CONN_REFUSED;
    m.attr("PEER_CLOSED") = IPC_ERR_PEER_CLOSED;
    m.attr("CLOSED") = IPC_ERR_CLOSED;
    m.attr("INVALID") = IPC_ERR_INVALID;
    m.attr("ZARQ_UNAVAILABLE") = ZARQ_ERR_UNAVAILABLE;
    m.attr("HAROLE_NONE") = uint32_t(HAROLE_NONE);
    m.attr("HAROLE_ACTIVE") = uint32_t(HAROLE_ACTIVE);
    m.attr("HAROLE_STANDBY") = uint32_t(HAROLE_STANDBY);
}
