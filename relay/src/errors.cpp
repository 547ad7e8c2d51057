#include "errors.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace nsferry
{

Error Error::fromErrno(const std::string &what, int errnum)
{
    return platform(what + ": " + std::strerror(errnum));
}

Error Error::of(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::NoIPAddressError:
        return {kind, "no IP address found"};
    case ErrorKind::ContainerIDError:
        return {kind, "failed to find container ID"};
    case ErrorKind::AddressInUseError:
        return {kind, "Address already in use"};
    case ErrorKind::InvalidArgumentError:
        return {kind, "Invalid arguments to socat"};
    case ErrorKind::ConnectTimeoutError:
        return {kind, "Connect operation timed out"};
    case ErrorKind::NetworkUnreachableError:
        return {kind, "Network is unreachable"};
    case ErrorKind::PermissionDeniedError:
        return {kind, "Permission denied"};
    case ErrorKind::None:
    case ErrorKind::Platform:
    case ErrorKind::InvalidNSError:
        break;
    }
    return platform("unexpected error kind");
}

Error Error::invalidNS(std::string name)
{
    std::string message = "invalid namespace '" + name + "'";
    return {ErrorKind::InvalidNSError, std::move(message), std::move(name)};
}

Error errorFromCurrentException()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return Error::fromErrno("allocation", ENOMEM);
    } catch (const std::exception &e) {
        return Error::platform(e.what());
    } catch (...) {
        return Error::platform("unexpected exception");
    }
}

} // namespace nsferry
