"""100,000 request/response cycles against the reference server with memory that stays flat."""
import gc
import sys

from mervo.orbin._cmn import _orbin_api as api
from mervo.orbin._cmn import requests as rq

CYCLES = 100_000
BATCH = 100  # requests in flight at a time
REQUESTS = [
    rq.AppActivateRequest(1, "app"),
    rq.AppRegisterRequest(2, " app ", "image", run_cmd="run", run_opts=" -x "),
    rq.AppExecRequest(3, "app", "ls -l"),
    rq.AppGetInfoRequest(4, "app"),
    rq.AppGetStatsRequest(5, "app"),
]
WATCHED = [api.OrbinClient, rq.Status, rq.AppInfo, rq.AppStats, rq.AppExecResponse, rq.AppActivateResponse,
           api.ResponseType.APP_EXEC_RESP, *REQUESTS]


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def under_address_sanitizer():
    """AddressSanitizer keeps freed memory in quarantine, so resident memory grows regardless."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def test_request_response_cycles_keep_memory_flat(link):
    responses = link.seen.responses

    def run(cycles):
        for start in range(0, cycles, BATCH):
            for i in range(BATCH):
                link.client.send_request(REQUESTS[(start + i) % len(REQUESTS)])
            link.wait(lambda: len(responses) == BATCH)
            responses.clear()
            link.seen.log.clear()

    run(CYCLES // 10)  # warm-up: caches and allocator pools reach their size
    gc.collect()
    rss, objects = rss_kib(), len(gc.get_objects())
    counts = [sys.getrefcount(obj) for obj in WATCHED] + [sys.getrefcount(link.client)]
    run(CYCLES)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in WATCHED] + [sys.getrefcount(link.client)] == counts
    assert len(gc.get_objects()) - objects < 100
    if not under_address_sanitizer():
        assert rss_kib() - rss < 1024, "resident memory grew by more than 1 MiB"
