// _fill_msg_from_request: a request record of mervo.orbin._cmn.requests into the library's
// message record.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "orbin_api_gpb.h"

namespace orbin_api
{

namespace py = pybind11;

// The encoded texts of one request. The message record points into them, so they must outlive
// the library call that reads the record.
class EncodedTexts
{
  public:
    // request.<attr> encoded with the module's ENCODING, ended by a NUL, and stripped of
    // leading and trailing ASCII whitespace when strip is set.
    char *take(py::handle request, const char *attr, bool strip = false);

  private:
    std::array<py::object, 4> texts_; // no request has more than four texts
    std::size_t count_ = 0;
};

// Fills msg, which is all zeros, from request. Raises ValueError ("Unknown request type") for a
// record of no known class, and the conversion's own error for a bad request_id or text.
void fill_msg_from_request(py::handle request, orbin_msg_t &msg, EncodedTexts &texts);

} // namespace orbin_api
