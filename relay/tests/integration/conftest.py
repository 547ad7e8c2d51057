"""Fixtures for the nsferry integration tests: throwaway namespaces and relay processes.

Network safety: every namespace is created here with a unique "nsft-" name and removed on every
way out, together with every process left inside it; nsferry itself always runs inside a
namespace of its own (`ip netns exec`), so no link is ever created in the machine's root
namespace; addresses come from 10.200.0.0/16; no routes are added; every wait is bounded.
"""
import itertools
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(ROOT, "build"))
NSFERRY = os.environ.get("NSFERRY", os.path.join(BUILD_DIR, "bin", "nsferry"))
TCP_PEER = os.path.join(HERE, "tcp_peer.py")
# Preloaded into nsferry, it shows the process a kernel without netfilter (no_netfilter.c).
NO_NETFILTER = os.environ.get("NSFERRY_NO_NETFILTER", os.path.join(BUILD_DIR, "lib", "libnsferry_no_netfilter.so"))
PYTHON = "/usr/bin/python3"

_names = itertools.count(1)
_subnets = itertools.count(1)


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it is true or timeout seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def run(args, timeout=10, check=True):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, check=check)


class Namespace:
    def __init__(self, role):
        self.name = f"nsft-{os.getpid()}-{next(_names)}-{role}"
        run(["ip", "netns", "add", self.name])
        self.inode = os.stat(f"/run/netns/{self.name}").st_ino

    def ip(self, *args):
        return run(["ip", "-n", self.name, *args]).stdout

    def listeners(self, port):
        """Local addresses of the TCP sockets that listen on port inside the namespace."""
        out = run(["ip", "netns", "exec", self.name, "ss", "-Hltn", f"sport = :{port}"]).stdout
        return [line.split()[3] for line in out.splitlines()]

    def links(self):
        """Names of the links in the namespace, loopback aside."""
        out = self.ip("-o", "link", "show")
        names = [re.match(r"\d+: ([^:@]+)", line).group(1) for line in out.splitlines()]
        return [n for n in names if n != "lo"]

    def tables(self):
        """The nftables tables in the namespace, as "family name"."""
        out = run(["ip", "netns", "exec", self.name, "nft", "list", "tables"]).stdout
        return [line.removeprefix("table ") for line in out.splitlines()]

    def processes(self):
        """(pid, command name) of every process inside the namespace."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}/ns/net").st_ino != self.inode:
                    continue
                with open(f"/proc/{pid}/comm") as f:
                    found.append((int(pid), f.read().strip()))
            except OSError:
                continue
        return found

    def popen(self, args, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *args], **kwargs)

    def peer(self, *args):
        """Starts tcp_peer.py inside the namespace and waits for its ready line."""
        proc = self.popen([PYTHON, TCP_PEER, *map(str, args)], stdout=subprocess.PIPE, text=True)
        line = []
        reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(10)
        assert line and line[0].strip(), f"tcp peer {args} did not get ready"
        return proc

    def remove(self):
        for pid, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not self.processes(), 5)
        run(["ip", "netns", "del", self.name], check=False)


RECORD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}


def unquote(value):
    if not value.startswith('"'):
        return value
    out, body, i = [], value[1:-1], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
        elif body[i + 1] == "x":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif body[i + 1] == "u":
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        else:
            out.append(ESCAPES[body[i + 1]])
            i += 2
    return "".join(out)


def parse_record(line):
    """A logfmt line as an ordered list of (key, value) pairs."""
    return [(k, unquote(v)) for k, v in RECORD.findall(line)]


class Relay:
    """One nsferry process started inside a namespace, with its records collected as they come."""

    def __init__(self, home, args, env_prefix=(), **popen_args):
        self.proc = home.popen([*env_prefix, NSFERRY, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, errors="replace", **popen_args)
        self.lines = []
        self.changed = threading.Condition()
        self.stop_reading = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd, pending = self.proc.stderr.fileno(), b""
        while not self.stop_reading.is_set():
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            *complete, pending = (pending + chunk).split(b"\n")
            with self.changed:
                self.lines += [line.decode(errors="replace") for line in complete]
                self.changed.notify_all()

    def close_log(self):
        """Stops reading standard error and closes its pipe, as a log reader that goes away does."""
        self.stop_reading.set()
        self.reader.join(5)
        self.proc.stderr.close()

    def stall_log(self):
        """Stops reading standard error and fills its pipe, as a log reader that is alive but
        no longer reads; the pipe stays open."""
        self.stop_reading.set()
        self.reader.join(5)
        fd = os.open(f"/proc/{self.proc.pid}/fd/2", os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(fd, b"#" * 4096)
        except BlockingIOError:
            pass
        finally:
            os.close(fd)

    @property
    def records(self):
        with self.changed:
            return [dict(parse_record(line)) for line in self.lines if line.startswith("time=")]

    def messages(self, level=None):
        return [r["msg"] for r in self.records if level is None or r["level"] == level]

    def wait_for(self, msg, timeout=20):
        """Waits for a record with this message; fails the test when it does not come in time."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                if msg in self.messages():
                    return
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"no record {msg!r}; got:\n" + "\n".join(self.lines))
                self.changed.wait(min(left, 0.2))

    def wait_exit(self, timeout=30):
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        return rc

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Lab:
    """Namespaces, relays and peers of one test, all removed at its end."""

    def __init__(self):
        self.namespaces, self.relays, self.procs, self.files, self.dirs = [], [], [], [], []
        self.subnet = next(_subnets)

    def not_a_namespace(self, kind):
        """The name of a file under /run/netns that is no namespace: a "file" or a "fifo"."""
        name = f"nsft-{os.getpid()}-{next(_names)}-{kind}"
        path = f"/run/netns/{name}"
        if kind == "fifo":
            os.mkfifo(path)
        else:
            open(path, "x").close()
        self.files.append(path)
        return name

    def public_dir(self):
        """A directory that every user can search, as one on the search path of the relay's
        unprivileged socat must be (pytest's own are private to root)."""
        path = tempfile.mkdtemp(prefix="nsft-")
        os.chmod(path, 0o755)
        self.dirs.append(path)
        return path

    def namespace(self, role):
        ns = Namespace(role)
        self.namespaces.append(ns)
        return ns

    def pool(self, prefix_len=30):
        """A pool of this test's own inside 10.200.0.0/16."""
        return f"10.200.{self.subnet}.0/{prefix_len}"

    def relay(self, home, args, env_prefix=(), **popen_args):
        relay = Relay(home, args, env_prefix, **popen_args)
        self.relays.append(relay)
        return relay

    def peer(self, ns, *args):
        proc = ns.peer(*args)
        self.procs.append(proc)
        return proc

    def close(self):
        for relay in self.relays:
            relay.stop()
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        for ns in self.namespaces:
            ns.remove()
        for path in self.files:
            os.unlink(path)
        for path in self.dirs:
            shutil.rmtree(path)


def namespaces_required():
    """Whether these tests must run here: as root, and wherever ORBIN_REQUIRE_NAMESPACES=1 (CI)."""
    return os.geteuid() == 0 or os.environ.get("ORBIN_REQUIRE_NAMESPACES") == "1"


@pytest.fixture(scope="session")
def namespaces_available():
    name = f"nsft-{os.getpid()}-check"
    try:
        result = run(["ip", "netns", "add", name], check=False)
        missing = result.stderr.strip() if result.returncode != 0 else None
    except FileNotFoundError:
        missing = "the ip command (iproute2) is not installed"
    if missing is None:
        run(["ip", "netns", "del", name], check=False)
        return
    if not namespaces_required():
        # The text the CTest entry takes for a skip (relay/tests/CMakeLists.txt).
        pytest.skip(f"cannot create network namespaces: not root (uid {os.geteuid()}); {missing}")
    pytest.fail(f"network namespaces are required here (root, or ORBIN_REQUIRE_NAMESPACES=1) "
                f"but none can be made: {missing}", pytrace=False)


@pytest.fixture
def lab(namespaces_available):
    lab = Lab()
    try:
        yield lab
    finally:
        lab.close()


@pytest.fixture
def vrfs(lab):
    """A source VRF, a destination VRF and the relay's own home namespace."""
    return lab.namespace("src"), lab.namespace("dst"), lab.namespace("home")
