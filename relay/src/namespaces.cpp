#include "namespaces.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace nsferry
{

Error withNetNamespace(int ns, const std::function<Error()> &cb)
{
    // The work runs on a thread of its own that ends with it: no thread ever has to switch
    // back, so none can be left behind in ns (or anywhere else cb may have moved it) to run
    // unrelated work there. A thread starts in the namespace of the one that creates it.
    Error result;
    std::exception_ptr thrown;
    try {
        std::thread worker([&] {
            try {
                if (setns(ns, CLONE_NEWNET) != 0)
                    result = logging::logged(Error::fromErrno("setns", errno), "Error setting namespace (%d): ", ns);
                else
                    result = cb();
            } catch (...) {
                thrown = std::current_exception();
            }
        });
        worker.join();
    } catch (const std::system_error &) {
        result = logging::logged(errorFromCurrentException(), "Error starting a thread for namespace %d: ", ns);
    }
    if (thrown)
        std::rethrow_exception(thrown);
    return result;
}

bool isPlainNamespaceName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

namespace
{

Result<int> openNamedNamespace(const std::string &name)
{
    std::string path = std::string(namedNamespaceDir) + "/" + name;
    Error cause;
    if (!isPlainNamespaceName(name)) {
        cause = Error::platform("open " + path + ": not a namespace name");
    } else if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd < 0) {
        // Without waiting: a FIFO's open would wait for a writer.
        cause = Error::fromErrno("open " + path, errno);
    } else if (ioctl(fd, NS_GET_NSTYPE) != CLONE_NEWNET) {
        // Checked before any link exists: a link cannot be moved into anything else.
        close(fd);
        cause = Error::platform("open " + path + ": not a network namespace");
    } else {
        return {fd, {}};
    }
    logging::error("Invalid namespace '%s': %s", name.c_str(), cause.message().c_str());
    return {0, Error::invalidNS(name)};
}

} // namespace

Result<NamespaceHandles> getNSFromNames(const std::string &srcVRF, const std::string &dstVRF)
{
    auto src = openNamedNamespace(srcVRF);
    if (src.err)
        return {{}, src.err};
    auto dst = openNamedNamespace(dstVRF);
    if (dst.err) {
        close(src.value);
        return {{}, dst.err};
    }
    return {{src.value, dst.value}, {}};
}

} // namespace nsferry
