"""What a process holds, for the long-run tests: the C heap in use, the Python objects the
collector tracks and the open descriptors (/proc/self/fd), and the check that none of them grows
with the work done once warmed up."""
import ctypes
import gc
import os
from typing import NamedTuple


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


class Footprint(NamedTuple):
    heap: int
    objects: int
    descriptors: int

    @classmethod
    def now(cls):
        gc.collect()
        return cls(live_heap_bytes(), len(gc.get_objects()), len(os.listdir("/proc/self/fd")))


def assert_flat(cycle, cycles, warm_up=None, heap=1 << 20, objects=100, descriptors=0):
    """Runs cycle() warm_up times (a tenth of cycles by default), then cycles times, and asserts
    that the heap grew by less than `heap` bytes, the tracked objects by less than `objects` and
    the descriptors by at most `descriptors` over those cycles."""
    for _ in range(cycles // 10 if warm_up is None else warm_up):
        cycle()
    before = Footprint.now()
    for _ in range(cycles):
        cycle()
    after = Footprint.now()
    grown = Footprint(*(a - b for a, b in zip(after, before)))
    assert grown.heap < heap, f"the heap grew by {grown.heap} bytes over {cycles} cycles"
    assert grown.objects < objects, f"{grown.objects} more Python objects after {cycles} cycles"
    assert grown.descriptors <= descriptors, f"{grown.descriptors} more descriptors after {cycles} cycles"
