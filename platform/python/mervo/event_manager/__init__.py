"""The platform event manager.

`EventManager` is native: its `_native_handle` is handed to platform client libraries, which
then deliver their callbacks from `dispatch()` on the dispatching thread.
"""
import signal as _signal
from typing import Callable

from mervo._evm import EventManager

__all__ = ["EventManager", "SigEvent"]


class SigEvent:
    """Runs `callback(signum)` from the event manager's dispatch when `signum` arrives."""

    def __init__(self, evm: EventManager, signum: int, callback: Callable[[int], object]) -> None:
        self._evm = evm
        self._signum = signum
        self._callback = callback
        self._previous = _signal.signal(signum, self._on_signal)

    def _on_signal(self, signum: int, _frame: object) -> None:
        self._evm.post(lambda: self._callback(signum))

    def close(self) -> None:
        """Puts back the handler that was there before."""
        if self._previous is not None:
            _signal.signal(self._signum, self._previous)
            self._previous = None
