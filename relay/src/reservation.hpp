// The machine-wide reservation of address pairs: relays started together take turns to pick a
// pair and make it theirs (select, create, move, address), so that no two pick the same one.
#pragma once

#include "errors.hpp"

namespace nsferry
{

// Directory of nsferry's run-time files, private to root.
inline constexpr const char *runtimeDir = "/run/nsferry";

// An exclusive advisory lock (flock) on /run/nsferry/reservation.lock, held from take() until the
// object goes; the kernel releases it as well when the process dies.
class ReservationLock
{
  public:
    ReservationLock() = default;
    ReservationLock(ReservationLock &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ReservationLock &operator=(ReservationLock &&) = delete;
    ~ReservationLock();

    // Waits until no other nsferry holds the lock, then holds it. The directory and the file
    // are created when missing; either is refused when another user could have planted or
    // could change it.
    static Result<ReservationLock> take();

  private:
    explicit ReservationLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace nsferry
