// What _orbin_api looks up once, at import: the Python classes and functions it calls, the
// native success test of platform error codes, and the texts it logs. Everything here lives
// for the rest of the process (the module cannot be unloaded), so it is never released.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>

#include "orbin_api_gpb.h"
#include "platform_error.h"

namespace orbin_api
{

namespace py = pybind11;

// The client library's request and response types, indexed by their values.
inline constexpr std::size_t kRequestTypeCount = ORBIN_REQ_TYPE_COUNT;
inline constexpr std::size_t kResponseTypeCount = ORBIN_RESP_TYPE_COUNT;

// The type lists' mark: whether Python uses each request and response type.
#define ORBIN_USED_FROM_PY(type, value, body, record, py) bool(py),
inline constexpr bool kRequestUsedFromPy[] = {ORBIN_REQUEST_TYPES(ORBIN_USED_FROM_PY)};
inline constexpr bool kResponseUsedFromPy[] = {ORBIN_RESPONSE_TYPES(ORBIN_USED_FROM_PY)};
#undef ORBIN_USED_FROM_PY
inline constexpr std::size_t kNotifTypeCount = 3;

struct ModuleState {
    py::dict globals;             // the module's own namespace: ENCODING, the callback holders, ...
    orbin::PlatformErrors errors; // TalvoError is read from mervo.kerrno at the time of each raise

    py::object event_manager_class;
    py::object get_logger; // logging.getLogger
    py::object pickle_error;
    // Raised for a request text that is not a str: a TypeError that names the attribute, and an
    // AttributeError as well, the error of the missing encode method that callers may catch.
    py::object text_type_error;

    // Records of mervo.orbin._cmn.requests.
    std::array<py::object, kRequestTypeCount> request_classes;   // by RequestType; empty where none is sent
    std::array<py::object, kResponseTypeCount> response_classes; // by ResponseType; empty where none is built
    py::object status_class, app_info_class, app_stats_class;

    py::object notif_type, request_type, response_type; // the enumerations
    // "Orbin Notif: <repr>" / "Orbin Response: <repr>" of each member, formatted once: an enumeration
    // member's representation never changes. Empty where the enumeration has no member.
    std::array<py::object, kNotifTypeCount> notif_log_lines;
    std::array<py::object, kResponseTypeCount> response_log_lines;

    // Keyword names of the calls made for every response.
    py::tuple kw_status, kw_response, kw_exception, kw_reason;
    py::tuple kw_id_status, kw_exec, kw_info, kw_stats, kw_info_fields, kw_stats_fields;
    py::str name_obj, name_info, name_encode, name_encoding;
};

// Filled by the module's initialisation (orbin::ProcessState: once per process); valid for the
// rest of the process.
ModuleState &state();
void init_state(py::module_ &m, ModuleState *s);

// TalvoError(code) of mervo.kerrno, read now.
py::object talvo_error(uint32_t code);
// Raises TalvoError(code), or TalvoError(code, text) when text is given.
[[noreturn]] void raise_talvo_error(uint32_t code, const char *text = nullptr);

} // namespace orbin_api
