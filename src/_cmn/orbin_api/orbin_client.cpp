/*
 * Implements the OrbinClient Python type and the module function that rebuilds a pickled one. The
 * constructor only checks and stores the six fields; init() then turns the stored event manager
 * into a native handle and gives the library a context made from the client. The connect,
 * disconnect and send methods act on the process-wide library and take nothing from the client
 * object. Method bodies run inside guarded or run_guarded, the bridge from C++ exceptions to
 * Python errors. Pickling and unpickling share one field order, and unpickling needs the type to
 * have been added first.
 */
#include "orbin_client.h"

#include <structmember.h>

#include <array>

#include "callback_holders.h"
#include "client_type.h"
#include "dummy_logger.h"
#include "entry_points.h"
#include "format_text.h"
#include "library_use.h"
#include "module_global.h"
#include "module_state.h"
#include "orbin_async_api.h"
#include "platform_error.h"
#include "py_call.h"
#include "py_function.h"
#include "request_fill.h"

namespace orbin_api
{

namespace
{

// Layout number of the pickled state: the six fields, in this order.
constexpr long kPickleChecksum = 0x62cc4ed;
// Spelled as a macro so that it can be joined to the literals of the error messages. It must list
// the same names in the same order as pickled_fields.
#define ORBIN_PICKLE_FIELDS "(_connected_cb, _disconnected_cb, _evm, _init_status_cb, _logger, _user_resp_cb)"
constexpr Py_ssize_t kPickleFieldCount = 6;

// An unchecked cast: self must be an OrbinClient or an instance of a subclass.
OrbinClientObject *as_client(PyObject *self)
{
    return reinterpret_cast<OrbinClientObject *>(self);
}

// The six fields in their pickling order.
std::array<PyObject **, kPickleFieldCount> pickled_fields(OrbinClientObject *c)
{
    // Addresses, not values, so that one list serves client_reduce, which reads the fields, and
    // unpickle_orbin_client, which replaces them. Changing the order here changes the meaning of
    // states already pickled.
    return {&c->connected_cb, &c->disconnected_cb, &c->evm, &c->init_status_cb, &c->logger, &c->user_resp_cb};
}

// Gives the shared slot functions access to this object's references. The weak reference list is
// separate because it is not a field to pickle.
struct Fields {
    static std::array<PyObject **, kPickleFieldCount> of(PyObject *self) { return pickled_fields(as_client(self)); }
    static PyObject **weakrefs(PyObject *self) { return &as_client(self)->weakrefs; }
};
using Slots = orbin::ClientSlots<Fields>;

void set_field(PyObject *&field, py::handle value)
{
    // The new value is in place before the old one is released, because that release may run
    // Python code that reads the field.
    Py_SETREF(field, new_ref(value.ptr()));
}

// A name of the module's namespace, read when it is used, as Python code would read a global.
py::object module_global(const char *name)
{
    return orbin::module_global(state().globals, name);
}

// Raises TalvoError(code, text) unless the platform calls code a success.
void check(uint32_t code, const char *text)
{
    if (!state().errors.is_ok(code))
        raise_talvo_error(code, text);
}

// The native handle of the client's event manager. A client made with evm=None (or given
// anything else through unpickling) has none, and init() says so instead of guessing one.
evm_t *native_evm_handle(PyObject *evm)
{
    if (evm == Py_None)
        orbin::raise(PyExc_TypeError, "OrbinClient.init() needs an EventManager: this client was made with evm=None");
    // The instance test may run Python code and has three outcomes: 1, 0, or -1 with an error set.
    int is_evm = PyObject_IsInstance(evm, state().event_manager_class.ptr());
    if (is_evm < 0)
        throw py::error_already_set();
    if (!is_evm)
        orbin::raise(PyExc_TypeError, "OrbinClient.init() needs an EventManager, not %.200s", Py_TYPE(evm)->tp_name);
    py::object handle = py::getattr(evm, "_native_handle");
    void *ptr = PyLong_AsVoidPtr(handle.ptr());
    // Null alone does not mean failure, since the integer 0 converts to it too; the error
    // indicator tells the two apart.
    if (!ptr && PyErr_Occurred())
        throw py::error_already_set();
    return static_cast<evm_t *>(ptr);
}

// The library keeps one client per process: it calls back only the client that initialised it
// last. init() of another client, while the one the library serves is alive, would silently take
// every later notification and response from it, so it is refused.
void refuse_second_client(PyObject *self)
{
    PyObject *context = library_context();
    if (!context)
        return;
    py::object served = steal_or_throw(PyObject_GetAttr(context, state().name_obj.ptr()));
    // None or this same client passes, so init() may be repeated on the client that the library
    // already serves.
    if (!served.is_none() && served.ptr() != self)
        orbin::raise(PyExc_RuntimeError,
                     "OrbinClient.init(): the client library serves one client per process, and another "
                     "OrbinClient that is still alive has initialised it");
}

// TypeError naming the constructor's argument, unless value is None or passes check.
void check_argument(const char *name, PyObject *value, bool ok, const char *expected)
{
    // Callers compute ok for None as well, where it is false (None is not callable), so None has
    // to be exempted here.
    if (value != Py_None && !ok)
        orbin::raise_argument_type("OrbinClient", name, expected, value);
}

// --- type slots -------------------------------------------------------------------------

PyObject *client_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // Done here and not in client_init, because unpickling makes a client through __new__ alone
    // and the fields must still not be null.
    Slots::set_none(self);
    return self;
}

// Stores the constructor's arguments. The argument checks all come before the first set_field, so
// a rejected argument leaves the fields as they were, also when __init__ is called again on a live
// client.
int client_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *keywords[] = {"evm",     "init_status_cb", "connected_cb", "disconnected_cb",
                                     "resp_cb", "logger",         nullptr};
    PyObject *evm = nullptr;
    PyObject *cbs[4] = {Py_None, Py_None, Py_None, Py_None};
    PyObject *logger = Py_None;
    // Only evm is required and may be positional; what follows the $ is keyword-only. The
    // addresses must follow the order of keywords, and the parsed references are borrowed from the
    // caller.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$OOOOO:OrbinClient", const_cast<char **>(keywords), &evm, &cbs[0],
                                     &cbs[1], &cbs[2], &cbs[3], &logger))
        return -1;
    bool ok = run_guarded([&] {
        auto &s = state();
        if (evm != Py_None) {
            int is_evm = PyObject_IsInstance(evm, s.event_manager_class.ptr());
            if (is_evm < 0)
                throw py::error_already_set();
            if (!is_evm)
                orbin::raise(PyExc_TypeError,
                             "Argument 'evm' has incorrect type (expected EventManager or None, got %.200s)",
                             Py_TYPE(evm)->tp_name);
        }
        const char *callback_names[4] = {"init_status_cb", "connected_cb", "disconnected_cb", "resp_cb"};
        for (int i = 0; i < 4; ++i)
            check_argument(callback_names[i], cbs[i], PyCallable_Check(cbs[i]), "callable or None");
        check_argument("logger", logger, py::hasattr(logger, "info"), "an object with an info method, or None");
        auto *c = as_client(self);
        set_field(c->evm, evm);
        py::object stored_callback = module_global("_StoredCallback");
        // Same order as callback_names: cbs[3], passed as resp_cb, ends up in user_resp_cb. A
        // callback of None is wrapped like the others.
        PyObject **holders[4] = {&c->init_status_cb, &c->connected_cb, &c->disconnected_cb, &c->user_resp_cb};
        for (int i = 0; i < 4; ++i)
            set_field(*holders[i], stored_callback(py::handle(cbs[i])));
        set_field(c->logger,
                  logger == Py_None ? orbin::dummy_logger(s.get_logger) : py::reinterpret_borrow<py::object>(logger));
    });
    return ok ? 0 : -1;
}

// Takes the client's context out of the registry (library_use.h) and detaches every callback
// context of the client while the contexts' weak references still
// lead to it (the interpreter raises the reference count again for the call).
void client_finalize(PyObject *self)
{
    // Errors go to write_unraisable because a finalizer has no caller that could catch them.
    orbin::native_callback(
        "_orbin_api.OrbinClient.__dealloc__", [self] { library_client_gone(self); }, orbin::write_unraisable);
    orbin::cleanup_client_contexts(state().globals, self, "_orbin_api.OrbinClient.__dealloc__");
}

// --- methods ----------------------------------------------------------------------------

PyObject *client_init_library(PyObject *self, PyObject *)
{
    return guarded([&] {
        // An own reference, because the checks below can run Python code that replaces the field;
        // library_took needs the same object afterwards.
        py::object evm = py::reinterpret_borrow<py::object>(as_client(self)->evm);
        evm_t *handle = native_evm_handle(evm.ptr());
        refuse_second_client(self);
        py::object ctx = module_global("_ClientCallbackCtx")(py::handle(self));
        orbin_init_params_t params = library_init_params(handle, ctx.ptr());
        uint32_t code = orbin_init_async(&params);
        // Comes before check, which may throw: params carried a raw pointer to ctx, and unwinding
        // would otherwise drop the reference held here even though the library has seen that
        // pointer.
        library_took(std::move(ctx), evm);
        check(code, "Client init failed");
        return new_ref(Py_None);
    });
}

// The client is not looked at: the connection belongs to the library, and whether init() has been
// called is left to the library's return code.
PyObject *client_connect(PyObject *, PyObject *)
{
    return guarded([] {
        check(orbin_connect_async(), "Client connect failed");
        // Reached only when the library accepted the call, since check throws otherwise.
        library_connecting();
        return new_ref(Py_None);
    });
}

PyObject *client_disconnect(PyObject *, PyObject *)
{
    return guarded([] {
        check(orbin_disconnect_async(), "Client disconnect failed");
        return new_ref(Py_None);
    });
}

PyObject *client_send_request(PyObject *, PyObject *request)
{
    return guarded([&] {
        // Zeroed because the fill sets only the members it needs: with an empty run_cmd, a
        // registration leaves req.app_reg.run_cmd null. A failed fill throws before anything is
        // sent.
        orbin_msg_t msg{};
        EncodedTexts texts; // the record points into these until the send returns
        fill_msg_from_request(request, msg, texts);
        check(orbin_send_msg_async(&msg), "Client send failed");
        return new_ref(Py_None);
    });
}

// Returns (_unpickle_OrbinClient, (type, checksum, state)). The state has six items, or seven when
// the instance has a __dict__: a subclass instance with x = 1 adds {"x": 1} at the end. Using the
// instance's own type lets a subclass come back as itself.
PyObject *client_reduce(PyObject *self, PyObject *)
{
    return guarded([&] {
        auto *c = as_client(self);
        py::list fields;
        for (PyObject **field : pickled_fields(c))
            fields.append(py::handle(*field));
        py::object dict = py::getattr(self, "__dict__", py::none()); // a subclass's instances have one
        if (!dict.is_none())
            fields.append(dict);
        py::tuple args = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(self))),
                                        py::int_(kPickleChecksum), py::tuple(fields));
        return py::make_tuple(module_global("_unpickle_OrbinClient"), args).release().ptr();
    });
}

// The text before "--" in each docstring is the signature that Python's introspection reads. The
// null entry ends the table.
PyMethodDef client_methods[] = {
    {"init", client_init_library, METH_NOARGS,
     "init($self, /)\n--\n\nInitialises the client library with this client's event manager and callbacks. An "
     "INIT_STATUS notification follows. Raises TalvoError (\"Client init failed\"). One client per process: "
     "raises RuntimeError while another OrbinClient that is still alive has initialised the library."},
    {"connect", client_connect, METH_NOARGS,
     "connect($self, /)\n--\n\nConnects to the manager's server. A CONNECT notification follows. Raises TalvoError "
     "(\"Client connect failed\")."},
    {"disconnect", client_disconnect, METH_NOARGS,
     "disconnect($self, /)\n--\n\nCloses the connection. A DISCONNECT notification follows. Raises TalvoError "
     "(\"Client disconnect failed\")."},
    {"send_request", client_send_request, METH_O,
     "send_request($self, request, /)\n--\n\nSends one request record of mervo.orbin._cmn.requests; its response "
     "arrives later through resp_cb. Raises TalvoError (\"Client send failed\") when the library refuses it."},
    {"__reduce__", client_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nPickles the client's six fields."},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec takes the weak reference offset from this specially named member. Without it
// instances could not be weakly referenced, which the callback contexts depend on.
PyMemberDef client_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(OrbinClientObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

char client_doc[] =
    "OrbinClient(evm, *, init_status_cb=None, connected_cb=None, disconnected_cb=None, resp_cb=None, logger=None)\n"
    "--\n\n"
    "Client of the application manager's server. Callbacks are called with keyword arguments from the event "
    "manager's dispatch: init_status_cb(exception=), connected_cb(exception=), disconnected_cb(reason=), "
    "resp_cb(response=).";

// The traverse slot is required by Py_TPFLAGS_HAVE_GC in the spec below. Callbacks, event manager
// or logger may lead back to the client, a cycle that reference counts alone cannot free.
PyType_Slot client_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(client_new)},
    {Py_tp_init, reinterpret_cast<void *>(client_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(Slots::dealloc)},
    {Py_tp_finalize, reinterpret_cast<void *>(client_finalize)},
    {Py_tp_traverse, reinterpret_cast<void *>(Slots::traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(Slots::clear)},
    {Py_tp_methods, client_methods},
    {Py_tp_members, client_members},
    {Py_tp_doc, client_doc},
    {0, nullptr},
};

// The part of the name before the last dot becomes the type's __module__. Py_TPFLAGS_BASETYPE
// permits the subclasses that pickling allows for.
PyType_Spec client_spec = {
    "mervo.orbin._cmn._orbin_api.OrbinClient",
    sizeof(OrbinClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    client_slots,
};

} // namespace

// Null until add_orbin_client_type runs; unpickle_orbin_client uses it without a test.
PyTypeObject *OrbinClientType = nullptr;

void add_orbin_client_type(py::module_ &m)
{
    py::object type = steal_or_throw(PyType_FromSpec(&client_spec));
    // The module takes its own reference, so the one released below keeps the type alive even if
    // the attribute is deleted.
    m.add_object("OrbinClient", type);
    OrbinClientType = reinterpret_cast<PyTypeObject *>(type.release().ptr()); // kept for the process
}

namespace
{

py::object unpickle_orbin_client(py::handle cls, py::handle checksum, py::handle state_tuple)
{
    int same = PyObject_RichCompareBool(checksum.ptr(), py::int_(kPickleChecksum).ptr(), Py_EQ);
    if (same < 0)
        throw py::error_already_set();
    if (!same) {
        // A checksum of 5 gives "Incompatible checksums (5 vs 0x62cc4ed = (_connected_cb, ...".
        // The expected number is written out in the text, so it must change together with
        // kPickleChecksum.
        py::str text =
            orbin::format_text("Incompatible checksums (%S vs 0x62cc4ed = " ORBIN_PICKLE_FIELDS ")", checksum.ptr());
        PyErr_SetObject(state().pickle_error.ptr(), text.ptr());
        throw py::error_already_set();
    }
    // OrbinClient.__new__(cls): a client (or a subclass's) without running the constructor.
    py::object result = py::handle(reinterpret_cast<PyObject *>(OrbinClientType)).attr("__new__")(cls);
    // Without a state the client is returned with its fields still None.
    if (state_tuple.is_none())
        return result;
    if (!PyTuple_Check(state_tuple.ptr()) || PyTuple_GET_SIZE(state_tuple.ptr()) < kPickleFieldCount)
        orbin::raise(PyExc_TypeError, "OrbinClient state must be a tuple of its 6 fields " ORBIN_PICKLE_FIELDS);
    auto *c = as_client(result.ptr());
    auto fields = pickled_fields(c);
    // Tuple items are borrowed and set_field takes its own references. Values are not type-checked
    // here; a wrong evm is refused later by native_evm_handle.
    for (Py_ssize_t i = 0; i < kPickleFieldCount; ++i)
        set_field(*fields[i], PyTuple_GET_ITEM(state_tuple.ptr(), i));
    // The seventh item is the saved __dict__; it is skipped when the rebuilt object has none.
    if (PyTuple_GET_SIZE(state_tuple.ptr()) > kPickleFieldCount && py::hasattr(result, "__dict__"))
        result.attr("__dict__").attr("update")(py::handle(PyTuple_GET_ITEM(state_tuple.ptr(), kPickleFieldCount)));
    return result;
}

PyObject *unpickle(PyObject *, PyObject *args)
{
    PyObject *cls, *checksum, *state_tuple;
    if (!PyArg_ParseTuple(args, "OOO:_unpickle_OrbinClient", &cls, &checksum, &state_tuple))
        return nullptr;
    return guarded([&] { return unpickle_orbin_client(cls, checksum, state_tuple).release().ptr(); });
}

// Must have static lifetime: the function object keeps a pointer to this definition.
PyMethodDef unpickle_def = {"_unpickle_OrbinClient", unpickle, METH_VARARGS,
                            "_unpickle_OrbinClient(cls, checksum, state, /)\n--\n\nRebuilds a pickled OrbinClient "
                            "without running its constructor."};

} // namespace

void add_unpickle_function(py::module_ &m)
{
    // Becomes the function's __module__, which pickle combines with its name to find it again.
    py::object name = m.attr("__name__");
    m.add_object("_unpickle_OrbinClient", steal_or_throw(PyCFunction_NewEx(&unpickle_def, m.ptr(), name.ptr())));
}

} // namespace orbin_api
