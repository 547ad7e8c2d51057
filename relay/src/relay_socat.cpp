// The last stage of the relay: the socat session inside the source VRF, for as long as it
// lives.
#include <system_error>
#include <thread>

#include "log.hpp"
#include "socat.hpp"
#include "vrf_relay.hpp"
#include "vrf_watch.hpp"

namespace nsferry
{

Error VRFRelay::StartSocatRelay()
{
    logging::info("Setting up socat relay");
    auto socat = NewSocatSession(src->port, dst->ipAddress->addr.str(), dst->port, confinement);
    adoptSocatSession(socat);

    // Ends the relay, through the session's queue, once a VRF or an end's link has vanished.
    auto watch = VRFWatch::start({{"source", src->vrfName, src->netns, src->ifName, src->ifIndex},
                                  {"destination", dst->vrfName, dst->netns, dst->ifName, dst->ifIndex}},
                                 [socat](Error gone) { socat->errorChan.send(std::move(gone)); });
    if (watch.err)
        return logging::logged(watch.err, "Error watching the VRFs: ");

    int ns = src->netns;
    Error err;
    // Joined on the way out: by then the child has ended or been killed, its pipes are empty
    // and it has been reaped.
    std::jthread runner;
    try {
        // The end that Start returns also comes on the session's queue, read below.
        runner = std::jthread([socat, ns] { (void)socat->Start(ns); });
    } catch (const std::system_error &) {
        err = errorFromCurrentException();
    }

    bool socatInit = false;
    while (!err) {
        Error notice = socat->errorChan.receive();
        // Once a signal has been taken, the signal thread stops the child and ends the process.
        if (notice && stopping())
            continue;
        if (notice) {
            err = notice;
            break;
        }
        if (socatInit)
            continue;
        socatInit = true;
        if (errorChan)
            errorChan->send({});
        logging::info("Socat relay setup successful! Session started.");
    }
    if (err.kind() == ErrorKind::VRFGone)
        logging::error("VRF gone, stopping the relay: %s", err.message().c_str());
    else
        logging::error("Socat error, killing session: %s", err.message().c_str());
    // The error is most often the child's own end, which leaves nothing to kill ("process
    // already finished"); the group of a child of our own that is not reaped yet can always be
    // signalled, so no other failure is left to act on.
    (void)socat->KillIfAlive();
    return err;
}

} // namespace nsferry
