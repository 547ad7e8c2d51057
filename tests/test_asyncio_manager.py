"""examples/asyncio_manager.py against a real orbin-server: as a program, and through a server
restart (stopped, or killed so that its registration stays behind) with a request in flight and
one made while the server is down.

Each run is a process of its own (the library serves one client per process), with a platform
directory of its own.
"""
import os
import select
import signal
import subprocess

import pytest

from test_readme import BUILD_DIR, ROOT, block

EXAMPLE = os.path.join(ROOT, "examples", "asyncio_manager.py")
SERVER = os.path.join(BUILD_DIR, "bin", "orbin-server")

# Runs in the child: the example's client, with the server started and stopped under it.
RESTART = r"""
import asyncio, select, signal, subprocess, sys
sys.path.insert(0, sys.argv[1])
from asyncio_manager import AsyncOrbinClient
from mervo.orbin._cmn import requests

def serve(*options):
    server = subprocess.Popen([sys.argv[2], *options], stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([server.stdout], [], [], 10)
    assert ready and server.stdout.readline().startswith("orbin-server ready"), "orbin-server did not start"
    return server

async def scenario(stop):
    server = serve("--silent")
    client = await AsyncOrbinClient.start()
    in_flight = asyncio.ensure_future(client.request(requests.AppStartRequest, app_id="web"))
    await asyncio.sleep(0.3)
    server.send_signal(stop)
    server.wait(10)
    try:
        print("in flight:", await in_flight)
    except ConnectionError as error:
        print("in flight:", type(error).__name__)
    meanwhile = asyncio.ensure_future(client.request(requests.AppStopRequest, app_id="web"))
    await asyncio.sleep(0.5)
    server = serve()
    print("meanwhile:", await meanwhile)
    print("after:", await client.request(requests.AppGetInfoRequest, app_id="web"))
    await client.close()
    server.terminate()
    server.wait(10)

asyncio.run(scenario(int(sys.argv[3])))
"""


def environment(tmp_path):
    """The child's environment: the build's Python tree and a platform directory of its own."""
    platform = tmp_path / "platform"
    platform.mkdir(mode=0o700)
    return dict(os.environ, ORBIN_PLATFORM_DIR=str(platform), PYTHONPATH=os.path.join(BUILD_DIR, "python"))


def test_the_example_prints_what_the_readme_shows(tmp_path):
    env = environment(tmp_path)
    server = subprocess.Popen([SERVER], env=env, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 10)
        assert ready and server.stdout.readline().startswith("orbin-server ready")
        done = subprocess.run(["/usr/bin/python3", EXAMPLE], env=env, capture_output=True, text=True, timeout=60)
    finally:
        server.terminate()
        server.wait(10)
    assert (done.returncode, done.stdout) == (0, block("sh", "examples/asyncio_manager.py").output), done.stderr


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_the_client_survives_a_server_restart(tmp_path, stop):
    done = subprocess.run(["/usr/bin/python3", "-c", RESTART, os.path.dirname(EXAMPLE), SERVER, str(int(stop))],
                          env=environment(tmp_path), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("in flight: ConnectionError\n"
                           "meanwhile: AppStopResponse(request_id=2, status=Status(rc=0))\n"
                           "after: AppGetInfoResponse(request_id=3, status=Status(rc=0), "
                           "info=AppInfo(conf_state=1, state=3))\n"), done.stderr
