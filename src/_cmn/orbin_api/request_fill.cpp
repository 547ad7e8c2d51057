#include "request_fill.h"

#include <cstring>
#include <string>

#include "module_global.h"
#include "module_state.h"
#include "py_call.h"

namespace orbin_api
{

namespace
{

// text.encode(ENCODING), ENCODING read now. Anything but a str goes through its own encode
// method, so None or bytes fail as they would in Python, with AttributeError.
py::object encode(py::handle text)
{
    py::object encoding = orbin::module_global(state().globals, state().name_encoding);
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(encoding.ptr())) {
        const char *name = PyUnicode_AsUTF8(encoding.ptr());
        if (!name)
            throw py::error_already_set();
        return steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), name, nullptr));
    }
    return steal_or_throw(PyObject_CallMethodOneArg(text.ptr(), state().name_encode.ptr(), encoding.ptr()));
}

// bytes.strip(): the same bytes without leading and trailing ASCII whitespace.
py::object strip_ascii_whitespace(py::object encoded)
{
    const char *data = PyBytes_AS_STRING(encoded.ptr());
    Py_ssize_t begin = 0, end = PyBytes_GET_SIZE(encoded.ptr());
    while (begin < end && Py_ISSPACE(data[begin]))
        ++begin;
    while (end > begin && Py_ISSPACE(data[end - 1]))
        --end;
    if (begin == 0 && end == PyBytes_GET_SIZE(encoded.ptr()))
        return encoded;
    return steal_or_throw(PyBytes_FromStringAndSize(data + begin, end - begin));
}

bool truthy(py::handle value)
{
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0)
        throw py::error_already_set();
    return t != 0;
}

// The record's request id: an int (or an object with __index__) that fits in 64 unsigned bits.
uint64_t read_request_id(py::handle request)
{
    py::object id = py::getattr(request, "request_id");
    py::object index = steal_or_throw(PyNumber_Index(id.ptr()));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw py::error_already_set();
    return value;
}

// The first request class that the record is an instance of, as its RequestType value; -1 for
// none.
int request_kind(py::handle request)
{
    const auto &classes = state().request_classes;
    for (std::size_t type = 0; type < classes.size(); ++type) {
        if (!classes[type])
            continue; // a type not sent from Python
        int match = PyObject_IsInstance(request.ptr(), classes[type].ptr());
        if (match < 0)
            throw py::error_already_set();
        if (match)
            return int(type);
    }
    return -1;
}

} // namespace

char *EncodedTexts::take(py::handle request, const char *attr, bool strip)
{
    py::object text = py::getattr(request, attr);
    if (!PyUnicode_Check(text.ptr()) && !py::hasattr(text, "encode"))
        orbin::raise(state().text_type_error.ptr(), "%.200s.%s must be str, not %.200s",
                     Py_TYPE(request.ptr())->tp_name, attr, Py_TYPE(text.ptr())->tp_name);
    py::object encoded = encode(text);
    if (!PyBytes_Check(encoded.ptr()))
        throw py::type_error(std::string(attr) + ": encode() returned " + Py_TYPE(encoded.ptr())->tp_name +
                             ", not bytes");
    if (strip)
        encoded = strip_ascii_whitespace(std::move(encoded));
    // The library reads a NUL-ended string: a NUL inside would silently cut the text short.
    if (std::memchr(PyBytes_AS_STRING(encoded.ptr()), 0, PyBytes_GET_SIZE(encoded.ptr())))
        throw py::value_error(std::string(attr) + " contains a NUL character");
    char *data = PyBytes_AS_STRING(encoded.ptr());
    texts_.at(count_++) = std::move(encoded);
    return data;
}

void fill_msg_from_request(py::handle request, orbin_msg_t &msg, EncodedTexts &texts)
{
    msg.msg_type = ORBIN_MSG_TYPE_REQ;
    orbin_req_t &req = msg.req;
    req.request_id = read_request_id(request);
    int kind = request_kind(request);
    if (kind < 0)
        throw py::value_error("Unknown request type");
    // One case per type of the type list, and no default: the compiler names a missing one.
    switch (static_cast<orbin_req_type>(kind)) {
    case CLIENT_REG_REQ:
        req.client_reg.client_id = texts.take(request, "client_id");
        break;
    case CLIENT_UNREG_REQ:
        req.client_unreg.client_id = texts.take(request, "client_id");
        break;
    case APP_REG_REQ:
        // Only registration strips its texts; the run command and options are sent only when set.
        req.app_reg.app_id = texts.take(request, "app_id", true);
        req.app_reg.image = texts.take(request, "image", true);
        if (truthy(py::getattr(request, "run_cmd")))
            req.app_reg.run_cmd = texts.take(request, "run_cmd", true);
        if (truthy(py::getattr(request, "run_opts")))
            req.app_reg.run_opts = texts.take(request, "run_opts", true);
        break;
    case APP_UNREG_REQ:
        req.app_unreg.app_id = texts.take(request, "app_id");
        break;
    case APP_ACTIVATE_REQ:
        req.app_activate.app_id = texts.take(request, "app_id");
        break;
    case APP_DEACTIVATE_REQ:
        req.app_deactivate.app_id = texts.take(request, "app_id");
        break;
    case APP_START_REQ:
        req.app_start.app_id = texts.take(request, "app_id");
        break;
    case APP_STOP_REQ:
        req.app_stop.app_id = texts.take(request, "app_id");
        break;
    case APP_KILL_REQ:
        req.app_kill.app_id = texts.take(request, "app_id");
        break;
    case APP_COPY_REQ:
        req.app_copy.source_fs = texts.take(request, "source_fs");
        req.app_copy.source_path = texts.take(request, "source_path");
        req.app_copy.dest_fs = texts.take(request, "dest_fs");
        req.app_copy.dest_path = texts.take(request, "dest_path");
        break;
    case APP_EXEC_REQ:
        req.app_exec.app_id = texts.take(request, "app_id");
        req.app_exec.command = texts.take(request, "command");
        break;
    case APP_GET_INFO_REQ:
        req.app_get_info.app_id = texts.take(request, "app_id");
        break;
    case APP_GET_STATS_REQ:
        req.app_get_stats.app_id = texts.take(request, "app_id");
        break;
    case APP_SET_PORTS_PRIORITY_REQ: // not used from Python: no class, so never found above
    case ORBIN_REQ_TYPE_COUNT:
        throw py::value_error("Unknown request type");
    }
    req.type = uint32_t(kind);
}

} // namespace orbin_api
