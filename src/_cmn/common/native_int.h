// Conversion of Python integers to the unsigned native widths that records and platform calls
// take. Shared by the _cmn extension modules, which raise the same errors for the same values:
// OverflowError "value too large to convert to uint16_t" / "can't convert negative value to
// uint16_t" (and likewise for uint8_t and uint32_t), the interpreter's TypeError for a value
// that is not an integer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

namespace orbin
{

namespace detail
{

template <class T> constexpr const char *native_name();
template <> constexpr const char *native_name<uint8_t>()
{
    return "uint8_t";
}
template <> constexpr const char *native_name<uint16_t>()
{
    return "uint16_t";
}
template <> constexpr const char *native_name<uint32_t>()
{
    return "uint32_t";
}

} // namespace detail

template <class T> T to_unsigned(pybind11::handle value)
{
    auto index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw pybind11::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw pybind11::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", detail::native_name<T>());
        throw pybind11::error_already_set();
    }
    if (overflow > 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", detail::native_name<T>());
        throw pybind11::error_already_set();
    }
    return static_cast<T>(v);
}

} // namespace orbin
