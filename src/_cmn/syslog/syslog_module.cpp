// mervo.orbin._cmn._syslog: one Python function per catalogue message; each checks and converts
// its arguments, then raises the message through the platform's tamo_errmsg().
#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <string>

#include "message_catalogue.h"
#include "message_records.h"
#include "native_int.h"
#include "tamo.h"

namespace py = pybind11;
using namespace orbin::syslog;

namespace
{

// One converted argument: a NUL-terminated text or an unsigned number.
struct Value {
    bool is_text;
    const char *text;
    unsigned int number;
};

// Calls tamo_errmsg() with every value under its own C type.
template <class... Done> void send(const tamo_msg_rec_t *rec, int severity, const Value *v, size_t n, Done... done)
{
    if constexpr (sizeof...(Done) < kMaxParams) {
        if (n > 0) {
            if (v->is_text)
                send(rec, severity, v + 1, n - 1, done..., v->text);
            else
                send(rec, severity, v + 1, n - 1, done..., v->number);
            return;
        }
    }
    tamo_errmsg(rec, severity, done...);
}

[[noreturn]] void raise_count(const Message &m, size_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", m.name, "exactly",
                 Py_ssize_t(m.param_count), m.param_count == 1 ? "" : "s", Py_ssize_t(given));
    throw py::error_already_set();
}

// Matches positional and keyword arguments to the message's parameters.
std::array<py::handle, kMaxParams> bind_arguments(const Message &m, const py::args &args, const py::kwargs &kwargs)
{
    size_t given = args.size();
    if (given > m.param_count)
        raise_count(m, given);
    std::array<py::handle, kMaxParams> slots{};
    for (size_t i = 0; i < given; ++i)
        slots[i] = PyTuple_GET_ITEM(args.ptr(), Py_ssize_t(i));
    for (auto [key, value] : kwargs) {
        std::string name = py::str(key);
        size_t i = 0;
        while (i < m.param_count && name != m.params[i].name)
            ++i;
        if (i == m.param_count) {
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", m.name, key.ptr());
            throw py::error_already_set();
        }
        if (slots[i]) {
            PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for argument '%s'", m.name, m.params[i].name);
            throw py::error_already_set();
        }
        slots[i] = value;
    }
    for (size_t i = 0; i < m.param_count; ++i)
        if (!slots[i])
            raise_count(m, given);
    return slots;
}

Value convert(const Message &m, const Param &p, py::handle v)
{
    switch (p.kind) {
    case Kind::Text:
        if (PyBytes_Check(v.ptr()))
            return {true, PyBytes_AS_STRING(v.ptr()), 0};
        if (PyByteArray_Check(v.ptr()))
            return {true, PyByteArray_AS_STRING(v.ptr()), 0};
        PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be bytes or bytearray, not %.200s", m.name, p.name,
                     Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    case Kind::U16:
        return {false, nullptr, orbin::to_unsigned<uint16_t>(v)};
    case Kind::U32:
        return {false, nullptr, orbin::to_unsigned<uint32_t>(v)};
    }
    throw std::logic_error("unknown parameter kind");
}

py::object raise_message(Position pos, const py::args &args, const py::kwargs &kwargs)
{
    const Message &m = kMessages[pos];
    std::array<py::handle, kMaxParams> slots = bind_arguments(m, args, kwargs);
    std::array<Value, kMaxParams> values{};
    for (size_t i = 0; i < m.param_count; ++i)
        values[i] = convert(m, m.params[i], slots[i]);
    send(message_record(pos), m.severity, values.data(), m.param_count);
    return py::none();
}

// The wrapper: positional arguments only, text strings encoded as ASCII, everything else as is.
// It belongs to the module scope (may be null).
py::object str_to_bytes_in(py::object func, py::handle scope)
{
    std::string name = py::str(py::getattr(func, "__name__", py::str("wrapper")));
    py::object doc = py::getattr(func, "__doc__", py::none());
    auto wrapper = [func, name](const py::args &args, const py::kwargs &kwargs) -> py::object {
        if (!kwargs.empty()) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name.c_str());
            throw py::error_already_set();
        }
        py::tuple encoded(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            py::handle arg = PyTuple_GET_ITEM(args.ptr(), Py_ssize_t(i));
            if (PyUnicode_Check(arg.ptr())) {
                auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsASCIIString(arg.ptr()));
                if (!bytes)
                    throw py::error_already_set();
                encoded[i] = bytes;
            } else {
                encoded[i] = arg;
            }
        }
        return func(*encoded);
    };
    std::string text = doc.is_none() ? std::string() : std::string(py::str(doc));
    py::options options; // the wrapper keeps func's docstring as it stands
    options.disable_function_signatures();
    return py::cpp_function(wrapper, py::name(name.c_str()), py::scope(scope), py::doc(text.c_str()));
}

py::object str_to_bytes(py::object func)
{
    py::object module_name = py::getattr(func, "__module__", py::none());
    py::object module = module_name.is_none() ? py::object(py::none())
                                              : py::module_::import("sys").attr("modules").attr("get")(module_name);
    return str_to_bytes_in(func, module.is_none() ? py::handle() : py::handle(module));
}

std::string describe(const Message &m)
{
    std::string doc =
        "Raises " + std::string(m.mnemonic) + " (severity " + std::to_string(m.severity) + "): \"" + m.text + "\".";
    if (m.param_count) {
        doc += " Arguments:";
        for (size_t i = 0; i < m.param_count; ++i)
            doc += std::string(i ? ", " : " ") + m.params[i].name +
                   (m.params[i].kind == Kind::Text  ? " (bytes)"
                    : m.params[i].kind == Kind::U16 ? " (uint16)"
                                                    : " (uint32)");
        doc += (m.flags & kEnc) ? "; positional only, text strings are encoded as ASCII." : ".";
    }
    return doc;
}

} // namespace

PYBIND11_MODULE(_syslog, m)
{
    m.doc() = "The application manager's system messages: one function per message, raised through the "
              "platform's system-message service.";
    py::options options; // each docstring tells the message and its arguments itself
    options.disable_function_signatures();
    m.attr("_str_to_bytes") =
        py::cpp_function(&str_to_bytes, py::name("_str_to_bytes"), py::arg("func"), py::scope(m),
                         py::doc("Decorator: the wrapper refuses keyword arguments, encodes each text-string "
                                 "argument as ASCII bytes and calls func with the results."));
    for (size_t i = 0; i < kMessageCount; ++i) {
        const Message &msg = kMessages[i];
        Position pos = Position(i);
        py::object fn = py::cpp_function(
            [pos](const py::args &args, const py::kwargs &kwargs) { return raise_message(pos, args, kwargs); },
            py::name(msg.name), py::scope(m), py::doc(describe(msg).c_str()));
        if (msg.flags & kEnc)
            fn = str_to_bytes_in(fn, m);
        m.attr(msg.name) = fn;
    }
    py::list all;
    for (const char *name :
         {"docker_daemon_unreachable", "docker_rm_failed", "docker_rmi_failed", "app_activate_failed",
          "app_recovery_failed", "app_cleanup_failed", "daemon_deactivate_failed", "rsync_failed", "makedirs_failed",
          "docker_load_failed", "port_registration_failed"})
        all.append(name);
    m.attr("__all__") = all;
}
