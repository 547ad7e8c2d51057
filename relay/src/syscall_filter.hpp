// The system-call filter of the socat child: the calls that would let a handler reach beyond
// its own connections are refused.
#pragma once

#include <linux/filter.h>

#include <string_view>
#include <vector>

#include "errors.hpp"

namespace nsferry
{

// The calls refused outright (with EPERM), by name; a name the running architecture does not
// have is left out. Besides these, clone with any namespace flag is refused with EPERM, and
// clone3 (whose flags a filter cannot read) with ENOSYS, so that the C library falls back to
// clone. Calls of another architecture's ABI end the process.
const std::vector<std::string_view> &refusedSystemCalls();

// The filter as a BPF program, made before the fork (building it allocates); the child loads it
// with install, which makes only system calls.
class SyscallFilter
{
  public:
    static Result<SyscallFilter> prepare();

    // Loads the filter into the calling thread; no-new-privileges must already be set. Returns
    // 0, or -1 with errno set.
    int install() const noexcept;

  private:
    std::vector<sock_filter> program_;
};

} // namespace nsferry
