// mervo.sim.tamo: what tamo_errmsg() received, for tests.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamo_sim.h"

namespace py = pybind11;

namespace
{

using Value = std::variant<int64_t, std::optional<std::string>>;

struct Copy {
    uintptr_t record;
    int severity;
    std::string text;
    std::string line;
    std::vector<Value> values;
};

// Copies the kept calls out first: no Python object is made while the stand-in's lock is held.
std::vector<Copy> copy_calls()
{
    std::vector<Copy> out;
    tamo_sim_visit(
        [](const tamo_sim_call_t *c, void *ctx) {
            // The texts are copied into strings here because the visited pointers end with the
            // visit.
            Copy copy{reinterpret_cast<uintptr_t>(c->rec), c->severity, c->text, c->line, {}};
            for (size_t i = 0; i < c->value_count; ++i) {
                const tamo_sim_value_t &v = c->values[i];
                // is_text has to be tested first, since text is null for a number as well as for a
                // null text.
                if (!v.is_text)
                    copy.values.emplace_back(v.number);
                else if (v.text)
                    copy.values.emplace_back(std::string(v.text));
                else
                    copy.values.emplace_back(std::nullopt);
            }
            static_cast<std::vector<Copy> *>(ctx)->push_back(std::move(copy));
        },
        &out);
    return out;
}

py::str text_of(const std::string &s)
{
    // Bytes that are not valid UTF-8 do not raise: a stray 0xff becomes U+DCFF and can be encoded
    // back. The decoder returns a new reference, so it is taken over without another increment.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()), "surrogateescape"));
}

py::object value_of(const Value &v)
{
    if (auto *n = std::get_if<int64_t>(&v))
        return py::int_(*n);
    const auto &text = std::get<std::optional<std::string>>(v);
    // Texts stay bytes so that tests compare exactly what was passed; an empty text gives b"" and
    // a null one None.
    return text ? py::object(py::bytes(*text)) : py::object(py::none());
}

} // namespace

PYBIND11_MODULE(tamo, m)
{
    m.doc() = "Test control of the system-message stand-in: every tamo_errmsg() call, kept until clear().";
    // The field order must match the positional call in calls() below.
    py::object call_type =
        py::module_::import("collections").attr("namedtuple")("Call", "record severity text line values");
    call_type.attr("__module__") = "mervo.sim.tamo";
    call_type.attr("__doc__") =
        "One tamo_errmsg() call: record address, severity, formatted text, the line written to syslog, "
        "and the values read (texts as bytes or None, numbers as int; an alarm state first).";
    m.attr("Call") = call_type;

    m.def(
        "calls",
        [call_type]() {
            py::list out;
            for (const Copy &c : copy_calls()) {
                py::tuple values(c.values.size());
                for (size_t i = 0; i < c.values.size(); ++i)
                    values[i] = value_of(c.values[i]);
                out.append(call_type(c.record, c.severity, text_of(c.text), text_of(c.line), values));
            }
            return out;
        },
        "Every kept call, oldest first, as Call tuples.");
    m.def("clear", &tamo_sim_clear, "Forgets every kept call.");
}
