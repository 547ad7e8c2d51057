// mervo.orbin._cmn._orbin_api: OrbinClient, the Python client of the application manager's
// server, over liborbin_api; the enumerations of the library's notification, request and
// response types; and named tuples for the manager's own use.
#include <pybind11/pybind11.h>

#include "callback_holders.h"
#include "module_state.h"
#include "orbin_api_gpb.h"
#include "orbin_client.h"
#include "process_state.h"

namespace py = pybind11;

namespace
{

struct EnumMember {
    const char *name;
    int value;
    bool used = true; // by Python: only these are members
};

// The library's request and response types from its type lists, for the enumerations.
#define ORBIN_ENUM_MEMBER(type, value, body, record, py) {#type, type, bool(py)},
constexpr EnumMember kRequestTypes[] = {ORBIN_REQUEST_TYPES(ORBIN_ENUM_MEMBER)};
constexpr EnumMember kResponseTypes[] = {ORBIN_RESPONSE_TYPES(ORBIN_ENUM_MEMBER)};

// An IntEnum of this module: name, docstring, then its members.
template <typename Members>
py::object int_enum(py::module_ &m, const char *name, const char *doc, const Members &members)
{
    py::list items;
    for (const EnumMember &member : members)
        if (member.used)
            items.append(py::make_tuple(member.name, member.value));
    py::dict kwargs;
    kwargs["module"] = m.attr("__name__");
    py::object type = py::module_::import("enum").attr("IntEnum")(name, items, **kwargs);
    type.attr("__doc__") = doc;
    return type;
}

py::object named_tuple(py::module_ &m, const char *name, const char *field, const char *doc)
{
    py::dict kwargs;
    kwargs["module"] = m.attr("__name__");
    py::object type = py::module_::import("collections").attr("namedtuple")(name, py::make_tuple(field), **kwargs);
    type.attr("__doc__") = doc;
    return type;
}

} // namespace

PYBIND11_MODULE(_orbin_api, m)
{
    auto making = orbin::ProcessState<orbin_api::ModuleState>::make("_orbin_api");
    m.doc() = "OrbinClient, the Python client of the application manager's server, over liborbin_api.";

    orbin::install_callback_holders(m);

    m.attr("ENCODING") = "utf-8";
    m.attr("NotifType") = int_enum(m, "NotifType", "Kinds of notification handed to the notification callbacks.",
                                   std::initializer_list<EnumMember>{
                                       {"INIT_STATUS", INIT_STATUS}, {"CONNECT", CONNECT}, {"DISCONNECT", DISCONNECT}});
    // The types that Python uses, as the type lists mark them.
    m.attr("RequestType") = int_enum(m, "RequestType", "Request types of the library's message record.", kRequestTypes);
    m.attr("ResponseType") =
        int_enum(m, "ResponseType", "Response types of the library's message record.", kResponseTypes);
    m.attr("Status") = named_tuple(m, "Status", "rc", "A platform error code.");
    m.attr("InitStatusNotif") = named_tuple(m, "InitStatusNotif", "status", "Outcome of init().");
    m.attr("ConnectedNotif") = named_tuple(m, "ConnectedNotif", "status", "Outcome of connect().");
    m.attr("DisconnectedNotif") = named_tuple(m, "DisconnectedNotif", "status", "The connection closed.");

    orbin_api::init_state(m, &making.state());
    orbin_api::add_orbin_client_type(m);
    orbin_api::add_unpickle_function(m);
    making.done();
}
