// A module global, read at each use as Python code reads one.
#pragma once

#include <pybind11/pybind11.h>

namespace orbin
{

// The interned str of name, for a name looked up often.
pybind11::str interned(const char *name);

// globals[name], or an empty object when the module has no such name.
pybind11::object find_global(pybind11::handle globals, const char *name);

// globals[name]; NameError "name '<name>' is not defined" when the module has no such name.
// A name read often is best given as an interned str, made once: no text is converted then.
pybind11::object module_global(pybind11::handle globals, pybind11::handle name);
pybind11::object module_global(pybind11::handle globals, const char *name);

} // namespace orbin
