// register_ports, unregister_ports and unregister_app_all_ports: what the manager calls when an
// application with host ports starts or stops.
#include "port_requests.h"

#include <arpa/inet.h>

#include <vector>

#include "bookkeeping.h"
#include "tvcl_state.h"

namespace tvcl
{

namespace
{

// The pieces of "8080:0:9090"; a piece that is exactly "0" stands for no port.
std::vector<py::object> port_pieces(const py::object &flow_ports)
{
    std::vector<py::object> pieces;
    for (py::handle piece : flow_ports.attr("split")(":")) {
        int none = PyObject_RichCompareBool(piece.ptr(), state().no_port.ptr(), Py_EQ);
        if (none < 0)
            throw py::error_already_set();
        if (!none)
            pieces.push_back(py::reinterpret_borrow<py::object>(piece));
    }
    return pieces;
}

// The ports of flow_ports, every piece checked before anything is recorded or sent: a piece
// that is not a number raises ValueError, one outside 0 to 65535 OverflowError.
std::vector<py::int_> port_list(const py::object &flow_ports)
{
    std::vector<py::int_> ports;
    for (const py::object &piece : port_pieces(flow_ports)) {
        py::int_ port(piece);
        to_u16(port);
        ports.push_back(std::move(port));
    }
    return ports;
}

bool connected(const py::object &client)
{
    return !client.is_none() && state().conn_open == 1;
}

// Whether another application than app_name records port.
bool shared_with_another_app(const py::object &app_name, const py::object &port)
{
    for (auto [name, ports] : state().apps_port_list) {
        if (name.equal(app_name))
            continue;
        int has = PySequence_Contains(ports.ptr(), port.ptr());
        if (has < 0)
            throw py::error_already_set();
        if (has)
            return true;
    }
    return false;
}

void register_ports(py::object app_name, py::object flow, py::object flow_ports)
{
    State &st = state();
    py::object client = ctx_client();
    std::vector<py::int_> ports = port_list(flow_ports);
    for (const py::int_ &port : ports) {
        PyObject *app_ports = PyDict_SetDefault(st.apps_port_list.ptr(), app_name.ptr(), py::dict().ptr());
        if (!app_ports || PyObject_SetItem(app_ports, port.ptr(), flow.ptr()) < 0)
            throw py::error_already_set();
    }
    td([&] { return format_text("TVCL register_ports app port list %S  ", st.apps_port_list.ptr()); });
    if (!connected(client))
        return; // the next connection open registers them
    for (const py::int_ &port : ports) {
        if (search_port_in_port_reg_list(py::int_(htons(to_u16(port)))))
            continue; // the broker already confirmed a socket of this port
        client.attr("tvcl_client_reg_sock_own")(port);
    }
}

// The application's ports, taken out of its table while no connection is open: the broker holds
// none of them, and the next resync must not register them. Other applications keep theirs.
void forget_app_ports(const py::object &app_name, const std::vector<py::int_> *ports)
{
    PyObject *found = PyDict_GetItemWithError(state().apps_port_list.ptr(), app_name.ptr());
    if (!found) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return;
    }
    py::object app_ports = py::reinterpret_borrow<py::object>(found);
    if (!ports) {
        app_ports.attr("clear")();
        return;
    }
    for (const py::int_ &port : *ports)
        if (PyObject_DelItem(app_ports.ptr(), port.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                throw py::error_already_set();
            PyErr_Clear(); // not recorded for this application
        }
}

void unregister_ports(py::object app_name, py::object, py::object flow_ports)
{
    py::object client = ctx_client();
    td([&] { return format_text("TVCL unregister_ports %S  ", flow_ports.ptr()); });
    std::vector<py::int_> ports = port_list(flow_ports);
    if (!connected(client)) {
        forget_app_ports(app_name, &ports);
        return;
    }
    for (const py::int_ &port : ports)
        client.attr("tvcl_client_unreg_sock_own")(port);
}

// Unregisters the ports of app_name only. A port that another application records too keeps
// its sockets: it only leaves app_name's table, so the other application keeps it.
void unregister_app_all_ports(py::object app_name)
{
    State &st = state();
    py::object client = ctx_client();
    if (!connected(client)) {
        forget_app_ports(app_name, nullptr);
        return;
    }
    PyObject *found = PyDict_GetItemWithError(st.apps_port_list.ptr(), app_name.ptr());
    if (!found) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return;
    }
    py::object app_ports = py::reinterpret_borrow<py::object>(found);
    for (py::handle port : py::list(app_ports)) {
        py::object p = py::reinterpret_borrow<py::object>(port);
        if (shared_with_another_app(app_name, p)) {
            td([&] {
                return format_text("TVCL unregister_app_all_ports %S keeps port %S of another application",
                                   app_name.ptr(), p.ptr());
            });
            if (PyObject_DelItem(app_ports.ptr(), p.ptr()) < 0)
                throw py::error_already_set();
            continue;
        }
        client.attr("tvcl_client_unreg_sock_own")(py::int_(p));
    }
}

} // namespace

void def_port_requests(py::module_ &m)
{
    m.def("register_ports", &register_ports, py::arg("app_name"), py::arg("flow"), py::arg("flow_ports"),
          "Record an application's ports (\"8080:0:9090\") with their flow and, once the broker connection is "
          "open, register those the broker has not confirmed yet.");
    m.def("unregister_ports", &unregister_ports, py::arg("app_name"), py::arg("flow"), py::arg("flow_ports"),
          "Unregister every port of flow_ports; the tables change when the broker replies. While no connection "
          "is open, the ports only leave the application's table.");
    m.def("unregister_app_all_ports", &unregister_app_all_ports, py::arg("app_name"), py::pos_only(),
          "Unregister every port of the named application that no other application records. While no "
          "connection is open, the application's ports only leave its table.");
}

} // namespace tvcl
