#include "utils.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "ipam.hpp"
#include "log.hpp"
#include "text.hpp"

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
    } else if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        return {fd, {}};
    } else {
        cause = Error::fromErrno("open " + path, errno);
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

Result<std::string> containerIDFromCpuset(std::string_view cpusetPath)
{
    // The last element of the path, as a path base name: trailing slashes do not count,
    // a path of slashes alone gives "/", an empty one ".".
    while (cpusetPath.size() > 1 && cpusetPath.back() == '/')
        cpusetPath.remove_suffix(1);
    std::string_view base = cpusetPath.empty() ? "." : cpusetPath;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1)
        base = base.substr(slash + 1);

    bool valid = base.size() == 64;
    for (char c : base)
        valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
    if (!valid)
        return {{}, Error::of(ErrorKind::ContainerIDError)};
    return {std::string(base), {}};
}

Result<std::string> getContainerID()
{
    const char *path = "/proc/1/cpuset";
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    Error err = fd < 0 ? Error::fromErrno(std::string("open ") + path, errno) : Error();
    while (!err) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = Error::fromErrno(std::string("read ") + path, errno);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0)
        close(fd);
    if (err)
        return {{}, logging::logged(err, "Error reading the cpuset file: ")};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    logging::debug("Content of cpuset file: '%s'", text.c_str());
    auto id = containerIDFromCpuset(text);
    if (!id.err)
        logging::debug("Determined container ID: '%s'", id.value.c_str());
    return id;
}

std::string ipv4ToHexString(IPv4 ip)
{
    return formatText("%x", ip.bits);
}

std::pair<std::string, std::string> generateVethPairName(const std::string &vethPrefix, const AddressPair &addrPair)
{
    return {vethPrefix + ipv4ToHexString(addrPair.srcAddr.addr), vethPrefix + ipv4ToHexString(addrPair.dstAddr.addr)};
}

} // namespace nsferry
