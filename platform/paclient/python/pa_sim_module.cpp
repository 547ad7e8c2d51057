// mervo.sim.pa: test control of the port-arbitration stand-in.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "pa_client_sim.h"

namespace py = pybind11;

namespace
{

struct BindCopy {
    uintptr_t handle;
    uint32_t mode, count;
    std::string records;
    uint32_t code;
};

// Copies out first: no Python object is made while the stand-in's lock is held.
std::vector<pa_sim_open_t> copy_opens()
{
    std::vector<pa_sim_open_t> out;
    // The struct can be kept as it is: it holds numbers and addresses, and no pointer into memory
    // that ends with the visit.
    pa_sim_visit_opens([](const pa_sim_open_t *c, void *ctx) { static_cast<decltype(out) *>(ctx)->push_back(*c); },
                       &out);
    return out;
}

std::vector<BindCopy> copy_binds()
{
    std::vector<BindCopy> out;
    pa_sim_visit_binds(
        [](const pa_sim_bind_t *c, void *ctx) {
            static_cast<std::vector<BindCopy> *>(ctx)->push_back(
                {reinterpret_cast<uintptr_t>(c->handle), c->mode, c->count,
                 std::string(reinterpret_cast<const char *>(c->records), c->records_size), c->code});
        },
        &out);
    return out;
}

pa_client_hdl_t as_handle(uintptr_t value)
{
    return reinterpret_cast<pa_client_hdl_t>(value);
}

// Resolves the optional client argument of the triggers. None means the client of the latest open,
// which also counts when that open was answered with an error code; after a reset there is none,
// and Python gets a ValueError.
pa_client_hdl_t client_or_latest(const py::object &client)
{
    if (!client.is_none())
        return as_handle(client.cast<uintptr_t>());
    pa_client_hdl_t latest = pa_sim_latest_client();
    if (!latest)
        throw py::value_error("no client has been opened since the last reset");
    return latest;
}

// Turns the result of a trigger into an exception. -ENOENT is tested first because it is negative
// too and would otherwise end up as a system_error; other negative codes are negated back to a
// positive errno, so -11 is raised as error 11.
void check_trigger(int rc)
{
    if (rc == -ENOENT)
        throw py::value_error("unknown client");
    if (rc < 0)
        throw std::system_error(-rc, std::generic_category(), "evm_post");
}

py::dict parse_record(const py::bytes &data)
{
    std::string bytes = data;
    // The size must match exactly, since the copy below reads a full 104 bytes whatever the input
    // holds.
    if (bytes.size() != PA_BIND_REC_SIZE)
        throw py::value_error("a bind record has " + std::to_string(PA_BIND_REC_SIZE) + " bytes");
    pa_bind_rec_t rec;
    // Copied rather than cast, because the bytes of a string need not be aligned for the record's
    // 32-bit fields. The fields are in native byte order, so no swapping follows; the reserved
    // bytes are left out of the dict.
    std::memcpy(&rec, bytes.data(), sizeof rec);
    py::dict d;
    d["op"] = rec.op;
    d["vrf_id"] = rec.vrf_id;
    d["match_flags"] = rec.match_flags;
    d["l3proto"] = rec.l3proto;
    d["l4proto"] = rec.l4proto;
    d["lport"] = rec.lport;
    d["rport"] = rec.rport;
    d["client_id"] = rec.client_id;
    d["rank"] = rec.rank;
    d["ifindex"] = rec.ifindex;
    d["flow_type"] = rec.flow_type;
    return d;
}

} // namespace

PYBIND11_MODULE(pa, m)
{
    m.doc() = "Test control of the port-arbitration stand-in: recorded calls, chosen answers, triggered callbacks.";
    m.attr("RECORD_SIZE") = PA_BIND_REC_SIZE;
    m.attr("RESULT_SIZE") = PA_BIND_RESULT_SIZE;

    py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    // The field order here must match the argument order in opens() and binds(), which fill the
    // tuples by position.
    py::object open_type = namedtuple("Open", "client_id flags evm client code");
    py::object bind_type = namedtuple("Bind", "handle mode count records code");
    // namedtuple() takes the module name from the calling Python frame, which is not this module;
    // set by hand, it lets repr and pickle find the type under its real home.
    open_type.attr("__module__") = "mervo.sim.pa";
    bind_type.attr("__module__") = "mervo.sim.pa";
    open_type.attr("__doc__") = "One pa_client_open() call; evm and client are addresses (int).";
    bind_type.attr("__doc__") = "One pa_client_bind() call; handle is an address (int), records a tuple of "
                                "RECORD_SIZE-byte bytes objects.";
    m.attr("Open") = open_type;
    m.attr("Bind") = bind_type;

    m.def("reset", &pa_sim_reset,
          "Forgets recorded calls, queued answers and untriggered callbacks; no client is the latest afterwards.");
    m.def(
        "answer_open",
        [](py::args codes) {
            // Codes are queued one by one in argument order, so answer_open(5, 0) makes the next
            // open return 5 and the one after it 0. A value that does not convert to uint32_t
            // raises at that point, with those before it already queued.
            for (py::handle c : codes)
                pa_sim_answer_open(c.cast<uint32_t>());
        },
        "Queues the codes that the next pa_client_open() calls return (0 once the queue is empty).");
    m.def(
        "answer_bind",
        [](py::args codes) {
            for (py::handle c : codes)
                pa_sim_answer_bind(c.cast<uint32_t>());
        },
        "Queues the codes that the next pa_client_bind() calls return (0 once the queue is empty).");
    m.def(
        "opens",
        [open_type]() {
            // The lambda holds its own reference to the tuple type, so replacing the module
            // attribute Open does not change what is returned here.
            py::list out;
            for (const pa_sim_open_t &c : copy_opens())
                out.append(open_type(c.client_id, c.flags, reinterpret_cast<uintptr_t>(c.evm),
                                     reinterpret_cast<uintptr_t>(c.client), c.code));
            return out;
        },
        "Every recorded pa_client_open() call, oldest first, as Open tuples.");
    m.def(
        "binds",
        [bind_type]() {
            py::list out;
            for (const BindCopy &c : copy_binds()) {
                // Splits the flat bytes back into records: 208 bytes give 208 / 104 = 2 entries.
                // The number comes from the stored bytes and not from count, as a call refused for
                // missing pointers keeps its count but stores no bytes.
                py::tuple records(c.records.size() / PA_BIND_REC_SIZE);
                for (size_t i = 0; i < records.size(); ++i)
                    records[i] = py::bytes(c.records.data() + i * PA_BIND_REC_SIZE, PA_BIND_REC_SIZE);
                out.append(bind_type(c.handle, c.mode, c.count, records, c.code));
            }
            return out;
        },
        "Every recorded pa_client_bind() call, oldest first, as Bind tuples.");
    m.def(
        "latest_client",
        []() -> py::object {
            pa_client_hdl_t c = pa_sim_latest_client();
            // Both branches are wrapped in py::object because the conditional operator needs one
            // common type.
            return c ? py::object(py::int_(reinterpret_cast<uintptr_t>(c))) : py::object(py::none());
        },
        "Address of the client made by the latest open since the last reset, or None.");
    m.def(
        "connect",
        [](uint32_t status, py::object handle, py::object client) {
            pa_client_hdl_t c = client_or_latest(client);
            // The client decides whose callback and event manager are used, while the handle is
            // only passed on to the callback. Giving another handle lets a test deliver an event
            // with a handle that differs from the client.
            check_trigger(pa_sim_connect(c, handle.is_none() ? c : as_handle(handle.cast<uintptr_t>()), status));
        },
        py::arg("status"), py::arg("handle") = py::none(), py::arg("client") = py::none(),
        "Posts the client's connection callback (handle, status) to its event manager; it runs on the next "
        "dispatch. handle defaults to the client itself, client to the latest. The event manager must still "
        "exist.");
    m.def(
        "error",
        [](int error, py::object handle, py::object client) {
            pa_client_hdl_t c = client_or_latest(client);
            check_trigger(pa_sim_error(c, handle.is_none() ? c : as_handle(handle.cast<uintptr_t>()), error));
        },
        py::arg("error"), py::arg("handle") = py::none(), py::arg("client") = py::none(),
        "Posts the client's error callback (handle, error) to its event manager, as connect() does.");
    m.def("parse_record", &parse_record, py::arg("record"),
          "The fields of one bind record (bytes of RECORD_SIZE) as a dict.");
}
