// Module functions and methods written over the C API, the one way every extension module
// defines them:
// - help() and inspect.signature() show the parameters: the docstring starts with
//   "name(parameters)\n--\n\n", from which the interpreter takes __text_signature__;
// - the interpreter parses the arguments (PyArg_ParseTupleAndKeywords), with its own TypeError
//   for a missing, surplus or unknown argument;
// - a C++ exception of the body becomes the pending Python exception (run_guarded).
//
//   PyObject *register_ports(PyObject *, PyObject *args, PyObject *kwds)
//   {
//       static const char *const keywords[] = {"app_name", "flow", "flow_ports", nullptr};
//       return orbin::call_with<3>(args, kwds, "OOO:register_ports", keywords, [](const orbin::Args<3> &a) {
//           ...
//           return py::none();
//       });
//   }
//   PyMethodDef functions[] = {{"register_ports", orbin::keywords_fn(register_ports), METH_VARARGS | METH_KEYWORDS,
//                               "register_ports(app_name, flow, flow_ports)\n--\n\nRecords ..."}, ...};
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <utility>

#include "py_bridge.h"

namespace orbin
{

// The arguments of one call, borrowed; nullptr for an optional argument that was not given.
template <std::size_t N> using Args = std::array<PyObject *, N>;

namespace detail
{

template <std::size_t N, std::size_t... I>
bool parse(PyObject *args, PyObject *kwds, const char *format, const char *const *keywords, Args<N> &out,
           std::index_sequence<I...>)
{
    return PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char **>(keywords), &out[I]...);
}

} // namespace detail

// Parses a call's arguments as objects (format holds only "O", "|", "$" and ":name"; an empty
// keyword marks a positional-only parameter) and runs body with them; body returns a
// py::object, the call's result.
template <std::size_t N, class Body>
PyObject *call_with(PyObject *args, PyObject *kwds, const char *format, const char *const (&keywords)[N + 1],
                    Body &&body) noexcept
{
    Args<N> parsed{};
    if (!detail::parse<N>(args, kwds, format, keywords, parsed, std::make_index_sequence<N>()))
        return nullptr;
    return guarded([&] { return body(std::as_const(parsed)).release().ptr(); });
}

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction a PyMethodDef holds.
inline PyCFunction keywords_fn(PyCFunctionWithKeywords fn)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Adds the functions of defs (ended by an entry without a name) to the module m: plain
// functions of the module, which help() lists under it.
void add_functions(pybind11::module_ &m, PyMethodDef *defs);

// TypeError "<function>() argument '<parameter>' must be <expected>, not <type of value>".
[[noreturn]] void raise_argument_type(const char *function, const char *parameter, const char *expected,
                                      pybind11::handle value);

} // namespace orbin
