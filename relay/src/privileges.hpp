// The rights nsferry cannot work without, and the ones the socat child gives up.
#pragma once

#include <sys/capability.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "confinement.hpp"
#include "errors.hpp"

namespace nsferry
{

// The names of the capabilities that nsferry needs (to enter namespaces, CAP_SYS_ADMIN; to make,
// move and address links, CAP_NET_ADMIN) and that are missing from the process's effective set.
std::vector<std::string> missingCapabilities();

// How the socat child becomes an unprivileged process. Prepared in nsferry, where memory may be
// allocated; applied in the forked child, which makes only system calls and libcap calls that
// allocate nothing (other threads of nsferry may hold locks the child would wait on for ever).
class PrivilegeDrop
{
  public:
    // The child becomes identity; with bindService it keeps CAP_NET_BIND_SERVICE, as an ambient
    // capability that survives its exec, and nothing else.
    static Result<PrivilegeDrop> prepare(const RelayIdentity &identity, bool bindService);

    // In the child: supplementary groups cleared, group and user ids set (real, effective and
    // saved), the capability bounding set emptied, every capability but the ambient one given
    // up, no new privileges from any later exec. Returns the name of the step that failed,
    // with errno set, or nullptr.
    const char *apply() const noexcept;

  private:
    struct CapFree {
        void operator()(cap_t caps) const { cap_free(caps); }
    };
    using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool bindService_ = false;
    Caps before_; // taken while still root: the inheritable set reduced to the ambient one
    Caps after_;  // taken once the ids have changed: the ambient one alone, not effective
};

} // namespace nsferry
