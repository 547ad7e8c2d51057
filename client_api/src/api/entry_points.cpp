#include "entry_points.h"

#include "module_state.h"
#include "orbin_client.h"
#include "py_call.h"

namespace orbin_api
{

namespace
{

// An exception that was already pending when the library called in: the library can deliver
// several events from one dispatch step, and an earlier one may have left its error. It is put
// aside while this event is delivered, then set again, or made the context of this event's own
// error, so that neither is lost.
class EarlierError
{
  public:
    EarlierError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~EarlierError()
    {
        if (!type_)
            return;
        if (!PyErr_Occurred()) {
            PyErr_Restore(type_, value_, traceback_);
            return;
        }
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_)
            PyException_SetTraceback(value_, traceback_);
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyException_SetContext(value, value_); // takes the reference to value_
        Py_DECREF(type_);
        Py_XDECREF(traceback_);
        PyErr_Restore(type, value, traceback);
    }
    EarlierError(const EarlierError &) = delete;
    EarlierError &operator=(const EarlierError &) = delete;

  private:
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// Finds the client of ctx and hands it to deliver. A client that is gone (collected, or its
// contexts cleaned up) gets nothing. An error stays pending for the code that drives the event
// manager, with a traceback entry naming the entry point.
template <class Deliver> void enter(void *ctx, const char *entry_point, int line, Deliver &&deliver) noexcept
{
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        EarlierError earlier;
        PyObject *client = ctx ? PyObject_GetAttr(static_cast<PyObject *>(ctx), state().name_obj.ptr()) : nullptr;
        if (client && PyObject_TypeCheck(client, OrbinClientType)) {
            run_guarded([&] { deliver(reinterpret_cast<OrbinClientObject *>(client)); });
        }
        Py_XDECREF(client);
        if (PyErr_Occurred())
            _PyTraceback_Add(entry_point, "entry_points.cpp", line);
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
