// What the client library goes on using after the call that gave it, kept alive exactly as long
// as the library may use it, so that re-initialising replaces instead of accumulating:
// - the callback context of the last init(): the library copies its parameters and calls back
//   with that context alone, so the one it held before is let go (and leaves the registry
//   _ClientCallbackCtx._instances) when init() gives it a new one;
// - the event manager of the last init(): connect() of any client opens its connection there;
// - the event managers of connections that may still exist: one is let go once every connection
//   that connect() started has ended (a DISCONNECT notification, or a CONNECT that failed).
// Everything else goes with the clients that hold it: an event manager is released with the
// last client (or connection) that used it.
#pragma once

#include <pybind11/pybind11.h>

#include "orbin_async_api.h"

namespace orbin_api
{

namespace py = pybind11;

// init() gave the library ctx and evm (whatever the outcome: the library keeps the parameters).
void library_took(py::object ctx, py::handle evm);

// The context the library holds, or null before any init().
PyObject *library_context();

// connect() was accepted: a connection on the last init()'s event manager may exist from now on.
void library_connecting();

// A notification the library delivered (to whatever context): it may end a connection.
void library_notified(const orbin_notif_t &notif);

// A client is being finalized: the context the library holds for it leaves the registry (the
// library's reference keeps it alive for a late callback).
void library_client_gone(PyObject *client);

} // namespace orbin_api
