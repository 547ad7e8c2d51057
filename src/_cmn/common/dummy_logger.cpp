/*
 * Fetches the "dummy" logger and cuts it off from its parents; unless python runs with -O, one
 * that has handlers is refused.
 */
#include "dummy_logger.h"

namespace orbin
{

namespace py = pybind11;

py::object dummy_logger(py::handle get_logger)
{
    py::object logger = get_logger("dummy");
    logger.attr("propagate") = false;
    py::object flags = py::module_::import("sys").attr("flags");
    if (py::int_(flags.attr("optimize")).cast<long>() == 0 && py::bool_(logger.attr("handlers"))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    return logger;
}

} // namespace orbin
