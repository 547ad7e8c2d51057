// register_ports, unregister_ports and unregister_app_all_ports: what the manager calls when an
// application with host ports starts or stops.
#include "port_requests.h"

#include <arpa/inet.h>

#include <vector>

#include "py_function.h"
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

// TypeError naming the parameter unless value is a str.
void require_str(const char *function, const char *parameter, py::handle value)
{
    if (!PyUnicode_Check(value.ptr()))
        orbin::raise_argument_type(function, parameter, "str", value);
}

void register_ports(py::handle app_name, py::handle flow, py::handle flow_ports)
{
    State &st = state();
    require_str("register_ports", "app_name", app_name);
    require_str("register_ports", "flow_ports", flow_ports);
    py::object client = ctx_client();
    std::vector<py::int_> ports = port_list(py::reinterpret_borrow<py::object>(flow_ports));
    for (const py::int_ &port : ports)
        st.app_index.record(app_name, port, flow);
    td([&] { return format_text("TVCL register_ports app port list %S  ", st.apps_port_list.ptr()); });
    if (!broker_has_opened(client))
        return; // the next connection open registers them
    st.reg_index.sync();
    for (const py::int_ &port : ports) {
        if (st.reg_index.has_port(htons(to_u16(port))))
            continue; // the broker already confirmed a socket of this port
        client.attr("tvcl_client_reg_sock_own")(port);
    }
}

// The application's ports (all when ports is null), taken out of its table while no connection
// is open: the broker holds none of them, and the next resync must not register them. Other
// applications keep theirs.
void forget_app_ports(const py::object &app_name, const std::vector<py::int_> *ports)
{
    py::list keys;
    if (ports)
        for (const py::int_ &port : *ports)
            keys.append(port);
    state().app_index.forget(app_name, ports ? py::handle(keys) : py::handle(Py_None));
}

void unregister_ports(py::handle app_name, py::handle flow_ports)
{
    require_str("unregister_ports", "flow_ports", flow_ports);
    py::object client = ctx_client();
    td([&] { return format_text("TVCL unregister_ports %S  ", flow_ports.ptr()); });
    std::vector<py::int_> ports = port_list(py::reinterpret_borrow<py::object>(flow_ports));
    if (!broker_has_opened(client)) {
        forget_app_ports(py::reinterpret_borrow<py::object>(app_name), &ports);
        return;
    }
    for (const py::int_ &port : ports)
        client.attr("tvcl_client_unreg_sock_own")(port);
}

// Unregisters the ports of app_name only. A port that another application records too keeps
// its sockets: it only leaves app_name's table, so the other application keeps it.
void unregister_app_all_ports(const py::object &app_name)
{
    State &st = state();
    py::object client = ctx_client();
    if (!broker_has_opened(client)) {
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
        if (st.app_index.recorded_by_another(app_name, p)) {
            td([&] {
                return format_text("TVCL unregister_app_all_ports %S keeps port %S of another application",
                                   app_name.ptr(), p.ptr());
            });
            st.app_index.forget(app_name, py::make_tuple(p));
            continue;
        }
        client.attr("tvcl_client_unreg_sock_own")(py::int_(p));
    }
}

using orbin::Args;

PyObject *py_register_ports(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"app_name", "flow", "flow_ports", nullptr};
    return orbin::call_with<3>(args, kwds, "OOO:register_ports", keywords, [](const Args<3> &a) {
        TraceScope scope;
        register_ports(a[0], a[1], a[2]);
        return py::none();
    });
}

PyObject *py_unregister_ports(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"app_name", "flow", "flow_ports", nullptr};
    return orbin::call_with<3>(args, kwds, "OOO:unregister_ports", keywords, [](const Args<3> &a) {
        TraceScope scope;
        unregister_ports(a[0], a[2]); // the flow is not used
        return py::none();
    });
}

PyObject *py_unregister_app_all_ports(PyObject *, PyObject *args, PyObject *kwds)
{
    static const char *const keywords[] = {"", nullptr};
    return orbin::call_with<1>(args, kwds, "O:unregister_app_all_ports", keywords, [](const Args<1> &a) {
        TraceScope scope;
        unregister_app_all_ports(py::reinterpret_borrow<py::object>(a[0]));
        return py::none();
    });
}

PyMethodDef functions[] = {
    {"register_ports", orbin::keywords_fn(py_register_ports), METH_VARARGS | METH_KEYWORDS,
     "register_ports(app_name, flow, flow_ports)\n--\n\nRecord an application's ports (flow_ports: \"8080:0:9090\") "
     "with their flow and, once the broker connection has opened, register those the broker has not confirmed "
     "yet."},
    {"unregister_ports", orbin::keywords_fn(py_unregister_ports), METH_VARARGS | METH_KEYWORDS,
     "unregister_ports(app_name, flow, flow_ports)\n--\n\nUnregister every port of flow_ports; the tables change "
     "when the broker replies. While the connection has never opened, the ports only leave the application's "
     "table."},
    {"unregister_app_all_ports", orbin::keywords_fn(py_unregister_app_all_ports), METH_VARARGS | METH_KEYWORDS,
     "unregister_app_all_ports(app_name, /)\n--\n\nUnregister every port of the named application that no other "
     "application records. While the connection has never opened, the application's ports only leave its "
     "table."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

void def_port_requests(py::module_ &m)
{
    orbin::add_functions(m, functions);
}

} // namespace tvcl
