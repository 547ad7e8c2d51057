// Texts the modules log or raise, built by the interpreter's own formatter.
#pragma once

#include <pybind11/pybind11.h>

namespace orbin
{

// PyUnicode_FromFormat into a str: %S inserts str() of an object, %R its repr(), %u, %zu and
// the other C conversions a number. Raises what formatting raises.
pybind11::str format_text(const char *format, ...);

} // namespace orbin
