#include "module_state.h"

#include <iterator>
#include <string>

#include "format_text.h"
#include "module_global.h"
#include "process_state.h"
#include "py_call.h"
#include "required_import.h"

namespace orbin_api
{

namespace
{

// Classes of the requests module, indexed by the request and response types; null where the
// module sends or builds none of that type.
constexpr const char *kRequestClassNames[] = {
    "ClientRegisterRequest",
    "ClientUnregisterRequest",
    "AppRegisterRequest",
    "AppUnregisterRequest",
    "AppActivateRequest",
    "AppDeactivateRequest",
    "AppStartRequest",
    "AppStopRequest",
    "AppKillRequest",
    "AppCopyRequest",
    "AppExecRequest",
    "AppGetInfoRequest",
    "AppGetStatsRequest",
    nullptr, // the set-ports-priority request is not sent from Python
};
static_assert(std::size(kRequestClassNames) == kRequestTypeCount, "every request type needs its entry here");

constexpr const char *kResponseClassNames[] = {
    nullptr, // ERROR_RESP: raised, never built
    "ClientRegisterResponse",
    "ClientUnregisterResponse",
    "AppRegisterResponse",
    "AppUnregisterResponse",
    "AppActivateResponse",
    "AppDeactivateResponse",
    "AppStartResponse",
    "AppStopResponse",
    "AppKillResponse",
    "AppCopyResponse",
    "AppExecResponse",
    "AppGetInfoResponse",
    "AppGetStatsResponse",
    nullptr, // the set-ports-priority response is not converted
    nullptr, // SEND_FAILED: not converted
};
static_assert(std::size(kResponseClassNames) == kResponseTypeCount, "every response type needs its entry here");

py::tuple names(std::initializer_list<const char *> list)
{
    py::tuple t(list.size());
    std::size_t i = 0;
    for (const char *name : list)
        t[i++] = orbin::interned(name);
    return t;
}

// The log line of each member of an enumeration, indexed by the member's value; format has one
// %R, the member's representation.
template <std::size_t N>
void format_log_lines(std::array<py::object, N> &lines, py::handle enumeration, const char *format)
{
    for (py::handle member : enumeration) {
        auto value = member.cast<std::size_t>();
        if (value < N)
            lines[value] = orbin::format_text(format, member.ptr());
    }
}

} // namespace

ModuleState &state()
{
    return orbin::ProcessState<ModuleState>::get();
}

py::object talvo_error(uint32_t code)
{
    return state().errors.talvo_error(code);
}

void raise_talvo_error(uint32_t code, const char *text)
{
    state().errors.raise(code, text);
}

void init_state(py::module_ &m, ModuleState *s)
{
    s->globals = m.attr("__dict__");

    // Standard modules the binding relies on; they must all import.
    for (const char *name : {"logging", "weakref", "inspect", "collections", "enum", "pickle"})
        py::module_::import(name);
    s->get_logger = py::module_::import("logging").attr("getLogger");
    s->pickle_error = py::module_::import("pickle").attr("PickleError");
    s->text_type_error = orbin::steal_or_throw(PyErr_NewException(
        "mervo.orbin._cmn._orbin_api._TextTypeError",
        py::make_tuple(py::handle(PyExc_TypeError), py::handle(PyExc_AttributeError)).ptr(), nullptr));
    m.attr("_TextTypeError") = s->text_type_error;

    // Platform packages: every name used or required to exist is looked up now.
    s->errors = orbin::PlatformErrors::import();
    s->event_manager_class = orbin::required_import("mervo.event_manager", {"SigEvent"}).attr("EventManager");
    orbin::required_import("mervo.wirelet", {"Channel", "Connection"});
    py::module_::import("mervo.langtools");
    py::module_::import("mervo.quenta");

    py::module_ requests = py::module_::import("mervo.orbin._cmn.requests");
    for (std::size_t i = 0; i < std::size(kRequestClassNames); ++i)
        if (kRequestClassNames[i])
            s->request_classes[i] = requests.attr(kRequestClassNames[i]);
    for (std::size_t i = 0; i < std::size(kResponseClassNames); ++i)
        if (kResponseClassNames[i])
            s->response_classes[i] = requests.attr(kResponseClassNames[i]);
    s->status_class = requests.attr("Status");
    s->app_info_class = requests.attr("AppInfo");
    s->app_stats_class = requests.attr("AppStats");

    s->notif_type = m.attr("NotifType");
    s->request_type = m.attr("RequestType");
    s->response_type = m.attr("ResponseType");
    format_log_lines(s->notif_log_lines, s->notif_type, "Orbin Notif: %R");
    format_log_lines(s->response_log_lines, s->response_type, "Orbin Response: %R");

    s->kw_status = names({"rc"});
    s->kw_response = names({"response"});
    s->kw_exception = names({"exception"});
    s->kw_reason = names({"reason"});
    s->kw_id_status = names({"request_id", "status"});
    s->kw_exec = names({"request_id", "status", "exit_code", "stdout", "stderr"});
    s->kw_info = names({"request_id", "status", "info"});
    s->kw_stats = names({"request_id", "status", "stats"});
    s->kw_info_fields = names({"conf_state", "state"});
    s->kw_stats_fields = names({"cpu_perc", "mem_usage", "net_io", "block_io", "mem_perc", "pids"});
    s->name_obj = orbin::interned("obj");
    s->name_info = orbin::interned("info");
    s->name_encode = orbin::interned("encode");
    s->name_encoding = orbin::interned("ENCODING");
}

} // namespace orbin_api
