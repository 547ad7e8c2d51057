import pytest

from mervo.event_manager import EventManager


@pytest.fixture
def evm():
    """A fresh event manager; tests dispatch it themselves (evm.dispatch / evm.run_until)."""
    return EventManager()
