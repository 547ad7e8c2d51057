"""The platform event manager's native part (re-exported by mervo.event_manager)."""
from typing import Callable, Optional

class EventManager:
    """An event loop: fd watches, timers and posted calls, all run from dispatch() on the thread
    that calls it. Only post() may be called from another thread."""

    def __init__(self) -> None: ...
    @property
    def _native_handle(self) -> int: ...
    def dispatch(self, timeout: Optional[float] = 0.0) -> int:
        """Waits up to `timeout` seconds (None: without end) and runs what is ready; returns how
        many callbacks ran and raises what a callback left pending."""
    def run_until(self, predicate: Callable[[], object], timeout: float) -> bool:
        """Dispatches until predicate() is true (True) or `timeout` seconds have passed (False)."""
    def add_reader(self, fd: int, callback: Callable[[], object]) -> None: ...
    def remove_reader(self, fd: int) -> None: ...
    def call_later(self, delay: float, callback: Callable[[], object], interval: Optional[float] = None) -> int:
        """Runs callback after `delay` seconds, then every `interval` seconds if given; the timer id."""
    def cancel(self, timer_id: int) -> bool: ...
    def post(self, callback: Callable[[], object]) -> None:
        """Runs callback from the next dispatch; the one call any thread may make."""
