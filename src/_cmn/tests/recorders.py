"""Recorders shared by the module suites: a stand-in logger and a catcher of unraisable errors."""
import contextlib
import sys


class Traces(list):
    """Stands in for a module logger: keeps each text, error texts as ("error", text)."""

    def td(self, text):
        self.append(text)

    def te(self, text):
        self.append(("error", text))


class QuietLogger(Traces):
    """A logger that says it does not trace: trace texts must not even be built for it."""

    def trace_enabled(self):
        return False


class Unprintable:
    """A value whose text cannot be made: a trace text of a table that holds it fails."""

    def __str__(self):
        raise AssertionError("formatted")

    __repr__ = __str__


@contextlib.contextmanager
def unraisable():
    """Catches what goes to sys.unraisablehook inside the block (pytest's own hook is set per test call)."""
    caught = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda u: caught.append((u.exc_type, u.exc_value, u.object))
    try:
        yield caught
    finally:
        sys.unraisablehook = previous
