"""The socat child of nsferry, the part that faces the network: who it runs as, what it may
spend, and that it ends with nsferry."""
import grp
import json
import os
import pwd
import subprocess
import time

import pytest

from conftest import PYTHON, TCP_PEER, run, wait_until
from test_nsferry import DST_PORT, SETUP_DONE

CAP_NET_BIND_SERVICE = 1 << 10
CONNECT_TIMEOUT = 10


def relay_args(src, dst, pool, src_port, *extra):
    return ["--app-name", "web", "--src-vrf", src.name, "--src-port", str(src_port), "--dst-vrf", dst.name,
            "--dst-port", str(DST_PORT), "--addr-pool", pool, *extra]


def fetch(src, port):
    """Sends 64 KiB through the relay from the source VRF; "ok 65536" when they all come back."""
    done = run(["ip", "netns", "exec", src.name, PYTHON, TCP_PEER, "fetch", "127.0.0.1", str(port), "65536"],
               timeout=30, check=False)
    return (done.stdout + done.stderr).strip()


def children(pid):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return found


def socat_tree(nsferry):
    """The relay's socat listener (a child of nsferry) and the connection handlers it forked."""
    listeners = children(nsferry)
    return listeners, [h for pid in listeners for h in children(pid)]


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def has_relay_user():
    try:
        return pwd.getpwnam("_nsferry")
    except KeyError:
        return None


def expected_identity():
    """The user the relay runs as when none is named: _nsferry, else nobody with nogroup."""
    if user := has_relay_user():
        return user.pw_uid, user.pw_gid
    return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid


@pytest.mark.parametrize("src_port", [8080, 80], ids=["port_8080", "port_80"])
def test_listener_and_handler_run_unprivileged(lab, vrfs, tmp_path, src_port):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    lab.peer(dst, "serve", DST_PORT)
    relay = lab.relay(home, relay_args(src, dst, lab.pool(), src_port), ["env", "SECRET=planted"], cwd=tmp_path)
    relay.wait_for(SETUP_DONE)
    lab.peer(src, "hold", "127.0.0.1", src_port)
    assert wait_until(lambda: socat_tree(relay.proc.pid)[1], 10), "no connection handler"
    (listener,), (handler,) = socat_tree(relay.proc.pid)

    uid, gid = expected_identity()
    fallback = f"No user '_nsferry': the relay runs as 'nobody' (uid {uid}, gid {gid})"
    assert relay.messages("info").count(fallback) == (0 if has_relay_user() else 1)
    caps = f"{CAP_NET_BIND_SERVICE if src_port < 1024 else 0:016x}"
    expected = {"Uid": f"{uid}\t{uid}\t{uid}\t{uid}", "Gid": f"{gid}\t{gid}\t{gid}\t{gid}", "Groups": "",
                "CapEff": caps, "CapPrm": caps, "CapInh": caps, "CapAmb": caps, "CapBnd": f"{0:016x}",
                "NoNewPrivs": "1"}
    for pid in (listener, handler):
        seen = status(pid)
        assert {key: seen.get(key, "").strip() for key in expected} == expected, pid
        with open(f"/proc/{pid}/environ", "rb") as f:
            assert f.read() == b"LC_ALL=C\0"
        assert os.readlink(f"/proc/{pid}/cwd") == "/"

    # The relay carries data on that port as it did before.
    assert fetch(src, src_port) == "ok 65536"


def test_held_connections_are_bounded_and_the_relay_serves_again(lab, vrfs):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    lab.peer(dst, "serve", DST_PORT)
    relay = lab.relay(home, relay_args(src, dst, lab.pool(), 8080, "--max-connections", "4"))
    relay.wait_for(SETUP_DONE)

    # Twelve connections, all accepted by the kernel: four relayed, eight waiting to be.
    flood = src.popen([PYTHON, TCP_PEER, "flood", "127.0.0.1", "8080", "12"], stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, text=True)
    lab.procs.append(flood)
    assert flood.stdout.readline().strip() == "connected"
    assert wait_until(lambda: len(socat_tree(relay.proc.pid)[1]) == 4, 10)
    counts = []
    for _ in range(20):
        counts.append(len(socat_tree(relay.proc.pid)[1]))
        time.sleep(0.05)
    assert max(counts) == 4, counts

    flood.stdin.close()
    assert flood.wait(10) == 0
    assert fetch(src, 8080) == "ok 65536"
    assert relay.proc.poll() is None


def test_a_destination_that_never_answers_frees_its_handler_in_time(lab, vrfs):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    lab.peer(dst, "serve", DST_PORT)
    relay = lab.relay(home, relay_args(src, dst, lab.pool(), 8080))
    relay.wait_for(SETUP_DONE)
    # The destination drops every connection request to its port from now on.
    rules = "add table inet blackhole { chain input { type filter hook input priority 0; tcp dport %d drop; }; }"
    run(["ip", "netns", "exec", dst.name, "nft", rules % DST_PORT])

    lab.peer(src, "hold", "127.0.0.1", 8080)
    assert wait_until(lambda: socat_tree(relay.proc.pid)[1], 10), "no connection handler"
    assert wait_until(lambda: not socat_tree(relay.proc.pid)[1], CONNECT_TIMEOUT + 5), "the handler is still there"

    # The relay is still up, and serves again once the destination answers.
    run(["ip", "netns", "exec", dst.name, "nft", "delete table inet blackhole"])
    assert fetch(src, 8080) == "ok 65536"
    assert relay.proc.poll() is None
    assert not any(m.startswith("Socat error") for m in relay.messages())


# Stands in for socat in a relay's box: reports what it can see and do, then says it listens.
BOX_PROBE = r'''#!/usr/bin/python3
import ctypes, errno, json, os, sys, time
other = {other}
libc = ctypes.CDLL(None, use_errno=True)
seen = {{"pids": sorted(int(p) for p in os.listdir("/proc") if p.isdigit())}}
for name in ("cmdline", "mem"):
    try:
        open(f"/proc/{{other}}/{{name}}", "rb").close()
        seen[name] = "opened"
    except OSError as e:
        seen[name] = errno.errorcode[e.errno]
child = os.fork()
if child == 0:
    time.sleep(30)
    os._exit(0)
for call, args in (("ptrace", (16, child, None, None)),  # PTRACE_ATTACH, to a child of its own
                   ("process_vm_readv", (child, None, 0, None, 0, 0))):
    rc = getattr(libc, call)(*args)
    seen[call] = "ok" if rc >= 0 else errno.errorcode[ctypes.get_errno()]
os.kill(child, 9)
print("probe " + json.dumps(seen), file=sys.stderr, flush=True)
print("socat[1] N listening on AF=10 [::]:0", file=sys.stderr, flush=True)
time.sleep(60)
'''


def test_a_handler_cannot_see_reach_or_trace_another_relays_handlers(lab, vrfs):
    src, dst, home = vrfs
    src.ip("link", "set", "lo", "up")
    lab.peer(dst, "serve", DST_PORT)
    relay = lab.relay(home, relay_args(src, dst, lab.pool(), 8080))
    relay.wait_for(SETUP_DONE)
    (other,), _ = socat_tree(relay.proc.pid)

    # A second relay, of another VRF's port, whose socat is the probe: it runs where a handler
    # does, in the box, with the same identity as the first relay's handlers.
    where = lab.public_dir()
    with open(os.path.join(where, "socat"), "w") as f:
        f.write(BOX_PROBE.format(other=other))
    os.chmod(os.path.join(where, "socat"), 0o755)
    probe = lab.relay(home, relay_args(src, dst, lab.pool(), 8081, "--verbose"),
                      ["env", f"PATH={where}:/usr/sbin:/usr/bin:/sbin:/bin"])
    probe.wait_for(SETUP_DONE)
    (line,) = [m for m in probe.messages("debug") if m.startswith("probe ")]
    seen = json.loads(line.removeprefix("probe "))
    # Only its own process: the first of its PID namespace.
    assert seen == {"pids": [1], "cmdline": "ENOENT", "mem": "ENOENT", "ptrace": "EPERM",
                    "process_vm_readv": "EPERM"}
