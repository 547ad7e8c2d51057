/*
 * Formats C arguments into an owned Python string.
 */
#include "format_text.h"

#include <cstdarg>

namespace orbin
{

pybind11::str format_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    PyObject *text = PyUnicode_FromFormatV(format, args);
    va_end(args);
    // va_end has already run, so throwing here leaves no argument list open.
    if (!text)
        throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

} // namespace orbin
