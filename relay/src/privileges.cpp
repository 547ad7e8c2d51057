#include "privileges.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nsferry
{

std::vector<std::string> missingCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    bool known = syscall(SYS_capget, &header, data) == 0;
    auto effective = [&](int cap) { return known && (data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap)) != 0; };

    std::vector<std::string> missing;
    for (auto [cap, name] : {std::pair{CAP_NET_ADMIN, "CAP_NET_ADMIN"}, std::pair{CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}})
        if (!effective(cap))
            missing.emplace_back(name);
    return missing;
}

namespace
{

// The id-changing system calls themselves: the C library's wrappers make every thread of the
// process follow, through signals and locks that have no place in a forked child.
#ifdef SYS_setresuid32
constexpr long sysSetgroups = SYS_setgroups32, sysSetresgid = SYS_setresgid32, sysSetresuid = SYS_setresuid32;
#else
constexpr long sysSetgroups = SYS_setgroups, sysSetresgid = SYS_setresgid, sysSetresuid = SYS_setresuid;
#endif

} // namespace

Result<PrivilegeDrop> PrivilegeDrop::prepare(const RelayIdentity &identity, bool bindService)
{
    PrivilegeDrop drop;
    drop.uid_ = identity.uid;
    drop.gid_ = identity.gid;
    drop.bindService_ = bindService;
    drop.before_.reset(cap_get_proc());
    drop.after_.reset(cap_init());
    if (!drop.before_ || !drop.after_)
        return {{}, Error::fromErrno("preparing the relay's capabilities", errno)};
    const cap_value_t bind[] = {CAP_NET_BIND_SERVICE};
    bool ok = cap_clear_flag(drop.before_.get(), CAP_INHERITABLE) == 0;
    if (bindService) {
        ok = ok && cap_set_flag(drop.before_.get(), CAP_INHERITABLE, 1, bind, CAP_SET) == 0;
        ok = ok && cap_set_flag(drop.after_.get(), CAP_PERMITTED, 1, bind, CAP_SET) == 0;
        ok = ok && cap_set_flag(drop.after_.get(), CAP_INHERITABLE, 1, bind, CAP_SET) == 0;
    }
    if (!ok)
        return {{}, Error::fromErrno("preparing the relay's capabilities", errno)};
    return {std::move(drop), {}};
}

const char *PrivilegeDrop::apply() const noexcept
{
    // An ambient capability must be inheritable, and a capability can only be made inheritable
    // while it is still in the bounding set: first the inheritable set, then the bounding set
    // (which takes CAP_SETPCAP, effective only until the user changes).
    if (cap_set_proc(before_.get()) != 0)
        return "capset";
    for (cap_value_t cap = 0; cap < cap_max_bits(); ++cap) {
        if (cap_get_bound(cap) == 1 && cap_drop_bound(cap) != 0)
            return "dropping the capability bounding set";
    }
    // Leaving uid 0 clears the permitted set unless asked to keep it, and an ambient capability
    // must be permitted; the ambient set itself is cleared by the change, so it is raised after.
    if (bindService_ && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        return "prctl(PR_SET_KEEPCAPS)";
    if (syscall(sysSetgroups, 0, nullptr) != 0)
        return "setgroups";
    if (syscall(sysSetresgid, gid_, gid_, gid_) != 0)
        return "setresgid";
    if (syscall(sysSetresuid, uid_, uid_, uid_) != 0)
        return "setresuid";
    if (bindService_ && cap_set_ambient(CAP_NET_BIND_SERVICE, CAP_SET) != 0)
        return "raising the ambient capability";
    if (cap_set_proc(after_.get()) != 0)
        return "capset";
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return "prctl(PR_SET_NO_NEW_PRIVS)";
    return nullptr;
}

} // namespace nsferry
