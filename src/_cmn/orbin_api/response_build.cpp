/*
 * Turns a response record of the library into the matching Python record, or raises when there is
 * none to build. The type is checked first, then its case builds the request id, the status and
 * any payload, and calls the record class by keyword. Numbers and texts are copied into Python
 * objects, so the result does not depend on resp afterwards.
 */
#include "response_build.h"

#include <array>
#include <cstring>
#include <utility>

#include "module_state.h"
#include "platform_error.h"
#include "py_call.h"

namespace orbin_api
{

namespace
{

py::object unsigned_int(uint64_t value)
{
    return steal_or_throw(PyLong_FromUnsignedLongLong(value));
}

// A NUL-ended UTF-8 text, or None for a null pointer.
py::object text_or_none(const char *text)
{
    // Null and empty differ: "" becomes an empty str. Invalid UTF-8 raises UnicodeDecodeError, as
    // decoding is strict.
    if (!text)
        return py::none();
    return steal_or_throw(PyUnicode_DecodeUTF8(text, Py_ssize_t(std::strlen(text)), nullptr));
}

} // namespace

py::object fill_response_from_c(const orbin_resp_t &resp)
{
    const ModuleState &s = state();
    // Must precede the cast and the indexing below, because response_classes has exactly this many
    // entries.
    if (resp.type >= ORBIN_RESP_TYPE_COUNT)
        throw py::value_error("Unknown Response");
    auto type = static_cast<orbin_resp_type>(resp.type);
    // The members every response record has: its request id and its status.
    auto id_and_status = [&] {
        // Held in a named object because call_kw receives bare pointers and takes no ownership.
        py::object rc = unsigned_int(resp.status);
        return std::pair{unsigned_int(resp.request_id), call_kw<1>(s.status_class, s.kw_status, {rc.ptr()})};
    };
    const py::object &cls = s.response_classes[type];
    // One case per type of the type list, and no default: the compiler names a missing one.
    switch (type) {
    case APP_EXEC_RESP: {
        auto [request_id, status] = id_and_status();
        const orbin_app_exec_resp_t &exec = resp.app_exec;
        // Signed, unlike the other numbers, so a negative exit code keeps its sign.
        py::object exit_code = steal_or_throw(PyLong_FromLong(exec.exit_code));
        py::object out = text_or_none(exec.stdout);
        py::object err = text_or_none(exec.stderr);
        return call_kw<5>(cls, s.kw_exec, {request_id.ptr(), status.ptr(), exit_code.ptr(), out.ptr(), err.ptr()});
    }
    case APP_GET_INFO_RESP: {
        auto [request_id, status] = id_and_status();
        py::object conf_state = unsigned_int(resp.app_get_info.conf_state);
        py::object app_state = unsigned_int(resp.app_get_info.state);
        py::object info = call_kw<2>(s.app_info_class, s.kw_info_fields, {conf_state.ptr(), app_state.ptr()});
        return call_kw<3>(cls, s.kw_info, {request_id.ptr(), status.ptr(), info.ptr()});
    }
    case APP_GET_STATS_RESP: {
        auto [request_id, status] = id_and_status();
        const orbin_app_get_stats_resp_t &st = resp.app_get_stats;
        // The order must match kw_stats_fields; note that mem_perc comes fifth, not beside
        // mem_usage. This array owns the objects while values only points to them.
        std::array<py::object, 6> texts = {text_or_none(st.cpu_perc), text_or_none(st.mem_usage),
                                           text_or_none(st.net_io),   text_or_none(st.block_io),
                                           text_or_none(st.mem_perc), text_or_none(st.pids)};
        std::array<PyObject *, 6> values{};
        for (std::size_t i = 0; i < texts.size(); ++i)
            values[i] = texts[i].ptr();
        py::object stats = call_kw<6>(s.app_stats_class, s.kw_stats_fields, values);
        return call_kw<3>(cls, s.kw_stats, {request_id.ptr(), status.ptr(), stats.ptr()});
    }
    case CLIENT_REG_RESP:
    case CLIENT_UNREG_RESP:
    case APP_REG_RESP:
    case APP_UNREG_RESP:
    case APP_ACTIVATE_RESP:
    case APP_DEACTIVATE_RESP:
    case APP_START_RESP:
    case APP_STOP_RESP:
    case APP_KILL_RESP:
    case APP_COPY_RESP: {
        // A failing status does not raise here; it is handed over inside the record.
        auto [request_id, status] = id_and_status();
        return call_kw<2>(cls, s.kw_id_status, {request_id.ptr(), status.ptr()});
    }
    case ERROR_RESP:
        // Does not return, so no break is needed.
        raise_talvo_error(resp.status);
    case APP_SET_PORTS_PRIORITY_RESP: // not used from Python
    case SEND_FAILED:                 // a failed send surfaces as this error
    case ORBIN_RESP_TYPE_COUNT:
        break;
    }
    throw py::value_error("Unknown Response");
}

} // namespace orbin_api
