#include "vrf_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "namespaces.hpp"

namespace nsferry
{

namespace
{

// How often the namespace files are looked at without an inotify event: unmounting a file in
// place changes nothing that inotify reports.
constexpr int recheckMillis = 500;

// A route socket of the calling thread's namespace that hears of every link change there.
Result<int> openLinkEvents()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return {-1, Error::fromErrno("netlink socket", errno)};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        Error err = Error::fromErrno("netlink bind", errno);
        close(fd);
        return {-1, err};
    }
    return {fd, {}};
}

// Whether a link of this index is in the namespace of the socket fd.
bool linkPresent(int fd, int ifIndex)
{
    ifreq request{};
    request.ifr_ifindex = ifIndex;
    return ioctl(fd, SIOCGIFNAME, &request) == 0;
}

// Reads whatever is queued on a non-blocking descriptor; the content does not matter, the state
// is looked up afresh. A socket that overflowed (ENOBUFS) has lost events, which the look-up
// makes up for.
void drain(int fd)
{
    char buffer[16384];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS)))
            continue;
        return;
    }
}

} // namespace

Result<std::unique_ptr<VRFWatch>> VRFWatch::start(std::vector<WatchedEnd> ends, std::function<void(Error)> onGone)
{
    std::unique_ptr<VRFWatch> watch(new VRFWatch());
    watch->ends_ = std::move(ends);
    watch->onGone_ = std::move(onGone);
    for (const WatchedEnd &end : watch->ends_) {
        int fd = -1;
        Error err = withNetNamespace(end.netns, [&] {
            auto opened = openLinkEvents();
            fd = opened.value;
            return opened.err;
        });
        if (err)
            return {nullptr, err};
        watch->routeSockets_.push_back(fd);
    }
    // Inotify instances are few per user (fs.inotify.max_user_instances, 128 by default) and
    // relays many: without one the half-second check alone finds a file that went.
    watch->inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch->inotify_ >= 0 &&
        inotify_add_watch(watch->inotify_, namedNamespaceDir,
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(watch->inotify_);
        watch->inotify_ = -1;
    }
    watch->stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch->stop_ < 0)
        return {nullptr, Error::fromErrno("eventfd", errno)};
    try {
        watch->thread_ = std::thread([w = watch.get()] { w->run(); });
    } catch (const std::system_error &) {
        return {nullptr, errorFromCurrentException()};
    }
    return {std::move(watch), {}};
}

VRFWatch::~VRFWatch()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : routeSockets_)
        close(fd);
    for (int fd : {inotify_, stop_})
        if (fd >= 0)
            close(fd);
}

std::vector<std::string> VRFWatch::vanished() const
{
    std::vector<std::string> gone;
    for (size_t i = 0; i < ends_.size(); ++i) {
        const WatchedEnd &end = ends_[i];
        std::string path = std::string(namedNamespaceDir) + "/" + end.vrfName;
        struct stat held {
        }, named{};
        if (stat(path.c_str(), &named) != 0) {
            if (errno == ENOENT)
                gone.push_back(end.role + " VRF '" + end.vrfName + "': namespace file " + path + " deleted");
        } else if (fstat(end.netns, &held) == 0 && (held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
            gone.push_back(end.role + " VRF '" + end.vrfName + "': namespace file " + path +
                           " replaced (no longer the namespace the relay joined)");
        }
        if (!linkPresent(routeSockets_[i], end.ifIndex))
            gone.push_back(end.role + " VRF '" + end.vrfName + "': link '" + end.ifName + "' deleted");
    }
    return gone;
}

void VRFWatch::run()
{
    std::vector<pollfd> fds{{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    for (int fd : routeSockets_)
        fds.push_back({fd, POLLIN, 0});
    while (true) {
        std::vector<std::string> gone = vanished();
        if (!gone.empty()) {
            std::string what = gone.front();
            for (size_t i = 1; i < gone.size(); ++i)
                what += ", " + gone[i];
            onGone_(Error::platform(ErrorKind::VRFGone, what));
            return;
        }
        int ready = poll(fds.data(), fds.size(), recheckMillis); // a descriptor of -1 is left out
        if (ready < 0 && errno != EINTR)
            return; // cannot happen with valid descriptors; the relay goes on unwatched
        if (fds[0].revents != 0)
            return;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                drain(fds[i].fd);
    }
}

} // namespace nsferry
