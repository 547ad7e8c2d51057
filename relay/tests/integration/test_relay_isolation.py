"""nsferry keeps the two VRFs apart: only the relayed port crosses, in one direction."""
import os
import re
import signal

from conftest import NO_NETFILTER, PYTHON, TCP_PEER, run, wait_until
from test_nsferry import DST_PORT, FATAL, SETUP_DONE, SRC_PORT, pair_of, relay_args

OTHER_DST_PORT, SRC_SERVICE_PORT = 9999, 2222


def probe(ns, host, port):
    return run(["ip", "netns", "exec", ns.name, PYTHON, TCP_PEER, "probe", host, str(port)], timeout=10).stdout.strip()


def link_local(ns, link):
    """The IPv6 link-local address of link, once duplicate address detection is over."""
    def usable():
        out = ns.ip("-6", "-o", "addr", "show", "dev", link)
        return "tentative" not in out and re.search(r"inet6 (fe80::\S+)/64", out)
    found = wait_until(usable, 10)
    assert found, ns.ip("-6", "-o", "addr", "show", "dev", link)
    return found.group(1)


def reachability(src, dst, pair):
    """Whether a connection from one VRF gets its echo, for each way across the pair."""
    src_ip, dst_ip, src_link, dst_link = pair
    src_ll = link_local(src, src_link)
    probes = {
        "relayed port, from the source VRF": (src, "127.0.0.1", SRC_PORT),
        "destination port at the destination end, from the source VRF": (src, dst_ip, DST_PORT),
        "another port of the destination VRF, from the source VRF": (src, dst_ip, OTHER_DST_PORT),
        "a wildcard listener of the source VRF, from the destination VRF": (dst, src_ip, SRC_SERVICE_PORT),
        "the relay's own port, from the destination VRF": (dst, src_ip, SRC_PORT),
        "the relay's own port over IPv6 link-local, from the destination VRF": (dst, f"{src_ll}%{dst_link}",
                                                                                SRC_PORT),
    }
    return {what: probe(*where) for what, where in probes.items()}


def test_only_the_relayed_port_crosses_and_the_filter_goes_with_the_relay(lab, vrfs):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    for ns, port in [(dst, DST_PORT), (dst, OTHER_DST_PORT), (src, SRC_SERVICE_PORT)]:
        lab.peer(ns, "serve", port)
    relay = lab.relay(home, relay_args(src, dst, lab.pool()))
    relay.wait_for(SETUP_DONE)
    src_ip, dst_ip, src_link, dst_link = pair = pair_of(lab)

    seen = reachability(src, dst, pair)
    assert {what: result == "echoed" for what, result in seen.items()} == {
        "relayed port, from the source VRF": True,
        # The relay's own way across, which its connection handlers take.
        "destination port at the destination end, from the source VRF": True,
        "another port of the destination VRF, from the source VRF": False,
        "a wildcard listener of the source VRF, from the destination VRF": False,
        "the relay's own port, from the destination VRF": False,
        "the relay's own port over IPv6 link-local, from the destination VRF": False,
    }, seen
    assert (src.tables(), dst.tables(), home.tables()) == ([f"inet {src_link}"], [f"inet {dst_link}"], [])

    relay.proc.send_signal(signal.SIGTERM)
    assert relay.wait_exit(10) == 1
    assert [ns.tables() for ns in vrfs] == [[], [], []]
    assert [ns.links() for ns in vrfs] == [[], [], []]


def test_a_killed_relays_table_is_replaced_when_its_pair_is_taken_again(lab, vrfs):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    first = lab.relay(home, relay_args(src, dst, lab.pool()))
    first.wait_for(SETUP_DONE)
    first.proc.send_signal(signal.SIGKILL)
    first.wait_exit(10)
    src_ip, dst_ip, src_link, dst_link = pair_of(lab)
    src.ip("link", "del", src_link)  # as an operator clears the links, and only them
    assert (src.tables(), dst.tables()) == ([f"inet {src_link}"], [f"inet {dst_link}"])

    lab.peer(dst, "serve", DST_PORT)
    second = lab.relay(home, relay_args(src, dst, lab.pool()))
    second.wait_for(SETUP_DONE)
    assert (src.tables(), dst.tables()) == ([f"inet {src_link}"], [f"inet {dst_link}"])
    assert probe(src, "127.0.0.1", SRC_PORT) == "echoed"
    second.proc.send_signal(signal.SIGTERM)
    assert second.wait_exit(10) == 1
    assert [ns.tables() for ns in vrfs] == [[], [], []]


NO_FILTER = "No packet filter (--no-isolation): the veth pair joins the two VRFs while the relay runs"


def test_without_netfilter_the_relay_starts_only_when_told_to_join_the_vrfs(lab, vrfs):
    src, dst, home = vrfs
    assert os.path.exists(NO_NETFILTER), f"{NO_NETFILTER} is missing: build the nsferry_no_netfilter target"
    # A sanitized nsferry wants its runtime first among the preloaded libraries: let it be second.
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    without_netfilter = ["env", f"LD_PRELOAD={NO_NETFILTER}", f"ASAN_OPTIONS={asan_options}"]
    refused = lab.relay(home, relay_args(src, dst, lab.pool()), without_netfilter)
    assert refused.wait_exit(10) == 1
    assert [(r["level"], r["msg"]) for r in refused.records] == [
        ("error", "nftables is needed to keep the two VRFs apart (--no-isolation joins them): "
                  "netfilter netlink socket: Protocol not supported"), ("fatal", FATAL)]
    assert [ns.links() for ns in vrfs] == [[], [], []]

    lab.peer(dst, "serve", OTHER_DST_PORT)
    joined = lab.relay(home, relay_args(src, dst, lab.pool(), "--no-isolation"), without_netfilter)
    joined.wait_for(SETUP_DONE)
    assert [(r["level"], r["msg"]) for r in joined.records][0] == ("warning", NO_FILTER)
    assert probe(src, pair_of(lab)[1], OTHER_DST_PORT) == "echoed"
    assert [ns.tables() for ns in vrfs] == [[], [], []]
