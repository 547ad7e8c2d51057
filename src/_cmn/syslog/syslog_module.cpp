// mervo.orbin._cmn._syslog: one Python function per catalogue message; each checks and converts
// its arguments, then raises the message through the platform's tamo_errmsg().
#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <string>

#include "message_catalogue.h"
#include "message_records.h"
#include "native_int.h"
#include "py_function.h"
#include "tamo.h"

namespace py = pybind11;
using namespace orbin::syslog;

namespace
{

// One converted argument: a NUL-terminated text or an unsigned number.
struct Value {
    // Selects which of the next two members counts; the other is null or 0.
    bool is_text;
    // Points into the buffer of the caller's bytes or bytearray object, or of the encoded copy, so
    // that object has to outlive the send() call.
    const char *text;
    unsigned int number;
};

// Calls tamo_errmsg() with every value under its own C type.
template <class... Done> void send(const tamo_msg_rec_t *rec, int severity, const Value *v, size_t n, Done... done)
{
    // Each step moves one value from the runtime array into the typed pack. For
    // port_registration_failed the pack grows from nothing to (unsigned int) and then (unsigned
    // int, const char *), and the call is made at n == 0. The constexpr limit ends the
    // instantiation at kMaxParams values; a runtime test on n alone would let the compiler recurse
    // without end.
    if constexpr (sizeof...(Done) < kMaxParams) {
        if (n > 0) {
            if (v->is_text)
                send(rec, severity, v + 1, n - 1, done..., v->text);
            else
                send(rec, severity, v + 1, n - 1, done..., v->number);
            return;
        }
    }
    (void)tamo_errmsg(rec, severity, done...); // fails only for a null record; this is the catalogue's
}

// Serves both too many and too few arguments. given counts positional arguments only, so
// install_failed(rpm=b"x") reports "takes exactly 2 positional arguments (0 given)".
[[noreturn]] void raise_count(const Message &m, size_t given)
{
    orbin::raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", m.name, "exactly",
                 Py_ssize_t(m.param_count), m.param_count == 1 ? "" : "s", Py_ssize_t(given));
}

// Matches positional and keyword arguments to the message's parameters.
std::array<PyObject *, kMaxParams> bind_arguments(const Message &m, PyObject *args, PyObject *kwargs)
{
    size_t given = size_t(PyTuple_GET_SIZE(args));
    if (given > m.param_count)
        raise_count(m, given);
    // Null marks a parameter that is not filled yet. The pointers are borrowed from args and
    // kwargs, which must stay alive while the slots are used.
    std::array<PyObject *, kMaxParams> slots{};
    for (size_t i = 0; i < given; ++i)
        slots[i] = PyTuple_GET_ITEM(args, Py_ssize_t(i));
    Py_ssize_t at = 0;
    PyObject *key, *value;
    // kwargs is null when the call has no keywords.
    while (kwargs && PyDict_Next(kwargs, &at, &key, &value)) {
        size_t i = 0;
        while (i < m.param_count && PyUnicode_CompareWithASCIIString(key, m.params[i].name) != 0)
            ++i;
        if (i == m.param_count)
            orbin::raise(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", m.name, key);
        // Dictionary keys are unique, so a filled slot means that the parameter was also passed by
        // position.
        if (slots[i])
            orbin::raise(PyExc_TypeError, "%.200s() got multiple values for argument '%s'", m.name, m.params[i].name);
        slots[i] = value;
    }
    for (size_t i = 0; i < m.param_count; ++i)
        if (!slots[i])
            raise_count(m, given);
    return slots;
}

// given is the argument as the caller passed it (before a text string was encoded), for the
// error's text.
Value convert(const Message &m, const Param &p, py::handle v, py::handle given)
{
    switch (p.kind) {
    case Kind::Text:
        // The pointer is taken without a copy. A str is refused here, so install_failed, which
        // lacks kEnc, needs its texts as bytes.
        if (PyBytes_Check(v.ptr()))
            return {true, PyBytes_AS_STRING(v.ptr()), 0};
        if (PyByteArray_Check(v.ptr()))
            return {true, PyByteArray_AS_STRING(v.ptr()), 0};
        orbin::raise_argument_type(m.name, p.name, "bytes or bytearray", v);
    case Kind::U16:
    case Kind::U32:
        // Accepts any object with __index__ and refuses floats. The original argument is tested
        // because encoding may have turned a str into bytes: for port_registration_failed("80",
        // "x") the error then speaks of the str the caller passed.
        if (!PyIndex_Check(given.ptr()))
            orbin::raise_argument_type(m.name, p.name, "int", given);
        if (p.kind == Kind::U16)
            return {false, nullptr, orbin::to_unsigned<uint16_t>(v)};
        return {false, nullptr, orbin::to_unsigned<uint32_t>(v)};
    }
    throw std::logic_error("unknown parameter kind");
}

// args with each text string encoded as ASCII, as _str_to_bytes passes them on.
py::tuple encoded_arguments(const char *name, PyObject *args, PyObject *kwargs)
{
    // An empty dictionary passes, as it carries no argument.
    if (kwargs && PyDict_GET_SIZE(kwargs))
        orbin::raise(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
    py::tuple encoded(PyTuple_GET_SIZE(args));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        py::handle arg = PyTuple_GET_ITEM(args, i);
        // A text string with a non-ASCII character makes the call fail with Python's encoding
        // error. Other objects go into the new tuple unchanged, with a reference of their own.
        encoded[size_t(i)] = PyUnicode_Check(arg.ptr()) ? orbin::steal_or_throw(PyUnicode_AsASCIIString(arg.ptr()))
                                                        : py::reinterpret_borrow<py::object>(arg);
    }
    return encoded;
}

// Runs one message from Python arguments to tamo_errmsg(): encode if flagged, bind to parameters,
// convert, send. All values are converted before anything is sent, so a bad argument raises no
// message.
py::object raise_message(Position pos, PyObject *args, PyObject *kwargs)
{
    const Message &m = kMessages[pos];
    // Declared outside the branch because the slots and the text pointers borrow from this tuple
    // until send() returns.
    py::tuple encoded;
    PyObject *bound_args = args;
    if (m.flags & kEnc) {
        encoded = encoded_arguments(m.name, args, kwargs);
        bound_args = encoded.ptr();
        // encoded_arguments() has already refused any keyword, so nothing is lost.
        kwargs = nullptr;
    }
    std::array<PyObject *, kMaxParams> slots = bind_arguments(m, bound_args, kwargs);
    // With kEnc, the original tuple is bound a second time to get the arguments as the caller
    // passed them. It has the same length as the encoded one, so this binding succeeds if the
    // first did.
    std::array<PyObject *, kMaxParams> given = bound_args == args ? slots : bind_arguments(m, args, nullptr);
    std::array<Value, kMaxParams> values{};
    for (size_t i = 0; i < m.param_count; ++i)
        values[i] = convert(m, m.params[i], slots[i], given[i]);
    send(message_record(pos), m.severity, values.data(), m.param_count);
    return py::none();
}

// The wrapper: positional arguments only, text strings encoded as ASCII, everything else as is.
// It belongs to the module scope (may be null).
py::object str_to_bytes_in(py::object func, py::handle scope)
{
    std::string name = py::str(py::getattr(func, "__name__", py::str("wrapper")));
    py::object doc = py::getattr(func, "__doc__", py::none());
    // Captures func and name by value, since the wrapper outlives this call; the captured object
    // keeps func alive.
    auto wrapper = [func, name](const py::args &args, const py::kwargs &kwargs) -> py::object {
        return func(*encoded_arguments(name.c_str(), args.ptr(), kwargs.ptr()));
    };
    std::string text = doc.is_none() ? std::string() : std::string(py::str(doc));
    py::options options; // the wrapper keeps func's docstring as it stands
    options.disable_function_signatures();
    return py::cpp_function(wrapper, py::name(name.c_str()), py::scope(scope), py::doc(text.c_str()));
}

PyObject *str_to_bytes(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *const keywords[] = {"func", nullptr};
    return orbin::call_with<1>(args, kwargs, "O:_str_to_bytes", keywords, [](const orbin::Args<1> &a) {
        py::object f = py::reinterpret_borrow<py::object>(a[0]);
        // Finds the module that defined func through sys.modules, so that the wrapper reports the
        // same __module__. When the name is None or not in sys.modules, the scope stays null.
        py::object module_name = py::getattr(f, "__module__", py::none());
        py::object module = module_name.is_none() ? py::object(py::none())
                                                  : py::module_::import("sys").attr("modules").attr("get")(module_name);
        return str_to_bytes_in(f, module.is_none() ? py::handle() : py::handle(module));
    });
}

// The docstring of a message's function: its signature, then what it raises.
std::string describe(const Message &m)
{
    std::string doc = std::string(m.name) + "(";
    for (size_t i = 0; i < m.param_count; ++i)
        doc += std::string(i ? ", " : "") + m.params[i].name;
    // The line "--" after the signature is CPython's convention for a text signature, which lets
    // inspect.signature() read it. docker_rm_failed gives "docker_rm_failed(name, err, /)". The
    // slash is left out when there are no parameters, because it may not stand alone.
    doc += std::string((m.flags & kEnc) && m.param_count ? ", /" : "") + ")\n--\n\n";
    doc += "Raises " + std::string(m.mnemonic) + " (severity " + std::to_string(m.severity) + "): \"" + m.text + "\".";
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

template <size_t I> PyObject *message_function(PyObject *, PyObject *args, PyObject *kwargs)
{
    return orbin::guarded([&] { return raise_message(Position(I), args, kwargs).release().ptr(); });
}

// One module function per message, with its docstring; kept for the life of the process, as the
// interpreter keeps pointers into it.
struct Functions {
    std::array<std::string, kMessageCount> docs;
    // Two more than the messages: one entry for _str_to_bytes and a zeroed one that ends the
    // table. With 31 messages, they are entries 31 and 32.
    std::array<PyMethodDef, kMessageCount + 2> defs{};
};

template <size_t... I> Functions *make_functions(std::index_sequence<I...>)
{
    // Filled in place and never moved, because defs holds c_str() pointers into docs, and moving a
    // short string would change its address. The comma fold runs from left to right, so each
    // docstring exists before its pointer is taken.
    auto *f = new Functions;
    ((f->docs[I] = describe(kMessages[I]), f->defs[I] = {kMessages[I].name, orbin::keywords_fn(message_function<I>),
                                                         METH_VARARGS | METH_KEYWORDS, f->docs[I].c_str()}),
     ...);
    f->defs[kMessageCount] = {"_str_to_bytes", orbin::keywords_fn(str_to_bytes), METH_VARARGS | METH_KEYWORDS,
                              "_str_to_bytes(func)\n--\n\nDecorator: the wrapper refuses keyword arguments, "
                              "encodes each text-string argument as ASCII bytes and calls func with the results."};
    return f;
}

} // namespace

PYBIND11_MODULE(_syslog, m)
{
    m.doc() = "The application manager's system messages: one function per message, raised through the "
              "platform's system-message service.";
    // Built once for the process and never freed.
    static Functions *functions = make_functions(std::make_index_sequence<kMessageCount>());
    orbin::add_functions(m, functions->defs.data());
    py::list all;
    // Only these names come with a star import; the other message functions and _str_to_bytes
    // remain available as attributes of the module.
    for (const char *name :
         {"docker_daemon_unreachable", "docker_rm_failed", "docker_rmi_failed", "app_activate_failed",
          "app_recovery_failed", "app_cleanup_failed", "daemon_deactivate_failed", "rsync_failed", "makedirs_failed",
          "docker_load_failed", "port_registration_failed"})
        all.append(name);
    m.attr("__all__") = all;
}
