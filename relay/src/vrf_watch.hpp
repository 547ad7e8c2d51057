// Watching the two VRFs of a running relay: each end's link and each namespace file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"

namespace nsferry
{

// What the watch follows of one end of the pair.
struct WatchedEnd {
    std::string role;    // "source" or "destination", as the records name it
    std::string vrfName; // the name under /run/netns
    int netns = -1;      // the relay's open descriptor of that namespace
    std::string ifName;  // this end's link inside the namespace
    int ifIndex = 0;     // and its index there
};

// Follows both ends of a relay: a route socket opened inside each namespace wakes it on every
// link change there, an inotify watch on /run/netns on every change of a namespace file, and a
// check every half second catches a file unmounted in place (and every change where no inotify
// instance was to be had). When an end's link is no longer in
// its namespace, or a namespace file is deleted or no longer refers to the namespace the relay
// holds open, it calls onGone once, on its own thread, with a VRFGone error naming what vanished.
// It stops and joins its thread when it goes.
class VRFWatch
{
  public:
    // Opens the sockets and the inotify watch, then checks once that everything is still in
    // place, so that nothing vanishes unseen between the set-up and the start of the watch.
    static Result<std::unique_ptr<VRFWatch>> start(std::vector<WatchedEnd> ends, std::function<void(Error)> onGone);
    ~VRFWatch();
    VRFWatch(const VRFWatch &) = delete;
    VRFWatch &operator=(const VRFWatch &) = delete;

  private:
    VRFWatch() = default;
    void run();
    // What of ends has vanished, in words; empty while everything is in place.
    std::vector<std::string> vanished() const;

    std::vector<WatchedEnd> ends_;
    std::vector<int> routeSockets_; // one per end, inside its namespace
    int inotify_ = -1;
    int stop_ = -1; // an eventfd: written when the watch goes
    std::function<void(Error)> onGone_;
    std::thread thread_;
};

} // namespace nsferry
