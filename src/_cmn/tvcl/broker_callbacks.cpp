/*
 * Turns the broker's notices into table changes, delf calls and calls on the client. Callbacks run
 * inside run_callback and check the broker's pointers before reading through them; those that
 * handle sockets or registrations then go through the entries in order. An exception leaves the
 * remaining entries and steps of that callback undone, while work already done stays. Registration
 * records keep ports in network order, whereas lookups in the application table, delf calls and
 * syslog take them in host order.
 */
#include "broker_callbacks.h"

#include <arpa/inet.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "bookkeeping.h"
#include "module_global.h"
#include "py_bridge.h"
#include "tvcl_client.h"
#include "tvcl_state.h"

namespace tvcl
{

namespace
{

// A socket record's fields, copied out of the packed record.
struct Sock {
    // Plain copies are needed because a packed field may be unaligned and cannot be bound to the
    // references that pybind11's call arguments are taken by.
    uint32_t vrf_id;
    uint8_t protocol;
    uint8_t addr_family;
    uint16_t local_port;  // network order
    uint16_t remote_port; // network order

    explicit Sock(const tv_client_sock_info_type &s)
        : vrf_id(s.vrf_id), protocol(s.protocol), addr_family(s.addr_family), local_port(s.local_port),
          remote_port(s.remote_port)
    {
    }

    // How a socket record is logged: its five fields with their raw values.
    py::dict as_dict() const
    {
        // Ports are not swapped here: on a little-endian machine port 8080 (0x1F90) is logged as
        // 36895 (0x901F).
        py::dict d;
        d["vrf_id"] = vrf_id;
        d["protocol"] = protocol;
        d["addr_family"] = addr_family;
        d["local_port"] = local_port;
        d["remote_port"] = remote_port;
        return d;
    }
};

// A registration entry's fields as a registration record's values: l4proto, l3proto, port, vrfid.
RegValues reg_values(const tv_client_sock_reg_type &e)
{
    // The order of the braces carries the meaning: protocol becomes l4proto and addr_family
    // l3proto. The port stays in network order, as the index and list expect.
    return {e.protocol, e.addr_family, e.port, e.vrf_id};
}

// Runs a callback's body (orbin::native_callback: under the interpreter lock, with an exception
// already pending put aside); an exception it raises is written as unraisable and cleared, so
// that nothing stays pending for whoever dispatches next.
template <typename F> void run_callback(const char *where, F &&body)
{
    orbin::native_callback(
        where,
        [&] {
            // Opened inside the body, so the scope begins and ends while the interpreter lock is
            // held.
            TraceScope scope;
            body();
        },
        orbin::write_unraisable);
}

// remove_from_port_reg_list for one entry of a reply, through the index, with its texts.
void remove_registration(RegIndex &index, const RegValues &v)
{
    py::list &regs = state().port_reg_list;
    td([&] { return format_text(" remove port reg  list %S ", regs.ptr()); });
    // The dict serves the trace texts only; the removal itself compares the plain values in v.
    auto record = [&] {
        return py::dict(state().zip(state().reg_keys, py::make_tuple(v.l4proto, v.l3proto, v.port, v.vrfid)));
    };
    td([&] { return format_text(" remove reg dict %S ", record().ptr()); });
    // False means no equal record was found. That is traced and not raised, so the caller goes on
    // with its remaining entries.
    if (!index.remove(v)) {
        td([&] { return format_text(" remove reg dict failed %S ", record().ptr()); });
        return;
    }
    td([&] { return format_text(" remove after reg list %S", regs.ptr()); });
}

void require(bool readable, const char *what)
{
    // The exception ends the callback's body before the bad pointer is read, and run_callback
    // reports it; nothing travels back into the broker library.
    if (!readable)
        orbin::raise(PyExc_RuntimeError, "the broker passed %s that cannot be read", what);
}

py::object delf(const char *name)
{
    // The attribute is looked up at each call, so a function replaced on the Python side takes
    // effect at the next notice.
    return state().delf.attr(name);
}

void open_cb(tv_client_conn_h_td)
{
    run_callback("_tvcl.open_cb", [] {
        py::object client = ctx_client();
        td([&] {
            return format_text("TVCL open_cb %S %S  ", client.ptr(),
                               orbin::module_global(state().globals, state().ctx_name).ptr());
        });
        // When as_client gives null the notice is traced and nothing more happens; the other
        // callbacks test it the same way.
        if (TvclClientObject *c = as_client(client))
            client_open(c);
    });
}

void claim_resp_cb(tv_client_conn_h_td, tv_client_claim_resp_info_type *info, tv_client_claim_resp_ack_info_type *)
{
    run_callback("_tvcl.claim_resp_cb", [info] {
        // An empty response may carry null arrays, since the loop then reads neither. With a count
        // above zero both are needed.
        require(info && (!info->count || (info->socks && info->results)), "a claim response");
        uint32_t count = info->count;
        uint64_t flags = info->flags;
        td([&] {
            // uint64_t is unsigned long on some platforms, so the cast makes the argument match
            // %llu.
            return format_text("TVCL claim_resp_cb %u  resync %llu", count, static_cast<unsigned long long>(flags));
        });
        for (uint32_t i = 0; i < count; ++i) {
            Sock s(info->socks[i]);
            td([&] { return format_text("TVCL claim_resp_cb %u  %S %u", count, s.as_dict().ptr(), info->results[i]); });
            // The application table is keyed in host order: on a little-endian machine a raw 36895
            // becomes 8080 here, and looking up the raw value would miss the port.
            py::int_ local_port(ntohs(s.local_port));
            // A socket whose port no application records, or records with flow None, gets no bind
            // call.
            if (get_flow_from_port(local_port).is_none())
                continue;
            delf("delf_pa_client_bind")(s.protocol, s.addr_family, local_port, ntohs(s.remote_port), s.vrf_id,
                                        get_flow_from_port(local_port));
        }
        py::object client = ctx_client(); // held until the callback returns
        // Runs after the loop, so the bind calls for the whole response have been made before the
        // client sees the flags. An exception in the loop skips this call.
        if (TvclClientObject *c = as_client(client))
            client_claim_resp(c, flags);
    });
}

void sock_add_cb(tv_client_conn_h_td, tv_client_sock_add_info_type *info, tv_client_sock_add_resp_info_type *resp)
{
    run_callback("_tvcl.sock_add_cb", [info, resp] {
        py::object client = ctx_client();
        // Only the results array is checked, because the sockets themselves are not read here.
        require(info && resp && (!info->count || resp->results), "a socket-add notice");
        td("TVCL sock_add_cb  ");
        // The answers are written before the client is called, so they stand even if
        // client_sock_add raises.
        for (uint32_t i = 0; i < info->count; ++i)
            resp->results[i] = 0; // every added socket is accepted
        if (TvclClientObject *c = as_client(client))
            client_sock_add(c);
    });
}

void sock_del_cb(tv_client_conn_h_td, tv_client_del_sock_info_type *info, tv_client_del_sock_resp_info_type *)
{
    run_callback("_tvcl.sock_del_cb", [info] {
        py::object client = ctx_client();
        require(info && (!info->count || info->socks), "a socket-delete notice");
        uint32_t count = info->count;
        td("TVCL sock del cb ");
        for (uint32_t i = 0; i < count; ++i) {
            Sock s(info->socks[i]);
            td([&] { return format_text("TVCL del_cb %u  %S ", count, s.as_dict().ptr()); });
            py::int_ local_port(ntohs(s.local_port));
            // Unlike the bind in claim_resp_cb, this call is made for a port without a recorded
            // flow too, with None as the flow.
            delf("delf_pa_client_unbind")(s.protocol, s.addr_family, local_port, ntohs(s.remote_port), s.vrf_id,
                                          get_flow_from_port(local_port));
            // The client gets the broker's own record, with ports still in network order, once per
            // socket and after the unbind call for it.
            if (TvclClientObject *c = as_client(client))
                client_sock_del(c, info->socks[i]);
        }
    });
}

void reg_reply_cb(tv_client_conn_h_td, tv_client_reg_reply_info_type *info)
{
    run_callback("_tvcl.reg_reply_cb", [info] {
        require(info && (!info->count || info->entries), "a registration reply");
        uint32_t count = info->count;
        td([&] { return format_text("TVCL reg_reply_cb %u  ", count); });
        RegIndex &index = state().reg_index;
        // Python code may have changed port_reg_list since the last callback, so the index is
        // brought in step before the loop edits through it.
        index.sync();
        index.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const tv_client_reg_reply_entry_type &entry = info->entries[i];
            uint32_t code = entry.rc;
            // The swapped port is for the texts and syslog only; reg_values reads the
            // network-order port from the entry again.
            unsigned port = ntohs(entry.sock.port);
            td([&] { return format_text("TVCL reg_reply_cb %u %u", code, port); });
            if (is_ok(code)) {
                index.append(reg_values(entry.sock));
                td([] { return format_text(" append port reg list %S", state().port_reg_list.ptr()); });
            } else {
                // A refused registration leaves the list as it is and the loop goes on, so one
                // reply can confirm some ports and report others.
                py::str error(state().errors.talvo_error(code));
                state().syslog.attr("port_registration_failed")(port, error);
                te(format_text("TVCL reg_reply cb error for port %uerror %S ", port, error.ptr()));
            }
        }
        py::object client = ctx_client(); // held until the callback returns
        if (TvclClientObject *c = as_client(client))
            client_reg_resp(c);
    });
}

void unreg_reply_cb(tv_client_conn_h_td, tv_client_unreg_reply_info_type *info)
{
    run_callback("_tvcl.unreg_reply_cb", [info] {
        py::object client = ctx_client();
        require(info && (!info->count || info->entries), "an unregistration reply");
        uint32_t count = info->count;
        td([&] { return format_text("TVCL unreg_reply_cb %u  ", count); });
        RegIndex &index = state().reg_index;
        index.sync();
        for (uint32_t i = 0; i < count; ++i) {
            const tv_client_sock_reg_type &entry = info->entries[i];
            uint16_t port = entry.port;
            td([&] { return format_text("TVCL unreg_reply_cb %u", unsigned(ntohs(port))); });
            // The record must go before has_port is asked, or the port would still count as
            // registered. With 8080 registered for TCP and UDP, the first reply entry leaves the
            // UDP record and the applications keep the port; the second leaves none, and the port
            // is removed from every application.
            remove_registration(index, reg_values(entry));
            if (!index.has_port(port))
                remove_port_from_app_port_list(py::int_(ntohs(port)));
        }
        // Called once for the whole reply, after both tables have been updated for its entries.
        if (TvclClientObject *c = as_client(client))
            client_unreg_resp(c);
    });
}

void error_cb(tv_client_conn_h_td, tv_client_error_info_type *info)
{
    run_callback("_tvcl.error_cb", [info] {
        require(info != nullptr, "an error notice");
        uint32_t code = info->rc;
        // The error is only logged: neither the tables nor the client are touched.
        te(format_text("TVCL error_cb  flow  %u, rc %u %S ", unsigned(info->flow), code,
                       state().errors.talvo_error(code).ptr()));
    });
}

} // namespace

tv_client_init_params_type broker_params(uint32_t client_id, evm_t *evm)
{
    // The empty braces zero the whole struct, so a member not set below is zero or null and not an
    // indeterminate value.
    tv_client_init_params_type params{};
    params.client_id = client_id;
    params.evm = evm;
    // The callbacks are plain functions that carry no client of their own, which is why they look
    // it up through ctx_client() when they run.
    params.open_cb = open_cb;
    params.sock_add_cb = sock_add_cb;
    params.claim_resp_cb = claim_resp_cb;
    params.sock_del_cb = sock_del_cb;
    params.reg_reply_cb = reg_reply_cb;
    params.unreg_reply_cb = unreg_reply_cb;
    params.error_cb = error_cb;
    return params;
}

} // namespace tvcl
