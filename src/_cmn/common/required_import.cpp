/*
 * Imports a module and looks up each listed name at once, discarding the values found.
 */
#include "required_import.h"

namespace orbin
{

pybind11::module_ required_import(const char *module, std::initializer_list<const char *> names)
{
    pybind11::module_ imported = pybind11::module_::import(module);
    for (const char *name : names)
        pybind11::getattr(imported, name);
    return imported;
}

} // namespace orbin
