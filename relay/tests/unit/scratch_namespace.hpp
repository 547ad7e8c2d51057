// A network namespace of a test's own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace nsferry
{

// A new, empty network namespace that lives as long as this object; made on a throwaway
// thread, so the test's own threads never leave their namespace. Without the privilege to
// make one, fd() is -1.
class ScratchNamespace
{
  public:
    ScratchNamespace()
    {
        std::thread([this] {
            if (unshare(CLONE_NEWNET) == 0)
                fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~ScratchNamespace()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ScratchNamespace(const ScratchNamespace &) = delete;
    ScratchNamespace &operator=(const ScratchNamespace &) = delete;

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

} // namespace nsferry
