"""The manager's logger factory.

`get_logger(name)` returns a logger whose `td(text)` writes trace text and `te(text)` error
text through the standard `logging` module under `name`; `trace_enabled()` tells whether trace
text would be written at all (the standard logging level lets DEBUG through), so that a caller
can skip building costly texts. `propagate` tells whether loggers made from then on hand their
records to the ancestor loggers as well.
"""
import logging

__all__ = ["OrbinLogger", "get_logger", "propagate"]

propagate = True


class OrbinLogger:
    def __init__(self, name: str) -> None:
        self.name = name
        self._logger = logging.getLogger(name)
        self._logger.propagate = propagate

    def td(self, text: str) -> None:
        """Trace text, already formatted."""
        self._logger.debug(text)

    def trace_enabled(self) -> bool:
        """Whether td() text is written: the logger's effective standard level lets DEBUG through."""
        return self._logger.isEnabledFor(logging.DEBUG)

    def te(self, text: str) -> None:
        """Error text, already formatted."""
        self._logger.error(text)

    def __repr__(self) -> str:
        return f"OrbinLogger({self.name!r})"


def get_logger(name: str) -> OrbinLogger:
    return OrbinLogger(name)
