#include "syscall_filter.hpp"

#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace nsferry
{

const std::vector<std::string_view> &refusedSystemCalls()
{
    static const std::vector<std::string_view> names{
        // Reading, writing or tracing another process of the same user, or taking its files.
        "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "pidfd_getfd", "kcmp", "move_pages",
        "migrate_pages",
        // New namespaces (a user namespace gives its maker every capability inside it), and
        // joining one.
        "unshare", "setns",
        // Mounts, old and new interfaces, and changes of root.
        "mount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig", "fsmount", "fspick", "move_mount",
        "open_tree", "mount_setattr",
        // Kernel interfaces that are reachable without privilege and are a common way into the
        // kernel: BPF programs, the keyrings (shared by every process of a user), performance
        // counters, user page-fault handling and io_uring (whose operations no filter sees).
        "bpf", "keyctl", "add_key", "request_key", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter",
        "io_uring_register",
        // Kernel modules, reboot and kexec; the rest of what only an administrator may do.
        "init_module", "finit_module", "delete_module", "reboot", "kexec_load", "kexec_file_load", "swapon", "swapoff",
        "acct", "quotactl", "syslog", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "sethostname",
        "setdomainname", "iopl", "ioperm", "open_by_handle_at", "fanotify_init", "lookup_dcookie", "uselib", "vhangup",
        "nfsservctl"};
    return names;
}

namespace
{

struct ReleaseFilter {
    void operator()(void *ctx) const { seccomp_release(ctx); }
};

// The namespace flags of clone.
constexpr uint64_t namespaceFlags[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                       CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET, CLONE_NEWTIME};

Error failed(const char *what, int rc)
{
    return Error::fromErrno(std::string("preparing the system-call filter: ") + what, -rc);
}

} // namespace

Result<SyscallFilter> SyscallFilter::prepare()
{
    std::unique_ptr<void, ReleaseFilter> ctx(seccomp_init(SCMP_ACT_ALLOW));
    if (!ctx)
        return {{}, Error::platform("preparing the system-call filter: seccomp_init failed")};
    int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (rc != 0)
        return {{}, failed("bad architecture action", rc)};
    for (std::string_view name : refusedSystemCalls()) {
        int nr = seccomp_syscall_resolve_name(std::string(name).c_str());
        if (nr == __NR_SCMP_ERROR)
            continue; // not a call of this architecture
        if ((rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), nr, 0)) != 0)
            return {{}, failed(std::string(name).c_str(), rc)};
    }
    for (uint64_t flag : namespaceFlags) {
        rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
        if (rc != 0)
            return {{}, failed("clone", rc)};
    }
    if ((rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0)) != 0)
        return {{}, failed("clone3", rc)};

    // The library writes the program to a descriptor; a memory file takes it.
    int fd = memfd_create("nsferry-filter", MFD_CLOEXEC);
    if (fd < 0)
        return {{}, Error::fromErrno("preparing the system-call filter: memfd_create", errno)};
    auto exported = [&]() -> Result<SyscallFilter> {
        if ((rc = seccomp_export_bpf(ctx.get(), fd)) != 0)
            return {{}, failed("export", rc)};
        off_t size = lseek(fd, 0, SEEK_END);
        if (size <= 0 || size % sizeof(sock_filter) != 0 || size / sizeof(sock_filter) > BPF_MAXINSNS)
            return {{}, Error::platform("preparing the system-call filter: unexpected program size")};
        SyscallFilter filter;
        filter.program_.resize(size / sizeof(sock_filter));
        if (pread(fd, filter.program_.data(), size, 0) != size)
            return {{}, Error::fromErrno("preparing the system-call filter: reading the program", errno)};
        return {std::move(filter), {}};
    };
    Result<SyscallFilter> result = exported();
    close(fd);
    return result;
}

int SyscallFilter::install() const noexcept
{
    sock_fprog prog{static_cast<unsigned short>(program_.size()), const_cast<sock_filter *>(program_.data())};
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog));
}

} // namespace nsferry
