// The logger of a client made without one.
#pragma once

#include <pybind11/pybind11.h>

namespace orbin
{

// get_logger("dummy"), a standard logger made silent: it no longer propagates to its parents.
// While assertions are on (python without -O), a handler of its own fails the assertion that
// it is silent: AssertionError, without a text.
pybind11::object dummy_logger(pybind11::handle get_logger);

} // namespace orbin
