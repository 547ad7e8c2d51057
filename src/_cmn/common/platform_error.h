// The platform's error codes in Python: its success test is_ok, exported by mervo.kerrno as a
// capsule, and its error type TalvoError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "kerrno.h"

namespace orbin
{

// The native success test that mervo.kerrno exports as _is_ok_api; importing mervo.kerrno may
// raise, and so does a missing or foreign capsule.
kerrno_is_ok_fn import_is_ok();

// Raises talvo_error(code), or talvo_error(code, text) when text is given: talvo_error is the
// TalvoError class as the calling module looks it up.
[[noreturn]] void raise_talvo_error(pybind11::handle talvo_error, uint32_t code, const char *text = nullptr);

} // namespace orbin
