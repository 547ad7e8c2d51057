#include "library_use.h"

#include <vector>

#include "module_global.h"
#include "module_state.h"
#include "py_bridge.h"

namespace orbin_api
{

namespace
{

struct LibraryUse {
    py::object context;
    py::object event_manager;
    std::vector<py::object> connection_event_managers; // one per connection that may exist
    size_t connections = 0;                            // started by connect() and not yet ended
};

// Never destroyed: the library may call back until the process ends.
LibraryUse &use()
{
    static auto *kept = new LibraryUse;
    return *kept;
}

// Takes ctx out of the registry of contexts; the registry is the class's own set.
void unregister_context(const py::object &ctx)
{
    py::object holder = orbin::find_global(state().globals, "_ClientCallbackCtx");
    if (!holder)
        return;
    py::object instances = py::getattr(holder, "_instances", py::none());
    if (PySet_Check(instances.ptr()) && PySet_Discard(instances.ptr(), ctx.ptr()) < 0)
        throw py::error_already_set();
}

} // namespace

void library_took(py::object ctx, py::handle evm)
{
    LibraryUse &u = use();
    if (u.context && !u.context.is(ctx))
        unregister_context(u.context);
    u.context = std::move(ctx);
    u.event_manager = py::reinterpret_borrow<py::object>(evm);
}

PyObject *library_context()
{
    return use().context.ptr();
}

void library_connecting()
{
    LibraryUse &u = use();
    ++u.connections;
    for (const py::object &kept : u.connection_event_managers)
        if (kept.is(u.event_manager))
            return;
    u.connection_event_managers.push_back(u.event_manager);
}

void library_notified(const orbin_notif_t &notif)
{
    LibraryUse &u = use();
    bool ended = notif.type == DISCONNECT || (notif.type == CONNECT && !state().errors.is_ok(notif.status));
    if (!ended || u.connections == 0)
        return;
    if (--u.connections == 0) {
        // The caller that dispatches the event manager holds it, so none goes away mid-dispatch.
        std::vector<py::object> released;
        released.swap(u.connection_event_managers);
    }
}

void library_client_gone(PyObject *client)
{
    LibraryUse &u = use();
    if (!u.context)
        return;
    py::object served = orbin::steal_or_throw(PyObject_GetAttr(u.context.ptr(), state().name_obj.ptr()));
    if (served.ptr() == client)
        unregister_context(u.context);
}

} // namespace orbin_api
