// TvclClient: the broker connection of _tvcl, and what it does for each broker callback.
// A native type written against the C API, so that its finalizer runs while the client can
// still be reached through weak references.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "tv_client.h"

namespace tvcl
{

namespace py = pybind11;

struct TvclClientObject {
    PyObject ob_base;
    uint32_t client_id;           // broker client id, always 3
    PyObject *evm;                // EventManager or None; object fields are never null (None until set)
    tv_client_conn_h_td conn_hdl; // set by a successful init()
    PyObject *resync_cb;          // _resync_cb: stored for the caller, never called
    PyObject *resync_end_cb;      // _resync_end_cb: likewise
    PyObject *logger;             // stored only
    PyObject *weakreflist;
};

PyTypeObject *create_client_type();
// The client behind a value of ctx_client(); nullptr for None.
TvclClientObject *as_client(const py::object &client);

// Fills entries index to index + 3 with the four sockets of a host-order port:
// (UDP, IPv4), (UDP, IPv6), (TCP, IPv4), (TCP, IPv6), each in the default VRF.
void fill_msg_from_request(tv_client_sock_reg_type *entries, uint16_t port, size_t index);

// The client's part of each broker callback.
void client_open(TvclClientObject *client); // registers every recorded port again
void client_claim_resp(TvclClientObject *client, uint64_t flags);
void client_sock_add(TvclClientObject *client);
void client_sock_del(TvclClientObject *client, const tv_client_sock_info_type &sock);
void client_reg_resp(TvclClientObject *client);
void client_unreg_resp(TvclClientObject *client);

} // namespace tvcl
