"""A running relay follows its VRFs: when one of them, or an end's link in it, vanishes, the relay
says what vanished, stops, and leaves nothing behind, without waiting for a client."""
import os
import time

import pytest

from conftest import run, wait_until
from test_nsferry import DST_PORT, FATAL, SETUP_DONE, pair_of, relay_args, socats


class Pinned:
    """A namespace held open by the test, so that it can still be looked into once its file
    under /run/netns is gone."""

    def __init__(self, ns):
        self.fd = os.open(f"/run/netns/{ns.name}", os.O_RDONLY)

    def run(self, *args):
        return run(["nsenter", f"--net=/proc/{os.getpid()}/fd/{self.fd}", *args]).stdout

    def links(self):
        return [line.split(":")[1].strip().split("@")[0] for line in self.run("ip", "-o", "link", "show").splitlines()
                if ": lo:" not in line]

    def tables(self):
        return self.run("nft", "list", "tables").split()

    def close(self):
        os.close(self.fd)


# Each case vanishes one thing of a running relay and gives what the record must name.
def destination_link_deleted(lab, src, dst):
    dst_link = pair_of(lab)[3]
    dst.ip("link", "del", dst_link)
    return f"destination VRF '{dst.name}': link '{dst_link}' deleted"


def namespace_file_deleted(role):
    def case(lab, src, dst):
        ns = src if role == "source" else dst
        run(["ip", "netns", "del", ns.name])
        return f"{role} VRF '{ns.name}': namespace file /run/netns/{ns.name} deleted"
    return case


VANISHED = {
    "destination_link_deleted": destination_link_deleted,
    "destination_namespace_file_deleted": namespace_file_deleted("destination"),
    "source_namespace_file_deleted": namespace_file_deleted("source"),
}


@pytest.mark.parametrize("vanish", VANISHED.values(), ids=VANISHED.keys())
def test_a_vanished_vrf_ends_the_relay_and_leaves_nothing(lab, vrfs, vanish):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    lab.peer(dst, "serve", DST_PORT)
    relay = lab.relay(home, relay_args(src, dst, lab.pool()))
    relay.wait_for(SETUP_DONE)
    assert socats(src)
    pinned = [Pinned(src), Pinned(dst)]
    try:
        started = time.monotonic()
        what = vanish(lab, src, dst)
        # No client comes: the relay notices by itself, and does not pause on the way out.
        rc = relay.wait_exit(5)
        took = time.monotonic() - started
        assert rc == 1
        messages = [(r["level"], r["msg"]) for r in relay.records]
        errors = [msg for level, msg in messages[messages.index(("info", SETUP_DONE)):] if level == "error"]
        assert len(errors) == 1 and errors[0].startswith("VRF gone, stopping the relay: ") and what in errors[0], \
            errors
        assert "Sleeping 0 seconds...\n" in relay.messages("info")
        assert relay.records[-1]["msg"] == FATAL
        assert [ns.links() for ns in pinned] == [[], []]
        assert [ns.tables() for ns in pinned] == [[], []]
        assert home.links() == []
        assert wait_until(lambda: not socats(src), 1), socats(src)
        print(f"ended {took * 1000:.0f} ms after the deletion")
    finally:
        for ns in pinned:
            ns.close()
