#include "reservation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace nsferry
{

namespace
{

// Claims that lose to a holder removing its file at the same moment, tried again.
constexpr int claimAttempts = 8;

// Whether st belongs to this user and nobody else may write to it.
bool ownedAndPrivate(const struct stat &st)
{
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<int> openRuntimeDir()
{
    if (mkdir(runtimeDir, 0700) != 0 && errno != EEXIST)
        return {-1, Error::fromErrno(std::string("mkdir ") + runtimeDir, errno)};
    int dir = open(runtimeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return {-1, Error::fromErrno(std::string("open ") + runtimeDir, errno)};
    struct stat st {
    };
    if (fstat(dir, &st) != 0 || !ownedAndPrivate(st)) {
        close(dir);
        return {-1, Error::platform(std::string(runtimeDir) + ": not a private directory of this user")};
    }
    return {dir, {}};
}

std::string fileName(IPv4 even)
{
    char name[32];
    std::snprintf(name, sizeof name, "%08x.pair", even.bits);
    return name;
}

} // namespace

std::string PairReservation::pathOf(IPv4 even)
{
    return std::string(runtimeDir) + "/" + fileName(even);
}

PairReservation::PairReservation(PairReservation &&other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

PairReservation &PairReservation::operator=(PairReservation &&other) noexcept
{
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

void PairReservation::release()
{
    if (fd_ < 0)
        return;
    // Removed while still locked: a relay that opened it before cannot lock it any more than
    // one that finds it gone; the next claim makes a new file.
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
}

Result<PairReservation> PairReservation::claim(IPv4 even)
{
    auto dir = openRuntimeDir();
    if (dir.err)
        return {{}, dir.err};
    const std::string name = fileName(even);
    const std::string path = pathOf(even);
    Result<PairReservation> result;
    for (int attempt = 0; attempt < claimAttempts; ++attempt) {
        int fd = openat(dir.value, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            result.err = Error::fromErrno("open " + path, errno);
            break;
        }
        struct stat mine {
        }, named{};
        if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || !ownedAndPrivate(mine)) {
            close(fd);
            result.err = Error::platform(path + ": not a private file of this user");
            break;
        }
        int locked;
        while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            int lockErr = errno;
            close(fd);
            if (lockErr != EWOULDBLOCK)
                result.err = Error::fromErrno("flock " + path, lockErr);
            break; // held by another relay, or a failure: either way not ours
        }
        // The lock is ours; the file still has to be the one of that name: a holder that let
        // the block go between the open and the lock has removed it.
        if (fstatat(dir.value, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
            named.st_ino == mine.st_ino) {
            result.value = PairReservation(fd, path);
            break;
        }
        close(fd);
    }
    close(dir.value);
    return result;
}

} // namespace nsferry
