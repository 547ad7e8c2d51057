// mervo.sim.travin: test control of the socket-broker stand-in.
//
// Ports are host order here; the records the broker exchanges carry them in network order. A
// claim names only sockets the client registered, as a real broker's does.
// Sockets are given as (vrf_id, protocol, addr_family, local_port, remote_port) sequences or as
// dicts with those keys (remote_port may be left out).
#include <arpa/inet.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tv_client_sim.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace
{

// Indexed by tv_sim_kind, so the order must follow the enum. The array's size comes from
// TV_SIM_KINDS: a kind added to the enum without a name here would still compile and leave a null
// pointer at its place.
constexpr std::array<const char *, TV_SIM_KINDS> kKindNames = {
    "init", "reg_sock_own", "unreg_sock_own", "confirm_sock_del", "notify_resync_complete", "sock_add_answer"};

// Inverse of kKindNames by linear search. The match is exact and case-sensitive, and an unknown
// name becomes a Python ValueError, so a misspelt call in a test fails at once.
tv_sim_kind kind_named(const std::string &name)
{
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (name == kKindNames[i])
            return tv_sim_kind(i);
    throw py::value_error("unknown broker call '" + name + "'");
}

// The claim's first socket that the broker does not own, told in the words of the call.
[[noreturn]] void refuse_unregistered(const std::vector<tv_client_sock_info_type> &socks)
{
    // tv_sim_claim reports only that some socket is not owned, so each one is asked about again to
    // find the first that fails.
    for (const auto &s : socks) {
        if (tv_sim_registered(&s))
            continue;
        uint16_t port = ntohs(s.local_port);
        std::string text = "claim: the broker owns no socket (vrf_id " + std::to_string(s.vrf_id) + ", protocol " +
                           std::to_string(s.protocol) + ", addr_family " + std::to_string(s.addr_family) +
                           ", local_port " + std::to_string(port) + ") for the client: it was not registered";
        tv_client_sock_info_type swapped = s;
        // A caller that passes a port still in network order is the likely mix-up, so the swapped
        // port is tried too. For example 36895 (0x901f) is refused, but its swap 8080 (0x1f90) may
        // be registered, and the message then names 8080.
        swapped.local_port = uint16_t(s.local_port >> 8 | s.local_port << 8); // the port in the other order
        if (tv_sim_registered(&swapped))
            text += "; port " + std::to_string(ntohs(swapped.local_port)) +
                    " is: local_port is in host order, while port_reg_list holds ports in network order";
        throw py::value_error(text + " (unregistered=True claims it anyway)");
    }
    // Reached when every socket passes the second look, which can happen if a registration came in
    // after the claim was refused. It also keeps the promise of [[noreturn]].
    throw py::value_error("claim: a socket is not registered");
}

// Turns a trigger's code into a Python exception; 0 passes silently. The claim binding must handle
// TV_SIM_ERR_NOT_REGISTERED before calling this, or it would be reported as a queueing failure.
void check(uint32_t rc)
{
    if (rc == TV_CLIENT_ERR_BAD_HANDLE)
        throw std::runtime_error("no open broker connection: tv_client_init has not succeeded since the last reset");
    if (rc != 0)
        throw std::runtime_error("the broker stand-in could not queue the delivery");
}

// Copies the value out because the records are packed: is_local, for instance, is a 32-bit field
// at offset 6, where a direct load through a uint32_t pointer would be misaligned. The caller must
// make sure that sizeof(T) bytes are there.
template <typename T> T read_at(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

tv_client_sock_info_type to_sock(py::handle obj)
{
    // Zero-filled, so both address fields reach the client as all zeros; sockets given from Python
    // carry no addresses.
    tv_client_sock_info_type s{};
    uint32_t vrf;
    uint8_t proto, family;
    uint16_t lport, rport = 0;
    // Dicts are told apart first, since anything else is read as a sequence of exactly five items.
    // The casts to the fields' own widths refuse a number that does not fit, such as port 70000,
    // instead of cutting it.
    if (py::isinstance<py::dict>(obj)) {
        auto d = py::reinterpret_borrow<py::dict>(obj);
        vrf = d["vrf_id"].cast<uint32_t>();
        proto = d["protocol"].cast<uint8_t>();
        family = d["addr_family"].cast<uint8_t>();
        lport = d["local_port"].cast<uint16_t>();
        if (d.contains("remote_port"))
            rport = d["remote_port"].cast<uint16_t>();
    } else {
        auto t = py::cast<std::vector<py::object>>(obj);
        if (t.size() != 5)
            throw py::value_error("a socket is (vrf_id, protocol, addr_family, local_port, remote_port)");
        vrf = t[0].cast<uint32_t>();
        proto = t[1].cast<uint8_t>();
        family = t[2].cast<uint8_t>();
        lport = t[3].cast<uint16_t>();
        rport = t[4].cast<uint16_t>();
    }
    s.vrf_id = vrf;
    s.protocol = proto;
    s.addr_family = family;
    s.local_port = htons(lport);
    s.remote_port = htons(rport);
    return s;
}

std::vector<tv_client_sock_info_type> to_socks(py::iterable sockets)
{
    std::vector<tv_client_sock_info_type> socks;
    for (py::handle s : sockets)
        socks.push_back(to_sock(s));
    return socks;
}

// Reads one 28-byte registration by fixed offsets: VRF id at 0, protocol at 4, family at 5,
// is_local at 6, port at 10. The static_asserts in tv_client.cpp pin the last two, so a layout
// change must be made in both places.
py::dict decode_reg(const uint8_t *p)
{
    return py::dict("vrf_id"_a = read_at<uint32_t>(p), "protocol"_a = p[4], "addr_family"_a = p[5],
                    "is_local"_a = read_at<uint32_t>(p + 6), "port"_a = ntohs(read_at<uint16_t>(p + 10)));
}

// Reads one 42-byte socket. The local port is at 6, its 16 address bytes fill 8 to 23, and the
// remote port follows at 24. The addresses are not decoded; they can be read from the raw `data`.
py::dict decode_sock(const uint8_t *p)
{
    return py::dict("vrf_id"_a = read_at<uint32_t>(p), "protocol"_a = p[4], "addr_family"_a = p[5],
                    "local_port"_a = ntohs(read_at<uint16_t>(p + 6)),
                    "remote_port"_a = ntohs(read_at<uint16_t>(p + 24)));
}

py::dict decode(const tv_sim_record &r)
{
    // py::bytes copies the buffer, so the dict stays usable after the records are cleared.
    py::dict d("call"_a = kKindNames[r.kind], "conn"_a = r.conn, "rc"_a = r.rc,
               "data"_a = py::bytes(reinterpret_cast<const char *>(r.data), r.size));
    switch (r.kind) {
    case TV_SIM_INIT:
        // An init call with NULL parameters is recorded with no data, and then neither key is
        // added to the dict.
        if (r.size == sizeof(tv_client_init_params_type)) {
            d["client_id"] = read_at<uint32_t>(r.data);
            d["evm"] = read_at<uintptr_t>(r.data + 8);
        }
        break;
    case TV_SIM_REG_SOCK_OWN:
    case TV_SIM_UNREG_SOCK_OWN:
    case TV_SIM_CONFIRM_SOCK_DEL: {
        bool reg = r.kind != TV_SIM_CONFIRM_SOCK_DEL;
        size_t stride = reg ? sizeof(tv_client_sock_reg_type) : sizeof(tv_client_sock_info_type);
        py::list entries;
        // The loop is bounded by the bytes recorded and not by r.count: a call with count 3 and a
        // NULL pointer has no data, so it yields count 3, null true and no entries.
        for (size_t off = 0; off + stride <= r.size; off += stride)
            entries.append(reg ? decode_reg(r.data + off) : decode_sock(r.data + off));
        d["count"] = r.count;
        d["null"] = bool(r.records_null);
        d["entries"] = entries;
        break;
    }
    case TV_SIM_SOCK_ADD_ANSWER: {
        py::list results;
        for (size_t off = 0; off + 4 <= r.size; off += 4)
            results.append(read_at<uint32_t>(r.data + off));
        d["count"] = r.count;
        d["results"] = results;
        break;
    }
    default:
        break;
    }
    return d;
}

// Maps None to the -1 wildcard of tv_sim_set_socket_code. Other values are cast to uint8_t, so -1
// itself can't be passed from Python.
int optional_int(py::handle v)
{
    return v.is_none() ? -1 : v.cast<uint8_t>();
}

} // namespace

PYBIND11_MODULE(travin, m)
{
    m.doc() = "Test control of the socket-broker stand-in. Deliveries run through the event manager of the "
              "connection made by the latest tv_client_init(); dispatch it to run them.";
    m.attr("ERR_BAD_HANDLE") = TV_CLIENT_ERR_BAD_HANDLE;
    m.attr("ERR_INVALID") = TV_CLIENT_ERR_INVALID;
    m.attr("FLAG_RESYNC") = TV_CLIENT_FLAG_RESYNC;

    m.def("reset", &tv_sim_reset,
          "Close every connection (queued deliveries are dropped) and forget records, codes and failures.");
    m.def(
        "fail_next", [](const std::string &call, uint32_t code) { tv_sim_fail_next(kind_named(call), code); }, "call"_a,
        "code"_a,
        "The next call named `call` (init, reg_sock_own, unreg_sock_own, confirm_sock_del, "
        "notify_resync_complete) returns `code` and does nothing else.");
    m.def(
        "set_socket_code",
        [](uint16_t port, uint32_t code, py::object protocol, py::object addr_family) {
            tv_sim_set_socket_code(port, optional_int(protocol), optional_int(addr_family), code);
        },
        "port"_a, "code"_a, "protocol"_a = py::none(), "addr_family"_a = py::none(),
        "Registration replies carry `code` for the sockets of `port` (None matches any protocol or family).");

    m.def(
        "open", [] { check(tv_sim_open()); }, "Deliver a connection open.");
    m.def(
        "claim",
        [](py::iterable sockets, uint64_t flags, py::object results, bool unregistered) {
            auto socks = to_socks(sockets);
            std::vector<uint32_t> res =
                results.is_none() ? std::vector<uint32_t>(socks.size()) : results.cast<std::vector<uint32_t>>();
            // tv_sim_claim reads as many results as there are sockets through a bare pointer, so a
            // shorter list would be read past its end.
            if (res.size() != socks.size())
                throw py::value_error("one claim result per socket");
            uint32_t rc = tv_sim_claim(socks.data(), res.data(), uint32_t(socks.size()), flags, unregistered);
            // Must come before check(), which knows nothing of this code. refuse_unregistered
            // always throws, so control does not come back here.
            if (rc == TV_SIM_ERR_NOT_REGISTERED)
                refuse_unregistered(socks);
            check(rc);
        },
        "sockets"_a, "flags"_a = 0, "results"_a = py::none(), "unregistered"_a = false,
        "Deliver a claim response for `sockets` with `flags` (FLAG_RESYNC answers a resync) and per-socket "
        "results (0 by default). Each socket must be one the client registered and the broker accepted "
        "(local_port in host order); any other raises ValueError and nothing is delivered, unless "
        "`unregistered` is true.");
    m.def(
        "delete",
        [](py::iterable sockets) {
            auto socks = to_socks(sockets);
            check(tv_sim_delete(socks.data(), uint32_t(socks.size())));
        },
        "sockets"_a, "Deliver a socket-delete notice.");
    m.def(
        "sock_add", [](uint32_t count) { check(tv_sim_sock_add(count)); }, "count"_a,
        "Deliver a socket-add notice; the client's answer is recorded as a 'sock_add_answer'.");
    m.def(
        "error",
        [](uint32_t flow, uint32_t code, const std::string &text) { check(tv_sim_error(flow, code, text.c_str())); },
        "flow"_a, "code"_a, "text"_a = "", "Deliver an error notice.");

    m.def(
        "deliver_now",
        [](py::object pending) {
            // `pending` is left set while the deliveries run, as after an earlier event of the same
            // step that failed; whatever is pending afterwards is raised here.
            if (!pending.is_none())
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(pending.ptr())), pending.ptr());
            // The callbacks run inside this call, on this thread, so an exception they leave set
            // is visible to the next line.
            size_t ran = tv_sim_deliver_now();
            // error_already_set takes over the pending exception and raises it in the caller.
            // Returning a number with an exception still set would make the interpreter raise
            // SystemError instead.
            if (PyErr_Occurred())
                throw py::error_already_set();
            return ran;
        },
        "pending"_a = py::none(),
        "Run every queued delivery at once, in one step, on this thread, with the exception `pending` (if any) "
        "set while they run; returns how many ran, or raises what is pending afterwards.");

    m.def("clear_calls", &tv_sim_clear_records,
          "Forget the records only; connections, chosen codes and pending failures stay.");
    m.def("pending", &tv_sim_pending, "Deliveries queued and not yet run.");
    m.def(
        "connection",
        []() -> py::object {
            // The handle is given as its address, the same number that the `conn` key of calls()
            // holds, so the two can be compared.
            auto c = tv_sim_connection();
            return c ? py::object(py::int_(reinterpret_cast<uintptr_t>(c))) : py::object(py::none());
        },
        "Handle of the latest connection, or None.");
    m.def(
        "calls",
        [](py::object call) {
            py::list out;
            // The name is resolved before the loop, so an unknown one raises even when there are
            // no records. -1 stands for no filter, as kinds start at 0.
            int wanted = call.is_none() ? -1 : int(kind_named(call.cast<std::string>()));
            tv_sim_record r;
            // There is no count to ask for: the loop ends at the first index for which
            // tv_sim_record_at returns -1.
            for (size_t i = 0; tv_sim_record_at(i, &r) == 0; ++i)
                if (wanted < 0 || int(r.kind) == wanted)
                    out.append(decode(r));
            return out;
        },
        "call"_a = py::none(),
        "Every record since the last reset, in order, as dicts: call, conn, rc, data (the records as bytes) "
        "and, decoded, count, null (a NULL record pointer) and entries (host-order ports) or results.");
}
