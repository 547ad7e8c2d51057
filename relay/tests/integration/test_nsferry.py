"""nsferry end to end: real namespaces, a real veth pair, real socat and real TCP traffic."""
import os
import re
import signal
import socket
import subprocess

import pytest

from conftest import PYTHON, TCP_PEER, parse_record, run, wait_until

SRC_PORT, DST_PORT = 8080, 9090
SETUP_DONE = "Socat relay setup successful! Session started."
FATAL = "Disgracefully terminated"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"


def relay_args(src, dst, pool, *extra, app="web"):
    return ["--app-name", app, "--src-vrf", src.name, "--src-port", str(SRC_PORT), "--dst-vrf", dst.name,
            "--dst-port", str(DST_PORT), "--addr-pool", pool, *extra]


def pair_of(lab):
    """The addresses and link names the relay picks from the test's pool (its first block)."""
    third = lab.subnet
    return (f"10.200.{third}.0", f"10.200.{third}.1", f"vethac8{third:02x}00", f"vethac8{third:02x}01")


def in_order(expected, messages):
    """Whether expected occur in messages in this order (others may come between)."""
    it = iter(messages)
    return all(any(m == e for m in it) for e in expected)


def socats(ns):
    return [pid for pid, comm in ns.processes() if comm == "socat"]


def test_relay_carries_tcp_data_between_vrfs(lab, vrfs):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    lab.peer(dst, "serve", DST_PORT)
    relay = lab.relay(home, relay_args(src, dst, lab.pool(), "--verbose"))
    relay.wait_for(SETUP_DONE)

    fetched = run(["ip", "netns", "exec", src.name, PYTHON, TCP_PEER, "fetch", "127.0.0.1", str(SRC_PORT),
                   str(4 * 1024 * 1024)], timeout=60)
    assert fetched.stdout.strip() == f"ok {4 * 1024 * 1024}"

    src_ip, dst_ip, src_link, dst_link = pair_of(lab)
    assert src.links() == [src_link] and dst.links() == [dst_link] and home.links() == []
    assert f"inet {src_ip}/31" in src.ip("-o", "addr", "show", "dev", src_link)
    assert f"inet {dst_ip}/31" in dst.ip("-o", "addr", "show", "dev", dst_link)
    assert re.search(r"alias qv-orbin-web-src-\S*", src.ip("-d", "link", "show", src_link))
    assert re.search(r"alias qv-orbin-web-dst-\S*", dst.ip("-d", "link", "show", dst_link))

    info = relay.messages("info")
    assert in_order(["Initializing VRF relay for 'web'", "Registering signal handler",
                     "Setting up virtual ethernet device pair",
                     f"Reserving IP address pair: '{src_ip}/31' - '{dst_ip}/31'",
                     f"Creating interfaces: '{src_link}' -> '{dst_link}'",
                     f"Bringing up interface '{src_link}'", f"Assigning the following alias to '{src_link}':",
                     f"Assigning IPv4 address '{src_ip}/31' to '{src_link}'",
                     f"Bringing up interface '{dst_link}'", f"Assigning IPv4 address '{dst_ip}/31' to '{dst_link}'",
                     "Verifying virtual ethernet tunnel connectivity", "Setting up socat relay", SETUP_DONE], info)
    assert any(re.fullmatch(rf"ICMP '{src_ip}' -> '{dst_ip}' RTT=[\d.]+(ns|µs|ms|s)", m) for m in info)
    assert info.count(SETUP_DONE) == 1  # socat says it listens again after every accepted connection

    debug = relay.messages("debug")
    assert any(m.startswith("Content of cpuset file: ") for m in debug)
    assert "Local IP address found: 127.0.0.1/8" in debug
    assert f"Checking availability of address pair: [{src_ip}/31, {dst_ip}/31]" in debug
    keepalive = "keepalive,keepidle=60,keepintvl=10,keepcnt=6"
    assert any(re.fullmatch(rf"Executing \[\S*/socat -d -d -6 TCP-LISTEN:{SRC_PORT},fork,reuseaddr,ip-tos=0xc0,"
                            rf"max-children=256,backlog=1024,{keepalive} "
                            rf"TCP:{dst_ip}:{DST_PORT},ip-tos=0xc0,connect-timeout=10,{keepalive}\]", m)
               for m in debug)
    assert any(" listening on " in m for m in debug)

    for line in relay.lines:
        record = [key for key, _ in parse_record(line)]
        assert record == ["time", "level", "msg", "file"], line
        assert re.match(rf'time="{TIME}" level=(error|info|debug) msg=', line), line
        assert line.endswith(' file="orbin-vrf-relay [app=web]"'), line


# Stages at which a relay is interrupted. Each one prepares the VRFs so that the relay stays in
# that stage for seconds, and returns the record that says the relay has reached it.
def before_the_pair(lab, src, dst):
    # Pair selection waits 3 s for an echo reply that never comes: the source VRF routes the
    # pool into a link whose peer has no such address.
    src.ip("link", "add", "hold0", "type", "veth", "peer", "name", "hold1")
    src.ip("addr", "add", f"10.200.{lab.subnet}.128/32", "dev", "hold0")
    src.ip("link", "set", "hold0", "up")
    src.ip("link", "set", "hold1", "up")
    src.ip("route", "add", lab.pool(), "dev", "hold0")
    return "Setting up virtual ethernet device pair"


def during_the_check(lab, src, dst):
    # The destination end does not answer: the check waits 1 s, then 3 attempts of 1 s.
    run(["ip", "netns", "exec", dst.name, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"])
    return "Verifying virtual ethernet tunnel connectivity"


def while_relaying(lab, src, dst):
    lab.peer(dst, "serve", DST_PORT)
    return SETUP_DONE


STAGES = {"before_the_pair": before_the_pair, "during_the_check": during_the_check, "while_relaying": while_relaying}
WAYS_OUT = {"HUP": signal.SIGHUP, "INT": signal.SIGINT, "TERM": signal.SIGTERM, "QUIT": signal.SIGQUIT,
            "KILL": signal.SIGKILL, "TERM_log_reader_closed": signal.SIGTERM}


@pytest.mark.parametrize("way", WAYS_OUT, ids=WAYS_OUT.keys())
@pytest.mark.parametrize("stage", STAGES.values(), ids=STAGES.keys())
def test_interrupted_relay_leaves_no_listener_and_no_link(lab, vrfs, stage, way):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    reached = stage(lab, src, dst)
    before = [ns.links() for ns in vrfs]
    relay = lab.relay(home, relay_args(src, dst, lab.pool()))
    relay.wait_for(reached)
    if stage is while_relaying:
        # A connection in flight: socat has forked a handler for it.
        lab.peer(src, "hold", "127.0.0.1", SRC_PORT)
        assert wait_until(lambda: len(socats(src)) >= 2, 10)
    if stage is not before_the_pair:
        # The packet filter is in place before the check: one table in each VRF.
        assert [len(ns.tables()) for ns in vrfs] == [1, 1, 0]
    if way == "TERM_log_reader_closed":
        relay.close_log()

    relay.proc.send_signal(WAYS_OUT[way])
    rc = relay.wait_exit(10)

    assert wait_until(lambda: not src.listeners(SRC_PORT), 5), src.listeners(SRC_PORT)
    if way == "KILL":
        # Nothing can be cleaned up; the pair goes with its namespaces. The connection
        # handlers end with the listener, at once.
        assert rc == -signal.SIGKILL
        assert wait_until(lambda: not socats(src), 1), socats(src)
        return
    assert rc == 1
    assert [ns.links() for ns in vrfs] == before
    assert [ns.tables() for ns in vrfs] == [[], [], []]
    assert wait_until(lambda: not socats(src), 5), socats(src)
    if way == "TERM_log_reader_closed":
        return
    messages = relay.messages()
    assert in_order(["Received an interrupt, aborting..", "Removing virtual ethernet devices"], messages)
    assert any(re.fullmatch(r"Sleeping [012] seconds...\n", m) for m in messages)
    assert FATAL not in messages and not any(m.startswith("Socat error") for m in messages)
    assert relay.messages("debug") == []  # not verbose


def fake_socat(lab, body):
    """A stand-in socat on a search path of its own, for ends that real socat does not make."""
    where = lab.public_dir()
    path = os.path.join(where, "socat")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return ["env", f"PATH={where}:/usr/sbin:/usr/bin:/sbin:/bin"]


# Each case: (lab, vrfs, tmp_path) -> (arguments, environment prefix, error records in order).
def unusable_vrf_name(option, name_of, cause):
    """A case whose VRF option names no namespace: name_of(lab, src, dst) is the name given."""
    def case(lab, vrfs, tmp_path):
        src, dst, _ = vrfs
        name = name_of(lab, src, dst)
        args = relay_args(src, dst, lab.pool())
        args[args.index(option) + 1] = name
        return (args, (),
                [f"Invalid namespace '{name}': open /run/netns/{name}: {cause}",
                 f"Unable to get namespace handle: invalid namespace '{name}'",
                 f"Error setting up virtual ethernet devices: invalid namespace '{name}'"])
    return case


def no_options(lab, vrfs, tmp_path):
    return ([], (), ["Invalid namespace '': open /run/netns/: not a namespace name",
                     "Unable to get namespace handle: invalid namespace ''",
                     "Error setting up virtual ethernet devices: invalid namespace ''"])


def pool_case(pool, reason):
    def case(lab, vrfs, tmp_path):
        src, dst, _ = vrfs
        return (relay_args(src, dst, pool), (),
                [f"Error parsing address pool '{pool}': {reason}", "Could not obtain IP addresses: no IP address found",
                 "Error setting up virtual ethernet devices: no IP address found"])
    return case


def same_name_link_in_vrf(lab, vrfs, tmp_path):
    # Another link carries the name of this run's source end inside the source VRF: the move
    # fails, and neither that link nor anything else of the VRF is touched by the clean-up.
    src, dst, home = vrfs
    src_link = pair_of(lab)[2]
    src.ip("link", "add", src_link, "type", "veth", "peer", "name", "other")
    return (relay_args(src, dst, lab.pool(31)), (),
            [f"Error moving '{src_link}' link to namespace 3: Object exists"] * 10
            + ["Error Veth link not created: Object exists",
               "Error setting up virtual ethernet devices: Object exists"])


def leftover_link(lab, vrfs, tmp_path):
    src, dst, home = vrfs
    src_link = pair_of(lab)[2]
    home.ip("link", "add", src_link, "type", "veth", "peer", "name", "leftover")
    return (relay_args(src, dst, lab.pool()), (),
            ["Error creating Veth link: Object exists"] * 10
            + ["Error Veth link not created: Object exists",
               "Error setting up virtual ethernet devices: Object exists"])


def port_in_use(lab, vrfs, tmp_path):
    src, dst, _ = vrfs
    lab.peer(src, "listen", SRC_PORT)
    return (relay_args(src, dst, lab.pool()), (),
            ["Socat error, killing session: Address already in use",
             "Error setting up socat relay: Address already in use"])


def socat_missing(lab, vrfs, tmp_path):
    src, dst, _ = vrfs
    why = 'exec: "socat": executable file not found in $PATH'
    return (relay_args(src, dst, lab.pool()), ["env", f"PATH={tmp_path}"],
            [f"Socat executable not found: {why}", f"Socat error, killing session: {why}",
             f"Error setting up socat relay: {why}"])


def socat_ends_with_success(lab, vrfs, tmp_path):
    src, dst, _ = vrfs
    env = fake_socat(lab, f'echo "socat[$$] N listening on AF=10 [::]:{SRC_PORT}" >&2\nexit 0\n')
    return (relay_args(src, dst, lab.pool()), env,
            ["Socat error, killing session: socat exited with status 0",
             "Error setting up socat relay: socat exited with status 0"])


FAILURES = {
    "missing_vrf": unusable_vrf_name("--src-vrf", lambda lab, src, dst: f"{src.name}-absent",
                                     "No such file or directory"),
    # The file exists, but the name is not a plain one.
    "vrf_outside_netns_dir": unusable_vrf_name("--dst-vrf", lambda lab, src, dst: f"../netns/{dst.name}",
                                               "not a namespace name"),
    # Refused before any link exists; a FIFO's open would wait for a writer.
    "vrf_file_not_a_namespace": unusable_vrf_name("--src-vrf", lambda lab, src, dst: lab.not_a_namespace("file"),
                                                  "not a network namespace"),
    "vrf_fifo": unusable_vrf_name("--dst-vrf", lambda lab, src, dst: lab.not_a_namespace("fifo"),
                                  "not a network namespace"),
    "no_options": no_options,
    "empty_pool": pool_case("", "invalid CIDR address: "),
    "ipv6_pool": pool_case("fd00:200::/126", "not an IPv4 network: fd00:200::/126"),
    "leftover_link": leftover_link,
    "same_name_link_in_vrf": same_name_link_in_vrf,
    "port_in_use": port_in_use,
    "socat_missing": socat_missing,
    "socat_ends_with_success": socat_ends_with_success,
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_failing_stage_cleans_up_and_exits_1(lab, vrfs, tmp_path, case):
    src, dst, home = vrfs
    args, env, expected = case(lab, vrfs, tmp_path)
    before = [ns.links() for ns in vrfs]
    relay = lab.relay(home, args, env)
    assert relay.wait_exit(40) == 1

    errors = relay.messages("error")
    assert in_order(expected, errors), errors
    assert in_order(["Removing virtual ethernet devices"], relay.messages("info"))
    # A VRF name that names no namespace is the caller's mistake: nothing to remove, no pause.
    if "invalid namespace" in expected[-1]:
        assert "Sleeping 0 seconds...\n" in relay.messages("info")
    assert relay.records[-1]["level"] == "fatal" and relay.records[-1]["msg"] == FATAL
    assert [ns.links() for ns in vrfs] == before
    assert wait_until(lambda: not socats(src), 5), socats(src)


def test_help_lists_the_options_and_exits_0(lab, vrfs):
    home = vrfs[2]
    relay = lab.relay(home, ["--help"])
    assert relay.wait_exit(10) == 0
    usage = relay.proc.stdout.read()
    for option, text in [("--app-name", "Associated application name"), ("--src-vrf", "Source network namespace"),
                         ("--src-port", "Source port"), ("--dst-vrf", "Destination network namespace"),
                         ("--dst-port", "Destination port"), ("--addr-pool", "Address pool for veth devices"),
                         ("--verbose", "Enable verbose logging"), ("--relay-user", "User the relay runs as"),
                         ("--max-connections", "Connections relayed at once"),
                         ("--idle-timeout", "Close a connection after")]:
        assert re.search(rf"{option}\b.*{text}", usage), option
    assert relay.lines == []


# Command lines refused before anything is made: (arguments given with real VRFs and pool,
# the error record's message).
REFUSED = {
    # The option's text, newline and all, stays inside the record's quotes.
    "unknown_option": (["--bogus\nlevel=info msg=forged"],
                       "The following argument was not expected: --bogus\nlevel=info msg=forged"),
    "port_out_of_range": (["--src-port", "65536"], "--src-port: Value 65536 is not a port: a decimal number "
                                                   "from 1 to 65535 without leading zeros"),
    "app_name_too_long_for_the_alias": (["--app-name", "a" * 250], "--app-name: Value of 250 bytes is too long: "
                                        "an application name has at most 177 bytes, to fit the interface alias"),
    "unknown_relay_user": (["--relay-user", "nsft-nobody-such"],
                           "No identity for the relay: unknown relay user 'nsft-nobody-such'"),
    # Without capabilities uid 0 would still own root's files.
    "root_as_relay_user": (["--relay-user", "root"],
                           "No identity for the relay: relay user 'root' has uid 0: name an unprivileged user"),
}


@pytest.mark.parametrize("extra, message", REFUSED.values(), ids=REFUSED.keys())
def test_command_line_refused_before_anything_is_made(lab, vrfs, extra, message):
    src, dst, home = vrfs
    args = relay_args(src, dst, lab.pool()) + extra
    app = args[args.index("--app-name", 2) + 1] if "--app-name" in extra else "web"
    relay = lab.relay(home, args)
    assert relay.wait_exit(10) == 1
    assert [(r["level"], r["msg"], r["file"]) for r in relay.records] == [
        ("error", message, f"orbin-vrf-relay [app={app}]"), ("fatal", FATAL, f"orbin-vrf-relay [app={app}]")]
    assert all(line.startswith("time=") for line in relay.lines), relay.lines
    assert [ns.links() for ns in vrfs] == [[], [], []]


def test_missing_rights_are_named_at_once(lab, vrfs):
    src, dst, home = vrfs
    relay = lab.relay(home, relay_args(src, dst, lab.pool()),
                      ["setpriv", "--inh-caps=-all", "--bounding-set=-net_admin,-sys_admin"])
    assert relay.wait_exit(10) == 1
    assert [(r["level"], r["msg"]) for r in relay.records] == [
        ("error", "nsferry needs CAP_NET_ADMIN and CAP_SYS_ADMIN (run it as root): "
                  "missing CAP_NET_ADMIN and CAP_SYS_ADMIN"), ("fatal", FATAL)]


def test_a_log_reader_that_stops_reading_does_not_hold_the_clean_up(lab, vrfs):
    src, dst, home = vrfs
    relay = lab.relay(home, relay_args(src, dst, lab.pool()))
    relay.wait_for(SETUP_DONE)
    relay.stall_log()
    relay.proc.send_signal(signal.SIGTERM)
    # The pause of up to 2 s, then the removal; the records that cannot be written are lost.
    assert wait_until(lambda: not socats(src) and src.links() == [] and dst.links() == [], 10)
    assert relay.wait_exit(10) == 1


def test_socat_gets_only_standard_input_output_and_error(lab, vrfs, tmp_path):
    src, dst, home = vrfs
    inherited = tmp_path / "inherited"
    inherited.write_text("")
    fd = os.open(inherited, os.O_RDONLY)  # not close-on-exec, as a careless parent leaves it
    try:
        relay = lab.relay(home, relay_args(src, dst, lab.pool()), pass_fds=[fd])
        relay.wait_for(SETUP_DONE)
    finally:
        os.close(fd)
    held = []
    for pid in socats(src):
        for entry in os.listdir(f"/proc/{pid}/fd"):
            try:
                held.append(os.readlink(f"/proc/{pid}/fd/{entry}"))
            except OSError:
                pass
    assert held and str(inherited) not in held, held


DOZEN = 12


def test_a_dozen_relays_started_together_each_get_a_pair_of_their_own(lab, vrfs):
    # As a manager starts them at boot: between the same VRFs, from one pool, at the same moment.
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    for k in range(DOZEN):
        lab.peer(dst, "serve", 31000 + k)
    relays = [lab.relay(home, ["--app-name", f"app{k}", "--src-vrf", src.name, "--src-port", str(21000 + k),
                               "--dst-vrf", dst.name, "--dst-port", str(31000 + k), "--addr-pool",
                               lab.pool(26)]) for k in range(DOZEN)]
    for relay in relays:
        relay.wait_for(SETUP_DONE, 90)

    src_addrs = re.findall(r"inet (\S+)/31", src.ip("-o", "-4", "addr", "show"))
    dst_addrs = re.findall(r"inet (\S+)/31", dst.ip("-o", "-4", "addr", "show"))
    assert len(set(src_addrs)) == len(src_addrs) == DOZEN and len(set(dst_addrs)) == DOZEN
    assert [len(ns.tables()) for ns in vrfs] == [DOZEN, DOZEN, 0]  # one per relay in each VRF
    for k in range(DOZEN):
        fetched = run(["ip", "netns", "exec", src.name, PYTHON, TCP_PEER, "fetch", "127.0.0.1", str(21000 + k),
                       "4096"], timeout=30)
        assert fetched.stdout.strip() == "ok 4096", (k, fetched.stdout, fetched.stderr)

    for relay in relays:
        relay.proc.send_signal(signal.SIGTERM)
    assert [relay.wait_exit(20) for relay in relays] == [1] * DOZEN
    assert src.links() == [] and dst.links() == [] and home.links() == []
    assert [ns.tables() for ns in vrfs] == [[], [], []]
    assert wait_until(lambda: not socats(src), 5), socats(src)
    assert all(not src.listeners(21000 + k) for k in range(DOZEN))


CROWD = 24


def pss(pid):
    """Proportional set size of one process, in bytes, from /proc."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Pss:")) * 1024


def sanitized(pid):
    """Whether the process runs with the address sanitizer's runtime."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def test_a_crowd_of_relays_started_and_stopped_together_leaves_nothing(lab, vrfs):
    # As at a manager's start and stop: many relays between the same VRFs, from one pool, all
    # started at the same moment and all sent SIGTERM at the same moment.
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    ports = [(21000 + k, 31000 + k) for k in range(CROWD)]
    lab.peer(dst, "serve", *(dst_port for _, dst_port in ports))
    relays = [lab.relay(home, ["--app-name", f"app{k}", "--src-vrf", src.name, "--src-port", str(src_port),
                               "--dst-vrf", dst.name, "--dst-port", str(dst_port), "--addr-pool", lab.pool(24)])
              for k, (src_port, dst_port) in enumerate(ports)]
    for relay in relays:
        relay.wait_for(SETUP_DONE, 120)

    src_addrs = re.findall(r"inet (\S+)/31", src.ip("-o", "-4", "addr", "show"))
    dst_addrs = re.findall(r"inet (\S+)/31", dst.ip("-o", "-4", "addr", "show"))
    assert len(set(src_addrs)) == len(src_addrs) == CROWD and len(set(dst_addrs)) == CROWD
    assert [len(ns.tables()) for ns in vrfs] == [CROWD, CROWD, 0]
    for relay in relays:
        # Each end's table is in place before the end is brought up: nothing crosses unfiltered.
        created = next(m for m in relay.messages("info") if m.startswith("Creating interfaces: "))
        for end in re.findall(r"'(\S+)'", created):
            assert in_order([f"Installing packet filter on '{end}'", f"Bringing up interface '{end}'"],
                            relay.messages("info")), relay.messages("info")
    # nsferry's own memory, beside the kernel's work: what each relay holds while it waits (a
    # sanitized build's shadow memory aside).
    if not sanitized(relays[0].proc.pid):
        per_relay = sum(pss(relay.proc.pid) for relay in relays) / CROWD
        assert per_relay <= 2 << 20, f"{per_relay / 2**20:.2f} MiB per relay"
    fetches = [src.popen([PYTHON, TCP_PEER, "fetch", "127.0.0.1", str(src_port), "4096"], stdout=subprocess.PIPE,
                         text=True) for src_port, _ in ports]
    assert [fetch.communicate(timeout=60)[0].strip() for fetch in fetches] == ["ok 4096"] * CROWD

    for relay in relays:
        relay.proc.send_signal(signal.SIGTERM)
    assert [relay.wait_exit(60) for relay in relays] == [1] * CROWD
    assert [ns.links() for ns in vrfs] == [[], [], []]
    assert [ns.tables() for ns in vrfs] == [[], [], []]
    assert wait_until(lambda: not socats(src), 5), socats(src)
    reservations = [f"/run/nsferry/{int.from_bytes(socket.inet_aton(addr), 'big'):08x}.pair" for addr in src_addrs]
    assert [path for path in reservations if os.path.exists(path)] == []
