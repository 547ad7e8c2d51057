"""Thousands of cycles of each module's real work over the stand-ins, with the heap, the Python
objects and the descriptors of the process flat once warmed up (footprint.assert_flat)."""
import pytest

from mervo.event_manager import EventManager
from mervo.orbin._cmn import _delf, _syslog, _tvcl
from mervo.sim import pa, tamo, travin
from footprint import assert_flat
from recorders import fresh_platform

VRF = 0x60000000
CYCLES = 3000
HEAP = 128 << 10  # bytes: far below a leak of a few dozen bytes per cycle


@pytest.fixture(autouse=True)
def platform():
    fresh_platform()
    yield
    _tvcl.ctx = None
    travin.reset()
    pa.reset()
    _tvcl.apps_port_list.clear()
    _tvcl.port_reg_list.clear()
    _delf.bind_list.clear()


def dispatched(evm):
    """Runs everything the stand-ins queued."""
    for _ in range(1000):
        if not evm.dispatch(0):
            return
    raise AssertionError("the event manager never ran dry")


def forget_calls(evm, every=CYCLES // 10):
    """The stand-ins keep a record of each call made to them: dropped every `every` cycles (the warm-up
    of assert_flat: each reading follows a drop, so the stand-ins' buffers are alike), so that
    they weigh on no reading (the port-arbitration stand-in's with its state: _delf opens again,
    and the stand-in keeps each client it opened, a few hundred bytes)."""
    done = [0]

    def forget():
        done[0] += 1
        if done[0] % every == 0:
            travin.clear_calls()
            tamo.clear()
            pa.reset()
            assert _delf.delf_pa_client_open(27, 0, evm) == 0
    return forget


def test_tvcl_register_claim_delete_unregister_with_broker_re_opens():
    evm = EventManager()
    assert _delf.delf_pa_client_open(27, 0, evm) == 0
    _tvcl.TvclClient(evm).init()
    travin.open()
    dispatched(evm)
    sock = (VRF, 6, 2, 8080, 0)
    forget = forget_calls(evm)

    def cycle():
        _tvcl.register_ports("app", 103, "8080:9090")
        dispatched(evm)
        travin.open()  # the broker restarts: the resync registers the ports again
        dispatched(evm)
        travin.claim([sock], flags=1)
        dispatched(evm)
        travin.delete([sock])
        dispatched(evm)
        _tvcl.unregister_app_all_ports("app")
        dispatched(evm)
        forget()

    assert_flat(cycle, CYCLES, heap=HEAP)
    assert _tvcl.apps_port_list == {"app": {}} and _tvcl.port_reg_list == [] and _delf.bind_list == []


def test_delf_bind_unbind_with_reconnections():
    evm = EventManager()
    assert _delf.delf_pa_client_open(27, 0, evm) == 0
    for port in range(10):
        _delf.delf_pa_client_bind(6, 2, 9000 + port, 0, 1, 103)
    forget = forget_calls(evm)

    def cycle():
        pa.connect(1)
        pa.connect(0)  # a replay of the ten recorded flows
        dispatched(evm)
        _delf.delf_pa_client_bind(6, 2, 80, 0, 1, 103)
        _delf.delf_pa_client_unbind(6, 2, 80, 0, 1, 103)
        forget()

    assert_flat(cycle, CYCLES, heap=HEAP)
    assert len(_delf.bind_list) == 10


def test_syslog_messages():
    def cycle():
        _syslog.port_registration_failed(8080, "refused by the broker")
        _syslog.app_activate_failed("app1", b"no disk")
        tamo.clear()

    assert_flat(cycle, 10 * CYCLES, heap=HEAP)
