"""Round trips per second of the Python client: from OrbinClient.send_request to the user's
response callback, one request in flight, against a real orbin-server process.

    round_trips.py <orbin-server> [seconds per trial] [trials]

Prints the best trial as "python client: <n> round trips/s". The build tree's python directory
must be on PYTHONPATH.
"""
import os
import selectors
import subprocess
import sys
import tempfile
import time

from mervo.event_manager import EventManager
from mervo.orbin._cmn import requests as rq
from mervo.orbin._cmn._orbin_api import OrbinClient

WAIT = 10.0


def start_server(path, directory):
    server = subprocess.Popen([path, "--platform-dir", directory], stdout=subprocess.PIPE, text=True)
    with selectors.DefaultSelector() as sel:
        sel.register(server.stdout, selectors.EVENT_READ)
        if not sel.select(WAIT) or not server.stdout.readline().startswith("orbin-server ready"):
            server.kill()
            sys.exit("orbin-server did not get ready")
    return server


class Bench:
    def __init__(self, evm):
        self.evm = evm
        self.events = []
        self.last_response = None
        self.client = OrbinClient(evm, init_status_cb=self.on_event, connected_cb=self.on_event,
                                  disconnected_cb=self.on_event, resp_cb=self.on_response)

    def on_event(self, **kwargs):
        self.events.append(kwargs)

    def on_response(self, response):
        self.last_response = response

    def step(self, call):
        count = len(self.events)
        call()
        if not self.evm.run_until(lambda: len(self.events) > count, WAIT):
            sys.exit(f"no notification after {call.__name__}")

    def trial(self, seconds):
        """Sequential round trips for `seconds`; returns (count, elapsed)."""
        client, dispatch = self.client, self.evm.dispatch
        request = rq.AppActivateRequest(request_id=0, app_id="app-1")  # as the native bench's request
        n = 0
        start = time.perf_counter()
        end = start + seconds
        while True:
            self.last_response = None
            client.send_request(request)
            while self.last_response is None:
                if not dispatch(WAIT):  # nothing at all happened for WAIT seconds
                    sys.exit("no response from orbin-server")
            n += 1
            now = time.perf_counter()
            if now >= end:
                return n, now - start


def main():
    server_path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    trials = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory(prefix="orbin-pybench-") as directory:
        os.environ["ORBIN_PLATFORM_DIR"] = directory
        server = start_server(server_path, directory)
        try:
            bench = Bench(EventManager())
            bench.step(bench.client.init)
            bench.step(bench.client.connect)
            best = max((bench.trial(seconds) for _ in range(trials)), key=lambda r: r[0] / r[1])
            bench.step(bench.client.disconnect)
        finally:
            server.terminate()
            server.wait(WAIT)
    print(f"python client: {best[0] / best[1]:.0f} round trips/s")


if __name__ == "__main__":
    main()
