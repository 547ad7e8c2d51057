"""mervo.sim.ipc: the test controls of the stand-in IPC library, as Python suites use them."""
import os
import select
import signal
import subprocess
import sys

import pytest

import mervo.sim.ipc as ipc

BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))


@pytest.fixture(autouse=True)
def platform_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("ORBIN_PLATFORM_DIR", str(tmp_path))
    ipc.reset()
    yield tmp_path
    ipc.reset()


def test_services_are_registered_as_files_with_their_role(platform_dir):
    assert ipc.platform_dir() == str(platform_dir)
    ipc.register_service("orbin", "/tmp/somewhere.sock", ipc.HAROLE_STANDBY)
    text = (platform_dir / "orbin.service").read_text()
    assert "socket /tmp/somewhere.sock\n" in text
    assert f"role {ipc.HAROLE_STANDBY}\n" in text
    ipc.unregister_service("orbin")
    assert not (platform_dir / "orbin.service").exists()


@pytest.mark.parametrize("name", ["", "../x", "a/b", ".hidden"])
def test_service_names_that_are_not_plain_file_names_are_refused(name):
    with pytest.raises(ValueError):
        ipc.register_service(name, "/tmp/x.sock")


def test_controls_and_counters():
    assert ipc.get_mtu() == ipc.DEFAULT_MTU
    ipc.set_mtu(64)
    assert ipc.get_mtu() == 64
    with pytest.raises(ValueError):
        ipc.set_mtu(0)
    with pytest.raises(ValueError):
        ipc.fail_next("no-such-call", 1)
    for call in ipc.CALLS:
        ipc.fail_next(call, ipc.AGAIN, times=2)
    ipc.reset()
    assert ipc.get_mtu() == ipc.DEFAULT_MTU
    assert ipc.connections() == []
    stats = ipc.stats()
    assert set(stats) == {
        "small_sends", "vector_sends", "send_statuses", "messages_received", "disconnect_calls",
        "alloc_requests", "release_requests", "unhandled_events", "unsent_bytes", "buffers_live",
    }
    assert all(value == 0 for value in stats.values())
    with pytest.raises(ValueError):
        ipc.drop_connection(12345)


def test_reference_server_registers_as_active_and_unregisters_on_sigterm(platform_dir):
    server = subprocess.Popen([os.path.join(BUILD_DIR, "bin", "orbin-server"), "--platform-dir", str(platform_dir)],
                              stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 10)
        assert ready and server.stdout.readline().startswith("orbin-server ready ")
        assert f"role {ipc.HAROLE_ACTIVE}\n" in (platform_dir / "orbin.service").read_text()
    finally:
        server.terminate()
        assert server.wait(timeout=10) == 0
    assert not (platform_dir / "orbin.service").exists()


# The client runs in an interpreter of its own: the library serves one client per process, and
# the suites of _orbin_api that run after this one in the same process need it free.
SEND_UNTIL_REFUSED = """
import sys
from mervo.event_manager import EventManager
from mervo.kerrno import TalvoError
from mervo.orbin._cmn import requests as rq
from mervo.orbin._cmn._orbin_api import OrbinClient
import mervo.sim.ipc as ipc

evm, events = EventManager(), []
client = OrbinClient(evm, init_status_cb=lambda **kw: events.append(kw),
                     connected_cb=lambda **kw: events.append(kw), resp_cb=lambda response: None)
client.init()
assert evm.run_until(lambda: len(events) == 1, 10)
client.connect()
assert evm.run_until(lambda: len(events) == 2, 10)
ipc.set_send_queue_limit(1 << 20)
print("connected", flush=True)
sys.stdin.readline()  # the server is stopped now
request = rq.AppExecRequest(request_id=1, app_id="app-1", command="x" * 100_000)
try:
    for _ in range(100):
        client.send_request(request)
except TalvoError as error:
    print(hex(error.args[0]))
else:
    print("accepted")
"""


def test_send_over_the_queue_limit_raises_talvo_error_with_again(platform_dir):
    """A stopped server reads nothing: once the connection's queue is at its limit, a send fails
    at once with the IPC's "try again" code, which reaches Python as TalvoError."""
    server = subprocess.Popen([os.path.join(BUILD_DIR, "bin", "orbin-server"), "--platform-dir", str(platform_dir)],
                              stdout=subprocess.PIPE, text=True)
    client = None
    try:
        ready, _, _ = select.select([server.stdout], [], [], 10)
        assert ready and server.stdout.readline().startswith("orbin-server ready ")
        client = subprocess.Popen([sys.executable, "-c", SEND_UNTIL_REFUSED], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([client.stdout], [], [], 10)
        assert ready and client.stdout.readline() == "connected\n"
        server.send_signal(signal.SIGSTOP)
        out, _ = client.communicate("go\n", timeout=30)
        assert out.strip() == hex(ipc.AGAIN)
        assert client.returncode == 0
    finally:
        if client is not None and client.poll() is None:
            client.kill()
            client.wait(timeout=10)
        server.send_signal(signal.SIGCONT)
        server.terminate()
        assert server.wait(timeout=10) == 0
