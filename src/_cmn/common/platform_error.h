// The platform's error codes in Python: the success test is_ok, which mervo.kerrno exports as a
// capsule, and the error type TalvoError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "kerrno.h"

namespace orbin
{

// What a module takes from mervo.kerrno at import. TalvoError is read from the module when it is
// used, as Python code that names mervo.kerrno.TalvoError would read it.
class PlatformErrors
{
  public:
    // Imports mervo.kerrno and takes its success test; raises when the module, its TalvoError or
    // its capsule is missing.
    static PlatformErrors import();

    bool is_ok(uint32_t code) const { return is_ok_(code) != 0; }
    pybind11::object talvo_error_class() const;
    // TalvoError(code), a new exception object.
    pybind11::object talvo_error(uint32_t code) const;
    // Raises TalvoError(code), or TalvoError(code, text) when text is given.
    [[noreturn]] void raise(uint32_t code, const char *text = nullptr) const;

  private:
    pybind11::module_ kerrno_;
    kerrno_is_ok_fn is_ok_ = nullptr;
};

} // namespace orbin
