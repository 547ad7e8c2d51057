/*
 * Builds the error values: platform failures take their text from errno or an exception, the
 * relay's own kinds from a table searched by kind.
 */
#include "errors.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

namespace nsferry
{

Error Error::fromErrno(const std::string &what, int errnum)
{
    return platform(what + ": " + std::strerror(errnum));
}

namespace
{

// The fixed message of each of the relay's own kinds that has one.
struct KindText {
    ErrorKind kind;
    std::string_view text;
};
constexpr KindText kindTexts[] = {
    {ErrorKind::NoIPAddressError, "no IP address found"},
    {ErrorKind::ContainerIDError, "failed to find container ID"},
    {ErrorKind::AddressInUseError, "Address already in use"},
    {ErrorKind::InvalidArgumentError, "Invalid arguments to socat"},
    {ErrorKind::ConnectTimeoutError, "Connect operation timed out"},
    {ErrorKind::NetworkUnreachableError, "Network is unreachable"},
    {ErrorKind::PermissionDeniedError, "Permission denied"},
    {ErrorKind::Stopped, "relay stopped by a signal"},
};

} // namespace

Error Error::of(ErrorKind kind)
{
    for (const KindText &entry : kindTexts) {
        if (entry.kind == kind)
            return {kind, std::string(entry.text)};
    }
    // Kinds without a row in the table, such as LinkExists or VRFGone, end here and come back as
    // Platform.
    return platform("unexpected error kind");
}

Error Error::invalidNS(std::string name)
{
    // The message is built first because the next line moves name away.
    std::string message = "invalid namespace '" + name + "'";
    return {ErrorKind::InvalidNSError, std::move(message), std::move(name)};
}

Error errorFromCurrentException()
{
    try {
        // Rethrowing lets the handlers sort the exception by type. bad_alloc must stand before
        // std::exception, its base, which would otherwise catch it.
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
