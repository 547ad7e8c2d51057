// _fill_response_from_c: the library's response record into a response record of
// mervo.orbin._cmn.requests.
#pragma once

#include <pybind11/pybind11.h>

#include "orbin_api_gpb.h"

namespace orbin_api
{

namespace py = pybind11;

// The response object of resp. An ERROR_RESP raises TalvoError of its status; SEND_FAILED and
// every other type that has no response record raise ValueError ("Unknown Response").
py::object fill_response_from_c(const orbin_resp_t &resp);

} // namespace orbin_api
