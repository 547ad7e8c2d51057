"""100,000 request/response cycles against the reference server with memory that stays flat."""
import sys

from mervo.orbin._cmn import _orbin_api as api
from mervo.orbin._cmn import requests as rq
from footprint import assert_flat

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


def test_request_response_cycles_keep_memory_flat(link):
    responses = link.seen.responses

    def run(cycles):
        for start in range(0, cycles, BATCH):
            for i in range(BATCH):
                link.client.send_request(REQUESTS[(start + i) % len(REQUESTS)])
            link.wait(lambda: len(responses) == BATCH)
            responses.clear()
            link.seen.log.clear()

    counts = []

    def cycle():
        if not counts:  # the first cycle after the warm-up
            counts.append([sys.getrefcount(obj) for obj in WATCHED] + [sys.getrefcount(link.client)])
        run(BATCH)

    run(CYCLES // 10)  # warm-up: caches and allocator pools reach their size
    assert_flat(cycle, CYCLES // BATCH, warm_up=0)
    assert [sys.getrefcount(obj) for obj in WATCHED] + [sys.getrefcount(link.client)] == counts[0]
