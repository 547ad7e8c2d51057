// OrbinClient, the Python client of the manager's server.
//
// A native type written against the C API, because its finalization must run in a fixed
// order: the client's callback contexts are cleaned up while the client is still reachable
// through its weak references, and only then are those references cleared.
#pragma once

#include <pybind11/pybind11.h>

#include "orbin_api_gpb.h"

namespace orbin_api
{

namespace py = pybind11;

struct OrbinClientObject {
    PyObject_HEAD
    // The six fields, never null: None until set.
    PyObject *evm;             // _evm: the EventManager, or None
    PyObject *init_status_cb;  // _init_status_cb: a _StoredCallback
    PyObject *connected_cb;    // _connected_cb
    PyObject *disconnected_cb; // _disconnected_cb
    PyObject *user_resp_cb;    // _user_resp_cb
    PyObject *logger;          // _logger
    PyObject *weakrefs;
};

extern PyTypeObject *OrbinClientType; // set once the module has added the type

// Readies the type and adds it to the module as OrbinClient.
void add_orbin_client_type(py::module_ &m);

// Adds _unpickle_OrbinClient(cls, checksum, state), the function that OrbinClient.__reduce__
// names, as a plain function of the module so that pickle finds it by name.
void add_unpickle_function(py::module_ &m);

// _notif_cb / _resp_cb: called by the library's entry points with the interpreter lock held.
void client_notif(OrbinClientObject *client, const orbin_notif_t &notif);
void client_resp(OrbinClientObject *client, const orbin_resp_t &resp);

} // namespace orbin_api
