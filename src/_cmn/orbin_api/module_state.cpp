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

// Classes of the requests module by request and response type: one for each type that Python
// uses (the type lists' mark), but for the two responses that are never built as records, the
// error response (raised as TalvoError) and SEND_FAILED (raised as an unknown response).
// Checked below.
struct TypeClass {
    int type;
    const char *name;
};
constexpr TypeClass kRequestClasses[] = {
    {CLIENT_REG_REQ, "ClientRegisterRequest"}, {CLIENT_UNREG_REQ, "ClientUnregisterRequest"},
    {APP_REG_REQ, "AppRegisterRequest"},       {APP_UNREG_REQ, "AppUnregisterRequest"},
    {APP_ACTIVATE_REQ, "AppActivateRequest"},  {APP_DEACTIVATE_REQ, "AppDeactivateRequest"},
    {APP_START_REQ, "AppStartRequest"},        {APP_STOP_REQ, "AppStopRequest"},
    {APP_KILL_REQ, "AppKillRequest"},          {APP_COPY_REQ, "AppCopyRequest"},
    {APP_EXEC_REQ, "AppExecRequest"},          {APP_GET_INFO_REQ, "AppGetInfoRequest"},
    {APP_GET_STATS_REQ, "AppGetStatsRequest"},
};
constexpr TypeClass kResponseClasses[] = {
    {CLIENT_REG_RESP, "ClientRegisterResponse"}, {CLIENT_UNREG_RESP, "ClientUnregisterResponse"},
    {APP_REG_RESP, "AppRegisterResponse"},       {APP_UNREG_RESP, "AppUnregisterResponse"},
    {APP_ACTIVATE_RESP, "AppActivateResponse"},  {APP_DEACTIVATE_RESP, "AppDeactivateResponse"},
    {APP_START_RESP, "AppStartResponse"},        {APP_STOP_RESP, "AppStopResponse"},
    {APP_KILL_RESP, "AppKillResponse"},          {APP_COPY_RESP, "AppCopyResponse"},
    {APP_EXEC_RESP, "AppExecResponse"},          {APP_GET_INFO_RESP, "AppGetInfoResponse"},
    {APP_GET_STATS_RESP, "AppGetStatsResponse"},
};

// Each type has a class exactly when it is marked as used from Python (but for the types in
// without), and none has two.
template <std::size_t N, std::size_t M>
constexpr bool one_class_per_used_type(const TypeClass (&classes)[N], const bool (&used)[M],
                                       std::initializer_list<int> without = {})
{
    for (std::size_t type = 0; type < M; ++type) {
        std::size_t found = 0;
        for (const TypeClass &c : classes)
            found += c.type == int(type);
        bool exempt = false;
        for (int t : without)
            exempt = exempt || t == int(type);
        if (found != (used[type] && !exempt ? 1 : 0))
            return false;
    }
    return true;
}
static_assert(one_class_per_used_type(kRequestClasses, kRequestUsedFromPy),
              "every request type used from Python needs its class here, and no other");
static_assert(one_class_per_used_type(kResponseClasses, kResponseUsedFromPy, {ERROR_RESP, SEND_FAILED}),
              "every response type used from Python needs its class here, and no other");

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
    for (const TypeClass &c : kRequestClasses)
        s->request_classes[c.type] = requests.attr(c.name);
    for (const TypeClass &c : kResponseClasses)
        s->response_classes[c.type] = requests.attr(c.name);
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
