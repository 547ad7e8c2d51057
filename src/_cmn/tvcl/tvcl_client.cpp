/*
 * Implements the Python type that owns a connection to the socket broker, and the client's share
 * of the broker's callbacks. Python constructs the client and calls init(), which publishes it as
 * the module global ctx and opens the connection. When the connection opens, client_open() empties
 * the confirmed registrations and asks again for four sockets per recorded port; a resync claim is
 * then answered once per connection. Methods called from Python turn C++ exceptions into Python
 * errors through run_guarded, while failures inside the claim and deletion callbacks are logged or
 * dropped.
 */
#include "tvcl_client.h"

#include <arpa/inet.h>
#include <structmember.h>

#include <limits>
#include <vector>

#include "broker_callbacks.h"
#include "callback_holders.h"
#include "client_type.h"
#include "dummy_logger.h"
#include "py_bridge.h"
#include "tvcl_state.h"

namespace tvcl
{

namespace
{

constexpr uint32_t kBrokerClientId = 3;
constexpr uint64_t kFlagResync = 1;
// Also the error text for a failed unregistration and for a failed batch on connection open.
constexpr const char *kRegisterFailed = "TVCL Client register failed";

using orbin::new_ref;
using orbin::run_guarded;

// An unchecked cast: the caller must already know that the object is a TvclClient, as ctx_client()
// makes sure for the value of ctx.
TvclClientObject *self_of(PyObject *self)
{
    return reinterpret_cast<TvclClientObject *>(self);
}

struct Fields {
    // The object references this type owns, listed for the shared slot code that supplies its
    // dealloc, traverse and clear. conn_hdl is no Python object and stays out.
    static std::array<PyObject **, 4> of(PyObject *self)
    {
        TvclClientObject *c = self_of(self);
        return {&c->evm, &c->resync_cb, &c->resync_end_cb, &c->logger};
    }
    static PyObject **weakrefs(PyObject *self) { return &self_of(self)->weakreflist; }
};
using Slots = orbin::ClientSlots<Fields>;

// Ignores the constructor arguments, which client_init parses. A client made by __new__ alone
// therefore has None as its evm, and init() refuses it.
PyObject *client_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    self_of(self)->client_id = kBrokerClientId;
    Slots::set_none(self);
    return self;
}

int client_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"evm", "logger", nullptr};
    PyObject *evm = nullptr;
    PyObject *logger = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:TvclClient", const_cast<char **>(kwlist), &evm, &logger))
        return -1;
    bool ok = run_guarded([&] {
        // Checked before any field changes, so a rejected call leaves an already constructed
        // client as it was.
        if (evm != Py_None && !py::isinstance(evm, state().event_manager_type))
            orbin::raise(PyExc_TypeError, "TvclClient: evm must be an EventManager or None, not %.200s",
                         Py_TYPE(evm)->tp_name);
        py::object log = py::reinterpret_borrow<py::object>(logger);
        // No logger, or None, is replaced by a dummy logger, so the field does not hold None after
        // construction.
        if (log.is_none())
            log = orbin::dummy_logger(state().logging.attr("getLogger"));
        TvclClientObject *c = self_of(self);
        c->client_id = kBrokerClientId;
        Py_INCREF(evm);
        // __init__ may run more than once. The macro stores the new value before it releases the
        // old one, because that release can run Python code that looks at this client.
        Py_XSETREF(c->evm, evm);
        Py_XSETREF(c->logger, log.release().ptr());
    });
    return ok ? 0 : -1;
}

// init(): opens the broker connection; ctx points to this client whatever the outcome.
PyObject *client_open_broker(PyObject *self, PyObject *)
{
    bool ok = run_guarded([&] {
        TvclClientObject *c = self_of(self);
        if (c->evm == Py_None)
            orbin::raise(PyExc_TypeError, "TvclClient.init needs the client to be constructed with an EventManager");
        // The event manager exposes its native object as an integer address, which is turned back
        // into a pointer here.
        auto *evm = reinterpret_cast<evm_t *>(py::handle(c->evm).attr("_native_handle").cast<uintptr_t>());
        tv_client_init_params_type params = broker_params(c->client_id, evm);
        state().globals["ctx"] = py::handle(self);
        tv_client_conn_h_td conn = nullptr;
        uint32_t rc = tv_client_init(&params, &conn);
        if (!is_ok(rc))
            raise_talvo_error(rc, "TVCL Client init failed");
        // Reached only on success, since raise_talvo_error does not return; after a failure the
        // field keeps its previous value.
        c->conn_hdl = conn;
    });
    return ok ? new_ref(Py_None) : nullptr;
}

// tvcl_client_reg_sock_own(port) and tvcl_client_unreg_sock_own(port): the four sockets of one port.
PyObject *sock_own(PyObject *self, PyObject *port, bool reg)
{
    // Shared by both directions, which differ only in the trace text and the broker call. It sends
    // the request and leaves apps_port_list and port_reg_list alone.
    bool ok = run_guarded([&] {
        TraceScope scope;
        std::vector<tv_client_sock_reg_type> entries(4);
        td([&] {
            return format_text(reg ? "Orbin TVCL: sock register port %S " : "Orbin TVCL: sock unregister port %S ",
                               port);
        });
        // to_u16 raises OverflowError for a port outside 0 to 65535, before anything is sent to
        // the broker.
        fill_msg_from_request(entries.data(), to_u16(port), 0);
        // Only the UDP over IPv4 entry is traced. Its port is already in network order, so 8080
        // shows as 36895 on a little-endian machine.
        const tv_client_sock_reg_type &first = entries[0];
        td([&] {
            return format_text("Orbin TVCL cmsg :port  %u protocol %u vrf %u  is_local %s ", unsigned(first.port),
                               unsigned(first.protocol), unsigned(first.vrf_id), first.is_local ? "True" : "False");
        });
        // The batch only points into entries, which has to outlive the broker call below.
        tv_client_sock_reg_batch_type batch{uint32_t(entries.size()), entries.data()};
        tv_client_conn_h_td conn = self_of(self)->conn_hdl;
        uint32_t rc = reg ? tv_client_reg_sock_own(conn, &batch) : tv_client_unreg_sock_own(conn, &batch);
        if (!is_ok(rc))
            raise_talvo_error(rc, kRegisterFailed);
    });
    return ok ? new_ref(Py_None) : nullptr;
}

PyObject *client_reg_sock_own(PyObject *self, PyObject *port)
{
    return sock_own(self, port, true);
}
PyObject *client_unreg_sock_own(PyObject *self, PyObject *port)
{
    return sock_own(self, port, false);
}

// Serves both __reduce__ and __setstate__, and raises the same TypeError whatever the arguments.
PyObject *refuse_pickling(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, "self._conn_hdl cannot be converted to a Python object for pickling");
    return nullptr;
}

// Detaches the module's callback contexts from the client while its weak references still
// lead to it.
void client_finalize(PyObject *self)
{
    orbin::cleanup_client_contexts(state().globals, self, "_tvcl.TvclClient.__dealloc__");
}

PyMethodDef kMethods[] = {
    {"init", client_open_broker, METH_NOARGS,
     "init($self, /)\n--\n\nOpen the broker connection; raises TalvoError when it fails."},
    {"tvcl_client_reg_sock_own", client_reg_sock_own, METH_O,
     "tvcl_client_reg_sock_own($self, port, /)\n--\n\nAsk the broker for the four sockets (UDP and TCP over "
     "IPv4 and IPv6) of a host-order port."},
    {"tvcl_client_unreg_sock_own", client_unreg_sock_own, METH_O,
     "tvcl_client_unreg_sock_own($self, port, /)\n--\n\nGive the four sockets of a host-order port up."},
    {"__reduce__", refuse_pickling, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nRefused: the connection handle cannot be pickled."},
    {"__setstate__", refuse_pickling, METH_O,
     "__setstate__($self, state, /)\n--\n\nRefused: the connection handle cannot be pickled."},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec takes the weak reference slot from the __weaklistoffset__ entry; without it
// instances could not be weakly referenced. The two callback members are writable from Python.
PyMemberDef kMembers[] = {
    {"_resync_cb", T_OBJECT, offsetof(TvclClientObject, resync_cb), 0, nullptr},
    {"_resync_end_cb", T_OBJECT, offsetof(TvclClientObject, resync_end_cb), 0, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(TvclClientObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char *>("TvclClient(evm, logger=None)\n--\n\nThe socket-broker connection of _tvcl.")},
    {Py_tp_new, reinterpret_cast<void *>(client_new)},
    {Py_tp_init, reinterpret_cast<void *>(client_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(Slots::dealloc)},
    {Py_tp_finalize, reinterpret_cast<void *>(client_finalize)},
    {Py_tp_traverse, reinterpret_cast<void *>(Slots::traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(Slots::clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, kMembers},
    {0, nullptr},
};

// The garbage collection flag goes with the traverse and clear slots, since a client can be part
// of a reference cycle through its object fields. Without Py_TPFLAGS_BASETYPE the type cannot be
// subclassed.
PyType_Spec kSpec = {"mervo.orbin._cmn._tvcl.TvclClient", sizeof(TvclClientObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

// Every port of every application, in table order, taken before anything is built.
std::vector<py::object> recorded_ports()
{
    std::vector<py::object> ports;
    // py::list copies both levels, and iterating an inner dict yields its keys: {'webapp': {8080:
    // 103}} gives just 8080. The result owns its references, so later changes to the table cannot
    // invalidate it.
    for (py::handle app_ports : py::list(state().apps_port_list.attr("values")()))
        for (py::handle port : py::list(py::reinterpret_borrow<py::object>(app_ports)))
            ports.push_back(py::reinterpret_borrow<py::object>(port));
    return ports;
}

} // namespace

PyTypeObject *create_client_type()
{
    PyObject *type = PyType_FromSpec(&kSpec);
    if (!type)
        throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(type);
}

TvclClientObject *as_client(const py::object &client)
{
    // Tests for None only; the type was checked by ctx_client().
    return client.is_none() ? nullptr : self_of(client.ptr());
}

void fill_msg_from_request(tv_client_sock_reg_type *entries, uint16_t port, size_t index)
{
    // IP protocol numbers (17 UDP, 6 TCP) paired with Linux address families (2 IPv4, 10 IPv6).
    static constexpr struct {
        uint8_t protocol, family;
    } kSockets[] = {{17, 2}, {17, 10}, {6, 2}, {6, 10}};
    td([&] { return format_text("Orbin TVCL: _fill_msg_from_request  port %u", unsigned(port)); });
    for (size_t i = 0; i < 4; ++i) {
        // The caller must have sized the array to at least index + 4 entries.
        tv_client_sock_reg_type &entry = entries[index + i];
        // The VRF id is looked up through Python for each socket, and a failure there leaves by
        // exception with the entries partly filled.
        entry.vrf_id = to_u32(state().vrf_name_to_id(state().default_vrf));
        entry.protocol = kSockets[i].protocol;
        entry.addr_family = kSockets[i].family;
        entry.is_local = 1;
        // Port 8080 (0x1F90) becomes 0x901F, or 36895, on a little-endian machine; the records in
        // port_reg_list carry this form.
        entry.port = htons(port);
    }
}

void client_open(TvclClientObject *client)
{
    State &st = state();
    td("Orbin TVCL: connection open cb ");
    st.conn_open = 1;
    // A new connection holds none of the sockets confirmed on the last one until the resync
    // below is answered: the registration list starts again empty and the reply fills it.
    if (PyList_SetSlice(st.port_reg_list.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
        throw py::error_already_set();
    st.reg_index.clear();
    std::vector<py::object> ports = recorded_ports();
    // Lets client_claim_resp report completion once more, for this connection.
    st.resync_notified = 0;
    std::vector<tv_client_sock_reg_type> entries;
    if (!ports.empty()) {
        td([&] { return format_text("Orbin TVCL: connection open, resync start for %zu  ports", ports.size()); });
        // The batch count is 32 bits wide. The limit is 1073741823 ports, which makes 4294967292
        // entries and still fits.
        if (ports.size() > std::numeric_limits<uint32_t>::max() / 4)
            orbin::raise(PyExc_OverflowError, "too many recorded ports for one registration batch");
        entries.resize(4 * ports.size());
        // Port k fills entries 4k to 4k + 3, so the third port takes 8 to 11.
        for (size_t k = 0; k < ports.size(); ++k)
            fill_msg_from_request(entries.data(), to_u16(ports[k]), 4 * k);
    }
    // With no recorded ports the request is still sent, as an empty batch with a null pointer.
    tv_client_sock_reg_batch_type batch{uint32_t(entries.size()), entries.empty() ? nullptr : entries.data()};
    uint32_t rc = tv_client_reg_sock_own(client->conn_hdl, &batch);
    // The registration list is already empty by now and stays so when this raises.
    if (!is_ok(rc))
        raise_talvo_error(rc, kRegisterFailed);
}

void client_claim_resp(TvclClientObject *client, uint64_t flags)
{
    State &st = state();
    td("TVCL claim Response: ");
    // The flags must equal the resync value exactly. Further resync claims on the same connection
    // do nothing beyond the trace.
    if (!st.resync_notified && flags == kFlagResync) {
        // Inside the broker's reply callback there is no caller to give a failure to: it is
        // logged, and the resync stays unreported, so that the next resync claim reports it.
        uint32_t rc = tv_client_notify_resync_complete(client->conn_hdl);
        if (!is_ok(rc)) {
            te(format_text("TVCL resync complete notice failed, rc %u %S ", rc, st.errors.talvo_error(rc).ptr()));
            return;
        }
        st.resync_notified = 1;
        td("TVCL resync done ");
    }
}

void client_sock_add(TvclClientObject *)
{
    td("TVCL sock add Response: ");
}

void client_sock_del(TvclClientObject *client, const tv_client_sock_info_type &sock)
{
    td("TVCL sock del Response: ");
    // The response needs a pointer to a mutable entry and sock is const, so a local copy is passed
    // that lives until the call returns.
    tv_client_sock_info_type copy = sock;
    tv_client_del_sock_resp_info_type resp{1, &copy};
    // Inside the broker's deletion callback: there is no caller to give a failure to.
    (void)tv_client_confirm_sock_del(client->conn_hdl, &resp);
}

// Only traces; neither the registration list nor its index is touched here.
void client_reg_resp(TvclClientObject *)
{
    td("TVCL reg Response: ");
}
void client_unreg_resp(TvclClientObject *)
{
    td("TVCL unreg Response: ");
}

} // namespace tvcl
