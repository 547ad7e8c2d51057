// Installs the callback holders _StoredCallback and _ClientCallbackCtx into an extension
// module. Every module that includes this gets its own copy of the classes, with its own
// registry of contexts.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "callback_holders_source.h" // generated: kCallbackHoldersSource

namespace orbin {

inline void install_callback_holders(pybind11::module_ &m)
{
    pybind11::exec(kCallbackHoldersSource, m.attr("__dict__"));
}

} // namespace orbin
