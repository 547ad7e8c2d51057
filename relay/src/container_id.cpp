/*
 * Reads the cpuset path of process 1 and takes its last element as the container's identifier.
 * Parsing is kept apart from reading and works on any string; read failures are logged and
 * returned with their message, while a path of the wrong shape gives ContainerIDError.
 */
#include "container_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log.hpp"

namespace nsferry
{

Result<std::string> containerIDFromCpuset(std::string_view cpusetPath)
{
    // The last element of the path, as a path base name: trailing slashes do not count,
    // a path of slashes alone gives "/", an empty one ".".
    while (cpusetPath.size() > 1 && cpusetPath.back() == '/')
        cpusetPath.remove_suffix(1);
    std::string_view base = cpusetPath.empty() ? "." : cpusetPath;
    // The size test keeps a lone "/" whole; "/a/abc" gives "abc", which then fails on its length.
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1)
        base = base.substr(slash + 1);

    bool valid = base.size() == containerIDLength;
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
    // The length check is exact, so a newline left on the path would make a valid identifier count
    // 65 characters and fail.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    logging::debug("Content of cpuset file: '%s'", text.c_str());
    auto id = containerIDFromCpuset(text);
    if (!id.err)
        logging::debug("Determined container ID: '%s'", id.value.c_str());
    return id;
}

} // namespace nsferry
