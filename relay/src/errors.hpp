// Error values of nsferry: every failure carries its message text; the relay's own failure
// kinds are told apart by their kind, platform failures keep the platform's message.
#pragma once

#include <string>
#include <utility>

namespace nsferry
{

enum class ErrorKind {
    None,
    Platform,
    NoIPAddressError,
    InvalidNSError,
    ContainerIDError,
    AddressInUseError,
    InvalidArgumentError,
    ConnectTimeoutError,
    NetworkUnreachableError,
    PermissionDeniedError,
    // Platform failures that the relay acts on; they keep the platform's message.
    LinkExists,   // a link of that name is there already
    LinkNotFound, // no link of that name
    // The relay's own: a signal has been taken, so nothing is made or moved any more.
    Stopped,
    // A VRF of the running relay, or an end's link in it, has vanished; the message names what.
    VRFGone,
};

// Every function that returns one reports through it, so a result cannot be dropped unread:
// one that the caller has no use for is cast to void with the reason beside it.
class [[nodiscard]] Error
{
  public:
    // The default value is success.
    Error() = default;

    // A failure reported by the system or a library, with its own message.
    static Error platform(std::string message) { return Error(ErrorKind::Platform, std::move(message)); }
    // A platform failure of one of the kinds the relay acts on, with the platform's message.
    static Error platform(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }
    // "<what>: <strerror(errnum)>".
    static Error fromErrno(const std::string &what, int errnum);
    // One of the relay's own kinds with its fixed message (not InvalidNSError).
    static Error of(ErrorKind kind);
    // A VRF name that does not lead to a namespace.
    static Error invalidNS(std::string name);

    explicit operator bool() const { return kind_ != ErrorKind::None; }
    ErrorKind kind() const { return kind_; }
    const std::string &message() const { return message_; }
    // The namespace name of an InvalidNSError.
    const std::string &name() const { return name_; }

  private:
    Error(ErrorKind kind, std::string message, std::string name = {})
        : kind_(kind), message_(std::move(message)), name_(std::move(name))
    {
    }

    ErrorKind kind_ = ErrorKind::None;
    std::string message_;
    std::string name_;
};

// The error of the exception being handled; call only inside a catch block. A failure to
// start a thread or to allocate memory thereby ends the relay like any other failure.
Error errorFromCurrentException();

// A value together with the error that kept it from being produced.
template <typename T> struct [[nodiscard]] Result {
    T value{};
    Error err;
};

} // namespace nsferry
