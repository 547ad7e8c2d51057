import ctypes
import struct

import pytest

import mervo._evm

from mervo.kerrno import TalvoError
from mervo.orbin._cmn import _delf
from mervo.orbin._cmn import logger as orbin_logger
from mervo.sim import pa
from recorders import QuietLogger, Traces, Unprintable, unraisable

KEYS = ["l4proto", "l3proto", "lport", "rport", "vrfid", "flowtype"]
TCP_80 = (6, 4, 80, 0, 0x60000000, 103)
UDP_53 = (17, 4, 53, 0, 0x60000000, 104)
TCP_443 = (6, 10, 443, 1024, 0x60000002, 105)


def entry(values):
    return dict(zip(KEYS, values))


def record(op, l4, l3, lport, rport, vrf, flow):
    """The bind record as the service must receive it: every byte not named here is zero."""
    rec = bytearray(104)
    struct.pack_into("=III", rec, 0, op, vrf, 1)
    struct.pack_into("=BB", rec, 12, l3, l4)
    struct.pack_into("=HHH", rec, 52, lport, rport, 27)
    rec[68] = 40
    struct.pack_into("=i", rec, 76, -1)
    struct.pack_into("=I", rec, 96, flow)
    return bytes(rec)



@pytest.fixture(autouse=True)
def traces(monkeypatch):
    pa.reset()
    _delf.bind_list.clear()
    log = Traces()
    monkeypatch.setattr(_delf, "_log", log)
    yield log
    _delf.bind_list.clear()


@pytest.fixture
def client(evm):
    """Opens the module's connection on evm; the handle the stand-in gave it."""
    assert _delf.delf_pa_client_open(_delf.PA_CLIENT_ID_TPA_ORBIN, 6, evm) == 0
    return pa.latest_client()



def sent_since(start):
    return pa.binds()[start:]


def test_module_constants_and_names():
    assert {name: getattr(_delf, name) for name in [
        "PA_CLIENT_ID_TPA_ORBIN", "PA_VRF_ANY", "PA_CLIENT_OPEN_SYNC", "PA_CLIENT_OPEN_STICKY",
        "PKTAB_FT_TPA_ORBIN_HIGH", "PKTAB_FT_TPA_ORBIN_MED", "PKTAB_FT_TPA_ORBIN_LOW"]} == {
        "PA_CLIENT_ID_TPA_ORBIN": 27, "PA_VRF_ANY": 1, "PA_CLIENT_OPEN_SYNC": 2, "PA_CLIENT_OPEN_STICKY": 4,
        "PKTAB_FT_TPA_ORBIN_HIGH": 103, "PKTAB_FT_TPA_ORBIN_MED": 104, "PKTAB_FT_TPA_ORBIN_LOW": 105}
    assert _delf.__all__ == ["delf_pa_client_open", "delf_pa_client_bind"]
    assert _delf._ENCODING == "utf-8"
    assert orbin_logger.propagate is False


def test_open_passes_its_values_and_the_native_handle(evm, client):
    [call] = pa.opens()
    assert (call.client_id, call.flags, call.evm, call.code) == (27, 6, evm._native_handle, 0)
    _delf.delf_pa_client_bind(*TCP_80)
    assert pa.binds()[-1].handle == client


def test_open_in_progress_counts_as_success(evm):
    pa.answer_open(0x22E81C00)
    assert _delf.delf_pa_client_open(27, 2, evm) == 0x22E81C00


def test_open_failure_raises_the_code(evm):
    pa.answer_open(0x1234)
    with pytest.raises(TalvoError) as raised:
        _delf.delf_pa_client_open(27, 2, evm)
    assert raised.value.code == 0x1234


def test_open_without_event_manager_returns_none_and_opens_nothing():
    assert _delf.delf_pa_client_open(27, 2, None) is None
    assert pa.opens() == []


@pytest.mark.parametrize("client_id,flags,manager,error,message", [
    (27, 2, "evm", TypeError, "delf_pa_client_open() argument 'evm' must be EventManager or None, not str"),
    (1 << 32, 2, None, OverflowError, "value too large to convert to uint32_t"),
    (27, -1, None, OverflowError, "can't convert negative value to uint32_t"),
])
def test_open_refuses_bad_arguments(evm, client_id, flags, manager, error, message):
    with pytest.raises(error) as raised:
        _delf.delf_pa_client_open(client_id, flags, manager or evm)
    assert str(raised.value) == message
    assert pa.opens() == []


@pytest.mark.parametrize("values", [TCP_80, TCP_443, (255, 255, 65535, 65535, 2**32 - 1, 2**32 - 1), (0,) * 6])
@pytest.mark.parametrize("call,op", [(_delf.delf_pa_client_bind, 1), (_delf.delf_pa_client_unbind, 2)])
def test_records_byte_for_byte(client, values, call, op):
    assert call(*values) == 0
    [sent] = pa.binds()
    assert (sent.handle, sent.mode, sent.count) == (client, 0, 1)
    assert sent.records == (record(op, *values),)


def test_bind_and_unbind_accept_keywords(client):
    kwargs = dict(zip(["l4protocol", "l3protocol", "local_port", "remote_port", "vrf_id", "flow"], TCP_80))
    _delf.delf_pa_client_bind(**kwargs)
    _delf.delf_pa_client_unbind(**kwargs)
    assert [b.records[0] for b in pa.binds()] == [record(1, *TCP_80), record(2, *TCP_80)]
    assert _delf.bind_list == []


def test_bind_traces_and_records_the_flow_as_passed(client, traces):
    assert _delf.delf_pa_client_bind(*TCP_80) == 0
    assert _delf.bind_list == [entry(TCP_80)]
    assert list(_delf.bind_list[0]) == KEYS
    assert traces == ["delf bind 103 None", f" append bind list {[entry(TCP_80)]}"]


def test_a_flow_bound_again_keeps_one_entry_and_one_unbind_removes_it(client, traces):
    for values in (TCP_80, UDP_53, TCP_80):
        _delf.delf_pa_client_bind(*values)
    assert [r.records for r in pa.binds()] == [(record(1, *v),) for v in (TCP_80, UDP_53, TCP_80)]
    assert _delf.bind_list == [entry(TCP_80), entry(UDP_53)]
    traces.clear()
    assert _delf.delf_pa_client_unbind(*TCP_80) == 0
    assert _delf.bind_list == [entry(UDP_53)]
    before = [entry(TCP_80), entry(UDP_53)]
    assert traces == [
        "delf unbind flow 103 port  80",
        f" remove bind list {before} ",
        f" remove bind dict {entry(TCP_80)} ",
        f" remove after bind list {[entry(UDP_53)]}",
    ]


def test_trace_texts_are_built_only_when_the_logger_traces(client, monkeypatch):
    _delf.bind_list.append(Unprintable())
    monkeypatch.setattr(_delf, "_log", QuietLogger())
    assert _delf.delf_pa_client_bind(*TCP_80) == 0
    assert _delf.delf_pa_client_unbind(*TCP_80) == 0
    assert len(_delf.bind_list) == 1 and _delf._log == []
    monkeypatch.setattr(_delf, "_log", Traces())  # a logger that cannot say whether it traces: it does
    with pytest.raises(AssertionError, match="formatted"):
        _delf.delf_pa_client_unbind(*TCP_80)


def test_unbind_of_unrecorded_flow_succeeds_and_only_traces(client, traces):
    _delf.delf_pa_client_bind(*UDP_53)
    traces.clear()
    assert _delf.delf_pa_client_unbind(*TCP_80) == 0
    assert _delf.bind_list == [entry(UDP_53)]
    assert traces[-1] == f" remove bind dict failed {entry(TCP_80)} "
    assert pa.binds()[-1].records == (record(2, *TCP_80),)


def test_a_failing_comparison_is_not_taken_for_a_missing_entry(traces):
    class Failing(dict):
        def __eq__(self, other):
            raise MemoryError

        __hash__ = None

    _delf.bind_list.append(Failing())
    with pytest.raises(MemoryError):
        _delf.remove_from_list(TCP_80)
    assert len(_delf.bind_list) == 1 and not any("failed" in t for t in traces)


@pytest.mark.parametrize("replay", [True, False, 0, "yes"])
def test_bind_with_replay_given_is_sent_but_not_recorded(client, traces, replay):
    assert _delf.delf_pa_client_bind(*TCP_80, replay=replay) == 0
    assert len(pa.binds()) == 1
    assert _delf.bind_list == []
    assert traces == [f"delf bind 103 {replay}"]


@pytest.mark.parametrize("call,trace", [
    (lambda: _delf.delf_pa_client_bind(6, 4, 80, 0, 1, None), "delf bind flow is NONE"),
    (lambda: _delf.delf_pa_client_unbind(6, 4, 80, 0, 1, None), "delf unbind flow is NONE"),
    (lambda: _delf.delf_pa_client_bind(6, 4, 70000, -1, 1 << 40, None), "delf bind flow is NONE"),
])
def test_flow_none_sends_nothing(client, traces, call, trace):
    _delf.bind_list.append(entry(TCP_80))
    assert call() is None
    assert pa.binds() == []
    assert traces == [trace]
    assert _delf.bind_list == [entry(TCP_80)]


def test_failed_bind_traces_raises_and_records_nothing(client, traces):
    pa.answer_bind(0xBAD)
    with pytest.raises(TalvoError) as raised:
        _delf.delf_pa_client_bind(*TCP_80)
    assert raised.value.code == 0xBAD
    assert _delf.bind_list == []
    assert traces == ["delf bind 103 None", f"delf bind failed  {TalvoError(0xBAD)}"]


def test_failed_unbind_raises_without_trace_and_removes_nothing(client, traces):
    _delf.delf_pa_client_bind(*TCP_80)
    traces.clear()
    pa.answer_bind(0xBAD)
    with pytest.raises(TalvoError) as raised:
        _delf.delf_pa_client_unbind(*TCP_80)
    assert raised.value.code == 0xBAD
    assert _delf.bind_list == [entry(TCP_80)]
    assert traces == ["delf unbind flow 103 port  80"]


@pytest.mark.parametrize("index,value,message", [
    (0, 256, "value too large to convert to uint8_t"),
    (1, -1, "can't convert negative value to uint8_t"),
    (2, 70000, "value too large to convert to uint16_t"),
    (3, -2, "can't convert negative value to uint16_t"),
    (4, 1 << 32, "value too large to convert to uint32_t"),
    (5, -103, "can't convert negative value to uint32_t"),
    (5, 1 << 70, "value too large to convert to uint32_t"),
])
@pytest.mark.parametrize("call", [_delf.delf_pa_client_bind, _delf.delf_pa_client_unbind])
def test_values_that_do_not_fit_raise_and_send_nothing(client, call, index, value, message):
    values = list(TCP_80)
    values[index] = value
    with pytest.raises(OverflowError) as raised:
        call(*values)
    assert str(raised.value) == message
    assert pa.binds() == []
    assert _delf.bind_list == []


def test_non_integer_value_is_a_type_error(client):
    with pytest.raises(TypeError):
        _delf.delf_pa_client_bind(6, 4, "80", 0, 1, 103)
    assert pa.binds() == []


def test_connection_open_replays_in_list_order_then_reports_done(evm, client, traces):
    for values in (TCP_80, UDP_53, TCP_443):
        _delf.delf_pa_client_bind(*values)
    start, new_handle = len(pa.binds()), 0x5EED000
    traces.clear()
    pa.connect(0, handle=new_handle)
    assert evm.dispatch(0) == 1
    sent = sent_since(start)
    assert [s.records[0] for s in sent[:3]] == [record(1, *v) for v in (TCP_80, UDP_53, TCP_443)]
    assert [(s.handle, s.mode, s.count) for s in sent] == [(new_handle, 0, 1)] * 3 + [(new_handle, 4, 1)]
    assert sent[3].records == (bytes(104),)
    assert _delf.bind_list == [entry(v) for v in (TCP_80, UDP_53, TCP_443)]
    listed = [entry(v) for v in (TCP_80, UDP_53, TCP_443)]
    assert traces == ["delf_connect_cb 0", "delf_connect_cb : connection open", f" replay {listed} "] + [
        line for v in (TCP_80, UDP_53, TCP_443)
        for line in (f" replay {v[0]} ", f"delf bind {v[5]} True", f" replay {entry(v)} done ")]


def test_every_reopening_replays_again(evm, client):
    _delf.delf_pa_client_bind(*TCP_80)
    for _ in range(2):
        pa.connect(1)
        pa.connect(0)
        evm.dispatch(0)
    bind, done = (0, record(1, *TCP_80)), (4, bytes(104))
    assert [(b.mode, b.records[0]) for b in pa.binds()] == [bind] + [bind, done] * 2


def test_connection_open_with_empty_list_still_reports_done(evm, client, traces):
    pa.connect(0)
    evm.dispatch(0)
    assert [(b.mode, b.records) for b in pa.binds()] == [(4, (bytes(104),))]
    assert traces == ["delf_connect_cb 0", "delf_connect_cb : connection open", " replay [] "]


def test_connection_closed_clears_the_handle(evm, client, traces):
    pa.connect(1)
    evm.dispatch(0)
    assert traces == ["delf_connect_cb 1", "delf_connect_cb : connection closed"]
    assert _delf.delf_pa_client_bind(*TCP_80) == 0
    assert pa.binds()[-1].handle == 0
    assert _delf.bind_list == [entry(TCP_80)]


def test_other_status_changes_nothing(evm, client, traces):
    pa.connect(7)
    evm.dispatch(0)
    assert traces == ["delf_connect_cb 7"]
    _delf.delf_pa_client_bind(*TCP_80)
    assert pa.binds()[-1].handle == client


def test_failing_replay_stops_there_and_is_reported_unraisable(evm, client):
    for values in (TCP_80, UDP_53, TCP_443):
        _delf.delf_pa_client_bind(*values)
    start = len(pa.binds())
    pa.answer_bind(0, 0xF00D)
    pa.connect(0)
    with unraisable() as caught:
        evm.dispatch(0)
    [(exc_type, exc, where)] = caught
    assert (exc_type, exc.code, where) == (TalvoError, 0xF00D, "delf_connect_cb")
    assert [s.records[0] for s in sent_since(start)] == [record(1, *TCP_80), record(1, *UDP_53)]
    assert len(_delf.bind_list) == 3


def test_failing_done_report_is_unraisable(evm, client):
    pa.answer_bind(0xD0E)
    pa.connect(0)
    with unraisable() as caught:
        evm.dispatch(0)
    assert [(t, e.code, w) for t, e, w in caught] == [(TalvoError, 0xD0E, "delf_connect_cb")]


def test_error_callback_traces_the_code(evm, client, traces):
    pa.error(-22)
    evm.dispatch(0)
    assert traces == ["delf pa error -22"]


@pytest.mark.parametrize("trigger,where", [(lambda: pa.connect(0), "delf_connect_cb"),
                                           (lambda: pa.error(5), "delf_pa_error_cb")])
def test_exception_from_tracing_in_a_callback_is_unraisable(evm, client, monkeypatch, trigger, where):
    class Broken:
        def td(self, text):
            raise RuntimeError("log down")

    monkeypatch.setattr(_delf, "_log", Broken())
    trigger()
    with unraisable() as caught:
        assert evm.dispatch(0) == 1  # nothing is left pending for dispatch to raise
    [(exc_type, exc, got_where)] = caught
    assert (exc_type, str(exc), got_where) == (RuntimeError, "log down", where)


def run_ready_without_stopping(evm):
    """Runs what is ready on evm as an event manager does that goes on after a callback left an
    exception pending (dispatch() of the stand-in stops there): every ready callback runs, with the
    interpreter lock held, and what is pending at the end is raised."""
    # The event manager's module links the native library: a symbol lookup through the
    # module's handle finds it there, whatever the library's file is called.
    native = ctypes.PyDLL(mervo._evm.__file__)
    native.evm_run_ready.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    return native.evm_run_ready(evm._native_handle, None, None)


@pytest.mark.parametrize("trigger, bind_codes, modes, unraised", [
    (lambda: pa.connect(0), [], [0, 4], []),
    (lambda: pa.connect(0), [0xF00D], [0], [(TalvoError, 0xF00D, "delf_connect_cb")]),
    (lambda: pa.error(5), [], [], []),
])
def test_a_callback_run_with_an_earlier_exception_pending_does_its_work_and_keeps_it(
        evm, client, traces, trigger, bind_codes, modes, unraised):
    _delf.delf_pa_client_bind(*TCP_80)
    start = len(pa.binds())
    earlier = KeyError("earlier")

    def fail():
        raise earlier

    evm.post(fail)
    for code in bind_codes:
        pa.answer_bind(code)
    trigger()
    traces.clear()
    with unraisable() as caught, pytest.raises(KeyError) as raised:
        run_ready_without_stopping(evm)
    assert raised.value is earlier and raised.value.__context__ is None
    assert [(t, e.code, w) for t, e, w in caught] == unraised
    assert [b.mode for b in sent_since(start)] == modes
    assert traces[0] in ("delf_connect_cb 0", "delf pa error 5")


def test_append_and_remove_by_hand(traces):
    _delf.append_to_list([6, 4, 22])
    assert _delf.bind_list == [{"l4proto": 6, "l3proto": 4, "lport": 22}]
    _delf.append_to_list(TCP_80 + ("extra",))
    assert _delf.bind_list[1] == entry(TCP_80)
    _delf.remove_from_list([6, 4, 22])
    assert _delf.bind_list == [entry(TCP_80)]
    _delf.remove_from_list(UDP_53)
    assert _delf.bind_list == [entry(TCP_80)]
    assert traces[-1] == f" remove bind dict failed {entry(UDP_53)} "


def test_replay_by_hand_raises_the_first_failure(client):
    for values in (TCP_80, UDP_53):
        _delf.delf_pa_client_bind(*values)
    start = len(pa.binds())
    pa.answer_bind(0x77)
    with pytest.raises(TalvoError):
        _delf.replay_bind_list()
    assert [s.records[0] for s in sent_since(start)] == [record(1, *TCP_80)]
    assert len(_delf.bind_list) == 2
