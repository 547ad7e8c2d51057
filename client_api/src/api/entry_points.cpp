#include "entry_points.h"

#include "earlier_error.h"
#include "module_state.h"
#include "orbin_client.h"
#include "py_call.h"

namespace orbin_api
{

namespace
{

// Finds the client of ctx and hands it to deliver. A client that is gone (collected, or its
// contexts cleaned up) gets nothing. An error stays pending for the code that drives the event
// manager, with a traceback entry naming the entry point; one that an earlier event of the same
// dispatch step left is kept with it (earlier_error.h).
template <class Deliver> void enter(void *ctx, const char *entry_point, int line, Deliver &&deliver) noexcept
{
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        EarlierError earlier(entry_point);
        run_guarded([&] {
            // Released before an error of the delivery is set again: nothing runs with it pending.
            py::object client = steal_or_throw(PyObject_GetAttr(static_cast<PyObject *>(ctx), state().name_obj.ptr()));
            if (PyObject_TypeCheck(client.ptr(), OrbinClientType))
                deliver(reinterpret_cast<OrbinClientObject *>(client.ptr()));
        });
        if (PyErr_Occurred())
            _PyTraceback_Add(entry_point, "entry_points.cpp", line); // made to be called with the error pending
    }
    PyGILState_Release(gil);
}

void notif_cb(const orbin_notif_t *notif, void *ctx)
{
    enter(ctx, "notif_cb", __LINE__, [notif](OrbinClientObject *client) { client_notif(client, *notif); });
}

void resp_cb(const orbin_resp_t *resp, void *ctx)
{
    enter(ctx, "resp_cb", __LINE__, [resp](OrbinClientObject *client) { client_resp(client, *resp); });
}

} // namespace

orbin_init_params_t library_init_params(evm_t *evm, PyObject *ctx)
{
    orbin_init_params_t params{};
    params.evm = evm;
    params.notif_cb = notif_cb;
    params.notif_ctx = ctx;
    params.resp_cb = resp_cb;
    params.resp_ctx = ctx;
    return params;
}

} // namespace orbin_api
