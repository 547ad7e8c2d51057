"""Fixtures of the _orbin_api suites.

The client library keeps one client per process, so each test module shares one connected
`Link`; scenarios that need a library that was never initialised run in a subprocess. The test
process and every server use a private platform directory (ORBIN_PLATFORM_DIR).
"""
import os
import sys

import pytest

# The long-run helper (footprint) is shared with the suites of the other modules.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

from mervo.event_manager import EventManager  # noqa: E402
from mervo.sim import ipc  # noqa: E402
from orbin_link import Link, Server, platform_dir  # noqa: E402
from wire_peer import WirePeer  # noqa: E402


@pytest.fixture
def evm():
    """A fresh event manager; tests dispatch it themselves (evm.dispatch / evm.run_until)."""
    return EventManager()


@pytest.fixture(scope="session")
def platform_root(tmp_path_factory):
    """A private platform directory for the test process, served by the reference server."""
    root = tmp_path_factory.mktemp("platform")
    directory = str(root / "main")
    with platform_dir(directory):
        server = Server(directory)
        try:
            yield root
        finally:
            server.stop()


@pytest.fixture(scope="module")
def link(platform_root):
    """A client of the reference server, initialised and connected for the whole module."""
    ipc.reset()
    link = Link()
    assert link.init() == {"exception": None}
    assert link.connect() == {"exception": None}
    yield link
    ipc.reset()
    if ipc.connections():
        link.disconnect()
    link.drop_client()  # the library serves one client per process: the next module's link takes it


@pytest.fixture
def start_server(platform_root):
    """Starts further servers, each in a directory of its own: start_server(name, *options)."""
    servers = []

    def start(name, *options):
        servers.append(Server(str(platform_root / name), *options))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="module")
def peer(link, platform_root):
    """A peer that the test drives byte by byte (wire_peer.py), serving the module's link."""
    directory = str(platform_root / "peer")
    os.makedirs(directory, exist_ok=True)
    with platform_dir(directory):
        peer = WirePeer(link.evm, directory)
    try:
        with link.served_by(directory):
            link.wait(lambda: peer.connected)
            yield peer
    finally:
        with platform_dir(directory):  # its service entry is in its own directory
            peer.close()
