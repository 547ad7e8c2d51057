"""Recorders shared by the module suites: a stand-in logger and a catcher of unraisable errors;
and the starting point of a suite that drives the modules over the stand-ins."""
import contextlib
import sys

from mervo.orbin._cmn import _delf, _tvcl
from mervo.sim import pa, tamo, travin


def fresh_platform():
    """The broker, port-arbitration and message stand-ins reset; the modules' tables empty."""
    travin.reset()
    pa.reset()
    tamo.clear()
    _tvcl.apps_port_list.clear()
    _tvcl.port_reg_list.clear()
    _delf.bind_list.clear()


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
