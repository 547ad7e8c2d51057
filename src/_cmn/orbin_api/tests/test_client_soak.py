"""100,000 request/response cycles against the reference server with memory that stays flat."""
import ctypes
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


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


def live_heap_bytes():
    """What the allocator of this process counts as allocated and not freed: the sanitizer's own
    count when its runtime is loaded (it keeps freed memory in quarantine, so the resident size says
    nothing there), glibc's in-use bytes otherwise. Memory that is freed never counts, however the
    allocator keeps it."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        count = process.__sanitizer_get_current_allocated_bytes
        count.restype = ctypes.c_size_t
        return count()
    process.mallinfo2.restype = Mallinfo2
    info = process.mallinfo2()
    return info.uordblks + info.hblkhd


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
    heap, objects = live_heap_bytes(), len(gc.get_objects())
    counts = [sys.getrefcount(obj) for obj in WATCHED] + [sys.getrefcount(link.client)]
    run(CYCLES)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in WATCHED] + [sys.getrefcount(link.client)] == counts
    assert len(gc.get_objects()) - objects < 100
    assert live_heap_bytes() - heap < 1 << 20, "the heap grew by 1 MiB or more"
