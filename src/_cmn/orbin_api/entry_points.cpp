#include "entry_points.h"

#include <frameobject.h>

#include "library_use.h"
#include "module_state.h"
#include "orbin_client.h"
#include "py_call.h"

namespace orbin_api
{

namespace
{

// Adds to the pending exception a traceback entry for function at line of this file, so that
// the traceback shows which entry point the exception came through. The entry is a frame of an
// empty code object whose first line is line: a frame that has run nothing is at its code's
// first line. Nothing may be pending while the frame is made; when it cannot be made, the
// exception goes on without the entry.
void add_traceback_entry(const char *function, int line) noexcept
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyFrameObject *frame = nullptr;
    if (PyObject *globals = PyDict_New()) {
        if (PyCodeObject *code = PyCode_NewEmpty("entry_points.cpp", function, line)) {
            frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
            Py_DECREF(code);
        }
        Py_DECREF(globals);
    }
    if (!frame)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Finds the client of ctx and hands it to deliver: null for a client that is gone (collected,
// or its contexts cleaned up), which gets nothing. An error stays pending for the code that drives the event
// manager, with a traceback entry naming the entry point; one that an earlier event of the same
// dispatch step left is kept with it (orbin::EarlierError).
template <class Deliver> void enter(void *ctx, const char *entry_point, int line, Deliver &&deliver) noexcept
{
    orbin::native_callback(
        entry_point,
        [&] {
            py::object client = steal_or_throw(PyObject_GetAttr(static_cast<PyObject *>(ctx), state().name_obj.ptr()));
            deliver(PyObject_TypeCheck(client.ptr(), OrbinClientType)
                        ? reinterpret_cast<OrbinClientObject *>(client.ptr())
                        : nullptr);
        },
        [line](const char *where) { add_traceback_entry(where, line); });
}

void notif_cb(const orbin_notif_t *notif, void *ctx)
{
    enter(ctx, "notif_cb", __LINE__, [notif](OrbinClientObject *client) {
        library_notified(*notif);
        if (client)
            client_notif(client, *notif);
    });
}

void resp_cb(const orbin_resp_t *resp, void *ctx)
{
    enter(ctx, "resp_cb", __LINE__, [resp](OrbinClientObject *client) {
        if (client)
            client_resp(client, *resp);
    });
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
