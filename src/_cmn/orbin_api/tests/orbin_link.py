"""Helpers of the _orbin_api suites: the reference server as a process, and a client of it
(`Link`) with bounded waits for each step."""
import contextlib
import gc
import os
import selectors
import subprocess
import sys
import time

import pytest

from mervo.event_manager import EventManager
from mervo.orbin._cmn._orbin_api import OrbinClient
from mervo.sim import ipc

ROOT = os.path.dirname(os.path.abspath(__file__))
for _ in range(4):
    ROOT = os.path.dirname(ROOT)
BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(ROOT, "build"))
SERVER = os.path.join(BUILD_DIR, "bin", "orbin-server")
WAIT = 10.0  # seconds: the bound of every wait for the server or the library


class Server:
    """An orbin-server process serving `directory`, started with `options`."""

    def __init__(self, directory, *options):
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        env = dict(os.environ, ORBIN_PLATFORM_DIR=directory)
        self.process = subprocess.Popen([SERVER, *options], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        try:
            self.ready_line = self._read_ready_line()
        except BaseException:
            self.stop()
            raise

    def _read_ready_line(self):
        deadline = time.monotonic() + WAIT
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if sel.select(timeout=deadline - time.monotonic()):
                    line = self.process.stdout.readline()
                    if line.startswith("orbin-server ready "):
                        return line
                    if not line:
                        break
        why = self.process.stderr.read() if self.process.poll() is not None else "timed out"
        raise RuntimeError(f"orbin-server did not get ready: {why}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@contextlib.contextmanager
def platform_dir(directory):
    """Points the test process's service lookups at `directory`."""
    before = os.environ.get("ORBIN_PLATFORM_DIR")
    os.environ["ORBIN_PLATFORM_DIR"] = directory
    try:
        yield
    finally:
        if before is None:
            del os.environ["ORBIN_PLATFORM_DIR"]
        else:
            os.environ["ORBIN_PLATFORM_DIR"] = before


class Recorder:
    """The user's callbacks: each records the keyword arguments it was called with."""

    def __init__(self):
        self.init_status, self.connected, self.disconnected, self.responses = [], [], [], []
        self.log = []

    def on_init_status(self, **kwargs):
        self.init_status.append(kwargs)

    def on_connected(self, **kwargs):
        self.connected.append(kwargs)

    def on_disconnected(self, **kwargs):
        self.disconnected.append(kwargs)

    def on_response(self, **kwargs):
        self.responses.append(kwargs)

    def info(self, text):  # the client's logger
        self.log.append(text)

    def make_client(self, evm):
        return OrbinClient(evm, init_status_cb=self.on_init_status, connected_cb=self.on_connected,
                           disconnected_cb=self.on_disconnected, resp_cb=self.on_response, logger=self)


class Link:
    """One client, its event manager and its recorder, with bounded waits for each step."""

    def __init__(self):
        self.evm = EventManager()
        self.seen = Recorder()
        self.client = self.seen.make_client(self.evm)

    def drop_client(self):
        """Lets the link's client go, so that another client may initialise the library (it serves
        one client per process)."""
        self.client = None
        gc.collect()

    def renew_client(self):
        """A new client of the link's recorder, once every other client is gone; not initialised."""
        gc.collect()
        self.client = self.seen.make_client(self.evm)

    def wait(self, predicate):
        assert self.evm.run_until(predicate, WAIT), "timed out"

    def _step(self, call, events):
        count = len(events)
        call()
        self.wait(lambda: len(events) > count)
        return events[-1]

    def init(self):
        return self._step(self.client.init, self.seen.init_status)

    def connect(self):
        return self._step(self.client.connect, self.seen.connected)

    def disconnect(self):
        return self._step(self.client.disconnect, self.seen.disconnected)

    def request(self, request):
        """Sends request and returns the response record that reached the callback."""
        return self._step(lambda: self.client.send_request(request), self.seen.responses)["response"]

    def raised_by_dispatch(self, exception_type):
        """Dispatches until a callback's exception comes out of dispatch(); returns it."""
        with pytest.raises(exception_type) as raised:
            self.evm.run_until(lambda: False, WAIT)
        return raised

    def messages_received(self):
        return ipc.stats()["messages_received"]

    def wait_for_messages(self, count):
        """Dispatches until the library has been handed `count` messages in all."""
        self.wait(lambda: self.messages_received() >= count)

    @contextlib.contextmanager
    def served_by(self, directory):
        """Reconnects to the server registered in `directory` for the duration."""
        self.disconnect()
        with platform_dir(directory):
            assert self.connect() == {"exception": None}
            try:
                yield self
            finally:
                if ipc.connections():
                    self.disconnect()
        assert self.connect() == {"exception": None}



def run_python(code, *flags):
    """Runs code in a fresh interpreter that sees the build tree; returns its standard output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, *flags, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout
