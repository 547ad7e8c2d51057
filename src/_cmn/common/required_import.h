// What a module needs of the platform's packages at import.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace orbin
{

// Imports the module named module and looks each of names up in it now (a real lookup, not
// pybind11's lazy attribute accessor): a missing one raises AttributeError, which fails the
// import of the calling extension module.
pybind11::module_ required_import(const char *module, std::initializer_list<const char *> names = {});

} // namespace orbin
