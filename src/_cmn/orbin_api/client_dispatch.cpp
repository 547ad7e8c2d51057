// What a client does with the notifications and responses that its entry points hand it: one
// log line through the client's logger, then a keyword call of the user's callback holder.
#include "module_state.h"
#include "orbin_client.h"
#include "py_call.h"
#include "response_build.h"

namespace orbin_api
{

namespace
{

// The log line of an enumeration member, formatted once at import. A value without a member
// fails as the conversion to the enumeration does, with ValueError.
template <std::size_t N>
py::handle log_line(const std::array<py::object, N> &lines, const py::object &enumeration, uint32_t value)
{
    if (value < N && lines[value])
        return lines[value];
    enumeration(value); // raises ValueError: not a member
    orbin::raise(PyExc_ValueError, "no log line for %u", value);
}

// A field of the client, held for the duration of a call: the call may run Python code that
// initialises the client again and replaces its fields.
py::object field(PyObject *value)
{
    return py::reinterpret_borrow<py::object>(value);
}

void log_info(OrbinClientObject *client, py::handle text)
{
    py::object logger = field(client->logger);
    PyObject *args[] = {logger.ptr(), text.ptr()};
    steal_or_throw(
        PyObject_VectorcallMethod(state().name_info.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// None when the platform calls status a success, else TalvoError(status).
py::object exception_of(uint32_t status)
{
    if (state().errors.is_ok(status))
        return py::none();
    return talvo_error(status);
}

void handle_init_status_notif(OrbinClientObject *client, uint32_t status)
{
    py::object exception = exception_of(status);
    call_kw<1>(field(client->init_status_cb), state().kw_exception, {exception.ptr()});
}

void handle_connect_notif(OrbinClientObject *client, uint32_t status)
{
    py::object exception = exception_of(status);
    call_kw<1>(field(client->connected_cb), state().kw_exception, {exception.ptr()});
}

void handle_disconnect_notif(OrbinClientObject *client, uint32_t status)
{
    py::int_ reason(status);
    call_kw<1>(field(client->disconnected_cb), state().kw_reason, {reason.ptr()});
}

} // namespace

void client_notif(OrbinClientObject *client, const orbin_notif_t &notif)
{
    const ModuleState &s = state();
    log_info(client, log_line(s.notif_log_lines, s.notif_type, notif.type));
    if (notif.type == INIT_STATUS)
        handle_init_status_notif(client, notif.status);
    else if (notif.type == CONNECT)
        handle_connect_notif(client, notif.status);
    else if (notif.type == DISCONNECT)
        handle_disconnect_notif(client, notif.status);
}

void client_resp(OrbinClientObject *client, const orbin_resp_t &resp)
{
    const ModuleState &s = state();
    log_info(client, log_line(s.response_log_lines, s.response_type, resp.type));
    py::object response = fill_response_from_c(resp);
    call_kw<1>(field(client->user_resp_cb), s.kw_response, {response.ptr()});
}

} // namespace orbin_api
