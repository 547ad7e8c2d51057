"""The platform directory belongs to one user: another local user can neither redirect, hijack
nor stall the owner's server and client. Each case is played twice: root as the owner with a
throwaway unprivileged user as the other, and the other way round. The owner's server and
client are the real orbin-server and the Python client, run as the owner."""
import os
import pwd
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

import pytest

BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
SERVER = os.path.join(os.path.abspath(BUILD_DIR), "bin", "orbin-server")
WAIT = 10  # seconds: the bound of every wait
UNSAFE_DIR, NOT_FOUND = 0xA1248A00, 0xA1248600

# The owner's client: init, connect, and what came of it, on one line.
CLIENT = """
from mervo.event_manager import EventManager
from mervo.kerrno import TalvoError
from mervo.orbin._cmn._orbin_api import OrbinClient
evm, seen = EventManager(), []
client = OrbinClient(evm, init_status_cb=lambda exception: seen.append(exception),
                     connected_cb=lambda exception: seen.append(exception))
client.init()
assert evm.run_until(lambda: seen, 5) and seen[0] is None
try:
    client.connect()
except TalvoError as e:
    print(f"code {e.code:#x}")
else:
    evm.run_until(lambda: len(seen) > 1, 5)
    print("connected" if seen[1:] == [None] else f"connect status {seen[1:]}")
"""


def throwaway_uid():
    for uid in range(64123, 64223):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    pytest.skip("no free uid")


def as_user(uid, *cmd):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *cmd] if uid else list(cmd)


class Scene:
    """A world-traversable base (like /tmp) holding the owner's platform directory `dir`, a
    file of the owner's outside it, and a listening socket of the other user's."""

    def __init__(self, owner, other):
        self.owner, self.other = owner, other
        self.base = tempfile.mkdtemp(prefix="orbin-platdir-", dir="/tmp")
        os.chmod(self.base, 0o1777)
        self.dir = os.path.join(self.base, "platform")
        self.canary = os.path.join(self.base, "canary")
        self.run(owner, "sh", "-c", f"echo secret > {self.canary} && chmod 600 {self.canary}")
        self.decoy_path = os.path.join(self.base, "decoy.sock")
        self.decoy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.decoy.bind(self.decoy_path)
        self.decoy.listen(8)
        self.decoy.setblocking(False)
        self.prelude = ""  # shell commands run just before the owner's server starts

    def close(self):
        self.decoy.close()
        shutil.rmtree(self.base)

    def run(self, uid, *cmd):
        subprocess.run(as_user(uid, *cmd), check=True, timeout=WAIT)

    def mkdir(self, uid, mode, path=None):
        self.run(uid, "mkdir", path or self.dir)
        self.run(uid, "chmod", oct(mode)[2:], path or self.dir)

    def outside(self):
        """Everything outside the platform directory: path -> (mode, owner, bytes)."""
        seen = {}
        for top, dirs, files in os.walk(self.base):
            dirs[:] = [d for d in dirs if os.path.join(top, d) != self.dir]
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.lstat(path)
                data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
                seen[path] = (st.st_mode, st.st_uid, data)
        return seen

    def env(self):
        return dict(os.environ, ORBIN_PLATFORM_DIR=self.dir,
                    PYTHONPATH=os.path.join(os.path.abspath(BUILD_DIR), "python"))

    def serve(self, then=lambda: "ready"):
        """Starts the owner's server: what then() gives while it runs, or its error text."""
        # Through a shell that becomes the server, so that a prelude knows the server's pid ($$).
        # A umask that takes nothing away: the socket file's mode must not depend on it.
        command = " ".join(["umask 000;", self.prelude, "exec", *as_user(self.owner, SERVER)])
        server = subprocess.Popen(["sh", "-c", command], env=self.env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([server.stdout], [], [], WAIT)
            if ready and server.stdout.readline().startswith("orbin-server ready "):
                self.socket_mode = stat.S_IMODE(os.stat(os.path.join(self.dir, "orbin.sock")).st_mode)
                return then()
            server.wait(timeout=WAIT)
            return server.stderr.read()
        finally:
            if server.poll() is None:
                server.terminate()
                server.wait(timeout=WAIT)
            server.stdout.close()
            server.stderr.close()

    def connect(self):
        """The owner's client connects: "connected", or "code 0x..."."""
        done = subprocess.run(as_user(self.owner, sys.executable, "-c", CLIENT), env=self.env(), timeout=WAIT,
                              capture_output=True, text=True, cwd=self.base)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def decoy_was_called(self):
        try:
            self.decoy.accept()[0].close()
            return True
        except BlockingIOError:
            return False


def private_dir(s):
    s.mkdir(s.owner, 0o700)


def foreign_dir(s):
    s.mkdir(s.other, 0o755)


def world_writable_dir(s):
    s.mkdir(s.owner, 0o777)


def symlinked_dir(s):
    real = os.path.join(s.base, "real")
    s.mkdir(s.owner, 0o700, real)
    s.run(s.other, "ln", "-s", real, s.dir)


def symlink_at_temp_name(s):
    """In a directory open to all, the other user plants a symlink to the owner's file under the
    temporary name that the server would write its registration to (.orbin.<pid>.tmp)."""
    s.mkdir(s.owner, 0o777)
    link = " ".join(as_user(s.other, "ln", "-s", s.canary, s.dir + "/.orbin.$$.tmp"))
    s.prelude = f"{link};"


def symlinks_then_made_private(s):
    """The other user planted symlinks to the owner's file under the registration's names while
    the directory was open to all; the owner then made it private."""
    s.mkdir(s.owner, 0o777)
    for name in ("orbin.service", ".orbin.tmp"):
        s.run(s.other, "ln", "-s", s.canary, os.path.join(s.dir, name))
    s.run(s.owner, "chmod", "700", s.dir)


def foreign_registration(s):
    """The other user renamed its own registration, naming its own socket, over the service file."""
    s.mkdir(s.owner, 0o777)
    record = f"socket {s.decoy_path}\nrole 1\npid {os.getpid()}\n"
    s.run(s.other, "sh", "-c", f"printf '{record}' > {s.dir}/.x && mv {s.dir}/.x {s.dir}/orbin.service")
    s.run(s.owner, "chmod", "700", s.dir)


def fifo_service_file(s):
    s.mkdir(s.owner, 0o700)
    s.run(s.owner, "mkfifo", os.path.join(s.dir, "orbin.service"))


def pid_out_of_range(s):
    s.mkdir(s.owner, 0o700)
    record = f"socket {s.dir}/orbin.sock\nrole 1\npid 4294967295\n"
    s.run(s.owner, "sh", "-c", f"printf '{record}' > {s.dir}/orbin.service")


# (setup, what the owner does, what comes of it: "ready", "connected", a code, or error text)
CASES = {
    "private-dir-works": (private_dir, "serve+connect", "connected"),
    "foreign-owned-dir": (foreign_dir, "serve", "is owned by uid {other}, not by this user (uid {owner})"),
    "foreign-owned-dir-client": (foreign_dir, "connect", f"code {UNSAFE_DIR:#x}"),
    "world-writable-dir": (world_writable_dir, "serve", "is writable by group or others (mode 0777)"),
    "symlinked-dir": (symlinked_dir, "serve", "is a symbolic link, not a real directory"),
    "symlink-at-temp-name": (symlink_at_temp_name, "serve", "is writable by group or others (mode 0777)"),
    "symlinks-then-made-private": (symlinks_then_made_private, "serve", "ready"),
    "foreign-registration-over-service-file": (foreign_registration, "connect", f"code {NOT_FOUND:#x}"),
    "fifo-as-service-file": (fifo_service_file, "connect", f"code {NOT_FOUND:#x}"),
    "pid-out-of-range": (pid_out_of_range, "serve", "ready"),
}


@pytest.fixture(params=["root-owner", "unprivileged-owner"])
def scene(request):
    uid = throwaway_uid()
    owner, other = (0, uid) if request.param == "root-owner" else (uid, 0)
    s = Scene(owner, other)
    yield s
    s.close()


@pytest.mark.parametrize("case", CASES)
def test_the_owner_is_safe_from_the_other_user(scene, case):
    setup, action, expected = CASES[case]
    setup(scene)
    before = scene.outside()
    if action == "serve":
        got = scene.serve()
        expected = expected.format(owner=scene.owner, other=scene.other)
        if expected == "ready":
            assert (got, scene.socket_mode) == ("ready", 0o600)
        else:
            assert f"platform directory {scene.dir} {expected}; set ORBIN_PLATFORM_DIR" in got
    elif action == "connect":
        assert scene.connect() == expected
    else:
        assert (scene.serve(then=scene.connect), scene.socket_mode) == (expected, 0o600)
    assert not scene.decoy_was_called()
    assert scene.outside() == before
