#include "reservation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nsferry
{

namespace
{

constexpr const char *lockName = "reservation.lock";

// Whether st belongs to this user and nobody else may write to it.
bool ownedAndPrivate(const struct stat &st)
{
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<int> openLockFile()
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
    int fd = openat(dir, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int openErr = errno;
    close(dir);
    std::string path = std::string(runtimeDir) + "/" + lockName;
    if (fd < 0)
        return {-1, Error::fromErrno("open " + path, openErr)};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownedAndPrivate(st)) {
        close(fd);
        return {-1, Error::platform(path + ": not a private file of this user")};
    }
    return {fd, {}};
}

} // namespace

ReservationLock::~ReservationLock()
{
    if (fd_ >= 0)
        close(fd_);
}

Result<ReservationLock> ReservationLock::take()
{
    auto fd = openLockFile();
    if (fd.err)
        return {{}, fd.err};
    while (flock(fd.value, LOCK_EX) != 0) {
        if (errno != EINTR) {
            Error err = Error::fromErrno("flock", errno);
            close(fd.value);
            return {{}, err};
        }
    }
    return {ReservationLock(fd.value), {}};
}

} // namespace nsferry
