// The machine-wide reservation of address pairs: each relay holds the /31 block it picked for
// as long as it lives, so that relays picking at the same time never take the same one, and a
// block stays taken until its links and tables are gone. Only the pick of one block at a time
// is shared between relays; everything else they do runs side by side.
#pragma once

#include <string>

#include "errors.hpp"
#include "ipv4.hpp"

namespace nsferry
{

// Directory of nsferry's run-time files, private to root.
inline constexpr const char *runtimeDir = "/run/nsferry";

// An exclusive advisory lock (flock) on /run/nsferry/<hexadecimal even address>.pair, held from
// claim() until release() or the object goes; the kernel releases it as well when the process
// dies, and a file whose lock nobody holds is free to be claimed again.
class PairReservation
{
  public:
    PairReservation() = default;
    PairReservation(PairReservation &&other) noexcept;
    PairReservation &operator=(PairReservation &&other) noexcept;
    ~PairReservation() { release(); }

    // Claims the block of the even address even. Without an error, held() tells whether it is
    // this relay's now (false: another relay holds it). The directory and the file are created
    // when missing; either is refused when another user could have planted or could change it.
    static Result<PairReservation> claim(IPv4 even);
    bool held() const { return fd_ >= 0; }
    // Removes the file and lets the block go; nothing when none is held.
    void release();

    // The file of the block of the even address even.
    static std::string pathOf(IPv4 even);

  private:
    PairReservation(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

} // namespace nsferry
