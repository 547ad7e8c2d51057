"""Round trips of the Python client: from OrbinClient.send_request to the user's response
callback, one request in flight, against a real orbin-server process.

    round_trips.py <orbin-server> [seconds per trial] [trials]

Prints the best trial of a small request as "python client: <n> round trips/s"; then, for a
1 MiB exec (1 MiB each way), the median time of a round trip against a raw Unix-socket
ping-pong of frames of the same size driven from Python (a forked child answers, and each
answer becomes a new str, as the client's does), trials of the two alternating, and the median
ratio of paired trials. That in three caller patterns, each side doing the same with its
answers:

  dropped  each answer is let go before the next request
  held     the previous answer is held until the next one arrives
  kept     every answer is kept (KEPT_ANSWERS round trips per trial, let go after it)

Both sides run in this one process, so before each trial of the kept pattern the heap gives
its free memory back (malloc_trim): otherwise a side would find the answers that the other
side's last trial let go, and take no fresh pages where its peer had to.

The build tree's python directory must be on PYTHONPATH.
"""
import ctypes
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from mervo.event_manager import EventManager
from mervo.orbin._cmn import requests as rq
from mervo.orbin._cmn._orbin_api import OrbinClient

WAIT = 10.0
LARGE = 1 << 20
PATTERNS = ["dropped", "held", "kept"]
KEPT_ANSWERS = 100  # 100 MiB of answers per trial and side
LIBC = ctypes.CDLL(None)


def fresh_heap(pattern):
    """Before a kept trial: no memory let go by an earlier trial is left to reuse."""
    if pattern == "kept":
        LIBC.malloc_trim(0)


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
        self.responses = 0
        self.kept = None  # a list while every answer is kept
        self.client = OrbinClient(evm, init_status_cb=self.on_event, connected_cb=self.on_event,
                                  disconnected_cb=self.on_event, resp_cb=self.on_response)

    def on_event(self, **kwargs):
        self.events.append(kwargs)

    def on_response(self, response):
        self.last_response = response
        self.responses += 1
        if self.kept is not None:
            self.kept.append(response)

    def step(self, call):
        count = len(self.events)
        call()
        if not self.evm.run_until(lambda: len(self.events) > count, WAIT):
            sys.exit(f"no notification after {call.__name__}")

    def trial(self, seconds, request=None):
        """Sequential round trips for `seconds`; returns (count, elapsed)."""
        client, dispatch = self.client, self.evm.dispatch
        if request is None:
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

    def pattern_trial(self, seconds, request, pattern):
        """Sequential round trips of request in a caller pattern; returns (count, elapsed)."""
        if pattern == "dropped":
            return self.trial(seconds, request)
        client, dispatch = self.client, self.evm.dispatch
        self.kept = [] if pattern == "kept" else None
        n = 0
        start = time.perf_counter()
        while True:
            expected = self.responses + 1
            client.send_request(request)
            while self.responses < expected:
                if not dispatch(WAIT):
                    sys.exit("no response from orbin-server")
            n += 1
            now = time.perf_counter()
            if (now >= start + seconds) if self.kept is None else n == KEPT_ANSWERS:
                self.kept = None
                return n, now - start


def read_frame(sock, buf):
    """Reads one frame (4-byte little-endian length, then the bytes) into buf."""
    view = memoryview(buf)
    have = 0
    while have < 4 or have < 4 + int.from_bytes(view[:4], "little"):
        n = sock.recv_into(view[have:])
        if n == 0:
            return False
        have += n
    return True


class RawPingPong:
    """The floor: frames of the large exchange's size over a Unix socket pair, a forked child
    answering each request frame with a response frame."""

    def __init__(self, size):
        self.request = (size).to_bytes(4, "little") + b"x" * size
        self.buf = bytearray(len(self.request))
        self.sock, peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.child = os.fork()
        if self.child == 0:
            self.sock.close()
            response, buf = bytes(self.request), bytearray(len(self.request))
            while read_frame(peer, buf):
                peer.sendall(response)
            os._exit(0)
        peer.close()

    def trial(self, seconds, pattern):
        """Round trips in a caller pattern, each answer made a new str; returns (count, elapsed)."""
        view = memoryview(self.buf)[4:]
        answer, kept = None, [] if pattern == "kept" else None
        n = 0
        start = time.perf_counter()
        while True:
            if pattern == "dropped":
                answer = None
            self.sock.sendall(self.request)
            if not read_frame(self.sock, self.buf):
                sys.exit("raw peer closed")
            answer = str(view, "ascii")
            if kept is not None:
                kept.append(answer)
            n += 1
            now = time.perf_counter()
            if (now >= start + seconds) if kept is None else n == KEPT_ANSWERS:
                return n, now - start

    def close(self):
        self.sock.close()
        os.waitpid(self.child, 0)


def large_round_trips(bench, seconds, trials, pattern):
    """Paired trials of the raw ping-pong and the client with a 1 MiB exec in a caller pattern."""
    request = rq.AppExecRequest(request_id=0, app_id="app-1", command="x" * LARGE)
    raw = RawPingPong(LARGE + 16)  # about the encoded request's size
    raw_ms, client_ms = [], []
    try:
        for _ in range(trials):
            fresh_heap(pattern)
            n, elapsed = raw.trial(seconds, pattern)
            raw_ms.append(elapsed * 1000 / n)
            fresh_heap(pattern)
            n, elapsed = bench.pattern_trial(seconds, request, pattern)
            client_ms.append(elapsed * 1000 / n)
    finally:
        raw.close()
    ratio = statistics.median(c / r for c, r in zip(client_ms, raw_ms))
    return statistics.median(client_ms), statistics.median(raw_ms), ratio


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
            large = {pattern: large_round_trips(bench, seconds, trials, pattern) for pattern in PATTERNS}
            bench.step(bench.client.disconnect)
        finally:
            server.terminate()
            server.wait(WAIT)
    print(f"python client: {best[0] / best[1]:.0f} round trips/s")
    for pattern, (client_ms, raw_ms, ratio) in large.items():
        print(f"python client 1 MiB, answer {pattern}: {client_ms:.3f} ms per round trip, raw python socket "
              f"ping-pong {raw_ms:.3f} ms, ratio {ratio:.2f}")


if __name__ == "__main__":
    main()
