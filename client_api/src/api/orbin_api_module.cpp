// mervo.orbin._cmn._orbin_api: OrbinClient, the Python client of the application manager's
// server, over liborbin_api; the enumerations of the library's notification, request and
// response types; and named tuples for the manager's own use.
#include <pybind11/pybind11.h>

#include "callback_holders.h"
#include "module_state.h"
#include "orbin_client.h"
#include "process_state.h"

namespace py = pybind11;

namespace
{

// An IntEnum of this module: name, docstring, then (member, value) pairs.
py::object int_enum(py::module_ &m, const char *name, const char *doc,
                    std::initializer_list<std::pair<const char *, int>> members)
{
    py::list items;
    // Enum's functional form takes the members as a sequence of (name, value) pairs and defines
    // them in this order; a value listed twice would make the later name an alias of the first.
    for (const auto &[member, value] : members)
        items.append(py::make_tuple(member, value));
    py::dict kwargs;
    // Without an explicit module, Enum takes the name from the calling Python frame. A call from
    // C++ has no such frame of its own, so the class would carry the importer's name, and pickle,
    // which finds a class by module and name, could miss it.
    kwargs["module"] = m.attr("__name__");
    py::object type = py::module_::import("enum").attr("IntEnum")(name, items, **kwargs);
    // Set afterwards, because the factory call has no parameter for a docstring.
    type.attr("__doc__") = doc;
    return type;
}

// A tuple class with a single field, made by collections.namedtuple; the module is passed for the
// same reason as in int_enum.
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
                                   {{"INIT_STATUS", 0}, {"CONNECT", 1}, {"DISCONNECT", 2}});
    // The numbers are the library's own request types, which index kRequests in orbin_api_gpb.cpp
    // (APP_REG_REQ is 2, its third entry), so a change there has to be repeated here.
    m.attr("RequestType") = int_enum(m, "RequestType", "Request types of the library's message record.",
                                     {{"CLIENT_REG_REQ", 0},
                                      {"CLIENT_UNREG_REQ", 1},
                                      {"APP_REG_REQ", 2},
                                      {"APP_UNREG_REQ", 3},
                                      {"APP_ACTIVATE_REQ", 4},
                                      {"APP_DEACTIVATE_REQ", 5},
                                      {"APP_START_REQ", 6},
                                      {"APP_STOP_REQ", 7},
                                      {"APP_KILL_REQ", 8},
                                      {"APP_COPY_REQ", 9},
                                      {"APP_EXEC_REQ", 10},
                                      {"APP_GET_INFO_REQ", 11},
                                      {"APP_GET_STATS_REQ", 12}});
    // ERROR_RESP takes 0, so a response is numbered one above its request: APP_REG_REQ is 2,
    // APP_REG_RESP 3. SEND_FAILED is 15, just past the kResponses positions 0 to 14, as it never
    // goes on the wire.
    m.attr("ResponseType") = int_enum(m, "ResponseType", "Response types of the library's message record.",
                                      {{"ERROR_RESP", 0},
                                       {"CLIENT_REG_RESP", 1},
                                       {"CLIENT_UNREG_RESP", 2},
                                       {"APP_REG_RESP", 3},
                                       {"APP_UNREG_RESP", 4},
                                       {"APP_ACTIVATE_RESP", 5},
                                       {"APP_DEACTIVATE_RESP", 6},
                                       {"APP_START_RESP", 7},
                                       {"APP_STOP_RESP", 8},
                                       {"APP_KILL_RESP", 9},
                                       {"APP_COPY_RESP", 10},
                                       {"APP_EXEC_RESP", 11},
                                       {"APP_GET_INFO_RESP", 12},
                                       {"APP_GET_STATS_RESP", 13},
                                       {"SEND_FAILED", 15}});
    m.attr("Status") = named_tuple(m, "Status", "rc", "A platform error code.");
    // The notification tuples compare as plain tuples: InitStatusNotif(0) == ConnectedNotif(0) is
    // true, so tell them apart by class, not by equality.
    m.attr("InitStatusNotif") = named_tuple(m, "InitStatusNotif", "status", "Outcome of init().");
    m.attr("ConnectedNotif") = named_tuple(m, "ConnectedNotif", "status", "Outcome of connect().");
    m.attr("DisconnectedNotif") = named_tuple(m, "DisconnectedNotif", "status", "The connection closed.");

    // Runs once the enumerations and named tuples are attributes of m, so a lookup through m finds
    // them.
    orbin_api::init_state(m, &making.state());
    orbin_api::add_orbin_client_type(m);
    orbin_api::add_unpickle_function(m);
    // Kept last: an exception from a step above leaves the function before this is reached.
    making.done();
}
