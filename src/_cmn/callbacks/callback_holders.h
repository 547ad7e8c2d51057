// Installs the callback holders _StoredCallback and _ClientCallbackCtx into an extension
// module. Every module that includes this gets its own copy of the classes, with its own
// registry of contexts.
#pragma once

#include <pybind11/pybind11.h>

#include "callback_holders_source.h" // generated: kCallbackHoldersSource
#include "module_global.h"
#include "py_bridge.h"

namespace orbin
{

// The name tracebacks show for frames of the holders' code.
inline constexpr const char kCallbackHoldersFile[] = "mervo/orbin/_cmn/callback_holders.py";

// Runs the holders' source in a namespace of its own and copies only the two classes into `m`,
// so the helpers they import stay out of the module. The namespace carries a loader that hands
// the source to linecache, so tracebacks through the holders show their lines.
inline void install_callback_holders(pybind11::module_ &m)
{
    namespace py = pybind11;
    py::module_ builtins = py::module_::import("builtins");
    py::str source(kCallbackHoldersSource);

    py::dict ns;
    ns["__builtins__"] = builtins;
    ns["__name__"] = m.attr("__name__"); // the classes' __module__
    ns["__loader__"] = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("get_source") = py::cpp_function([source](py::object) { return source; }));

    py::object code = builtins.attr("compile")(source, kCallbackHoldersFile, "exec");
    builtins.attr("exec")(code, ns);
    for (const char *name : {"_StoredCallback", "_ClientCallbackCtx"})
        m.attr(name) = ns[name];
}

// The finalizer's part of a client of the module whose namespace is globals: detaches every
// callback context of the client while the contexts' weak references still lead to it. While
// the interpreter tears the module down, the holder class is gone (or None) and nothing is done.
// An exception is written as unraisable under the name where; one that was pending when the
// finalizer was called is pending again afterwards.
inline void cleanup_client_contexts(pybind11::handle globals, PyObject *client, const char *where) noexcept
{
    native_callback(
        where,
        [&] {
            pybind11::object holder = find_global(globals, "_ClientCallbackCtx");
            if (holder && pybind11::bool_(holder))
                holder.attr("cleanup")(pybind11::handle(client));
        },
        write_unraisable);
}

} // namespace orbin
