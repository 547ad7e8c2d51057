"""TvclClient and the module functions of _tvcl, through the socket-broker stand-in and the real
_delf and _syslog (over their own stand-ins)."""
import copy
import gc
import json
import logging
import os
import pickle
import struct
import subprocess
import sys
import weakref

import pytest

from mervo.kerrno import TalvoError
from mervo.orbin._cmn import _delf, _tvcl
from mervo.sim import pa, tamo, travin
from test_tvcl_bookkeeping import KEYS, VRF, Failing, traces  # noqa: F401  (traces: empty tables, recording logger)
from recorders import Traces, unraisable

SOCKETS = [(17, 2), (17, 10), (6, 2), (6, 10)]  # the four sockets of a port, in registration order


def net(port):
    return int.from_bytes(port.to_bytes(2, "big"), sys.byteorder)


def entries_for(*ports):
    """Registration entries as the broker decodes them (host-order ports)."""
    return [{"vrf_id": VRF, "protocol": p, "addr_family": f, "is_local": 1, "port": port}
            for port in ports for p, f in SOCKETS]


def records_for(*ports):
    """Registration records as port_reg_list keeps them (network-order ports)."""
    return [dict(zip(KEYS, [p, f, net(port), VRF])) for port in ports for p, f in SOCKETS]


def sock_bytes(vrf, protocol, family, lport, rport):
    """A 42-byte socket record as the broker sends it."""
    return struct.pack("<IBB", vrf, protocol, family) + struct.pack(">H", lport) + bytes(16) + \
        struct.pack(">H", rport) + bytes(16)


def sock_text(vrf, protocol, family, lport, rport):
    """How _tvcl logs a socket record: its raw fields."""
    return str({"vrf_id": vrf, "protocol": protocol, "addr_family": family, "local_port": net(lport),
                "remote_port": net(rport)})


def batches(call="reg_sock_own"):
    return [c["entries"] for c in travin.calls(call)]


def bound():
    """Every bind record _delf sent: (op, l4proto, l3proto, lport, rport, vrf, flow type)."""
    return [(r["op"], r["l4proto"], r["l3proto"], r["lport"], r["rport"], r["vrf_id"], r["flow_type"])
            for b in pa.binds() for r in map(pa.parse_record, b.records)]


def drain(evm):
    """Dispatches until the broker has delivered everything it queued."""
    assert evm.run_until(lambda: travin.pending() == 0, 5)



@pytest.fixture(autouse=True)
def platform():
    travin.reset()
    pa.reset()
    tamo.clear()
    _delf.bind_list.clear()
    yield
    _tvcl.ctx = None
    travin.reset()
    _delf.bind_list.clear()


@pytest.fixture
def client(evm):
    """An initialised client; _delf is open on the same event manager."""
    assert _delf.delf_pa_client_open(_delf.PA_CLIENT_ID_TPA_ORBIN, 0, evm) == 0
    c = _tvcl.TvclClient(evm)
    c.init()
    return c


@pytest.fixture
def opened(client, evm, traces):
    """A client whose broker connection has opened; records and traces start empty."""
    travin.open()
    drain(evm)
    travin.clear_calls()
    traces.clear()
    return client


# -- construction and init ----------------------------------------------------------------------

@pytest.mark.parametrize("args", [("evm",), (object(),), ()])
def test_client_needs_an_event_manager_or_none(args):
    with pytest.raises(TypeError):
        _tvcl.TvclClient(*args)


def test_client_attributes(evm):
    c = _tvcl.TvclClient(evm, logger=logging.getLogger("given"))
    assert (c._resync_cb, c._resync_end_cb) == (None, None)
    c._resync_cb, c._resync_end_cb = print, len
    assert (c._resync_cb, c._resync_end_cb) == (print, len)
    assert weakref.ref(c)() is c
    assert not hasattr(c, "_conn_hdl")


def test_default_logger_is_the_silenced_dummy(evm):
    dummy = logging.getLogger("dummy")
    dummy.propagate = True
    _tvcl.TvclClient(evm)
    assert dummy.propagate is False
    handler = logging.NullHandler()
    dummy.addHandler(handler)
    try:
        with pytest.raises(AssertionError):
            _tvcl.TvclClient(evm)
        _tvcl.TvclClient(evm, logger=dummy)  # a logger that is given is only stored
    finally:
        dummy.removeHandler(handler)


@pytest.mark.parametrize("duplicate", [pickle.dumps, copy.copy, copy.deepcopy])
def test_client_cannot_be_pickled(evm, duplicate):
    with pytest.raises(TypeError) as raised:
        duplicate(_tvcl.TvclClient(evm))
    assert str(raised.value) == "self._conn_hdl cannot be converted to a Python object for pickling"


def test_init_opens_the_broker_connection_and_points_ctx_to_the_client(evm):
    c = _tvcl.TvclClient(evm)
    assert c.init() is None
    [call] = travin.calls()
    assert (call["call"], call["rc"], call["client_id"], call["evm"]) == ("init", 0, 3, evm._native_handle)
    assert call["data"][4:8] == bytes(4) and len(call["data"]) == 72
    assert _tvcl.ctx is c and travin.connection() == call["conn"]


def test_failed_init_raises_and_still_points_ctx_to_the_client(evm):
    travin.fail_next("init", 0xBEEF)
    c = _tvcl.TvclClient(evm)
    with pytest.raises(TalvoError) as raised:
        c.init()
    assert (raised.value.code, raised.value.message) == (0xBEEF, "TVCL Client init failed")
    assert _tvcl.ctx is c
    with pytest.raises(TalvoError) as raised:  # no connection handle: the broker refuses the client
        c.tvcl_client_reg_sock_own(80)
    assert raised.value.code == travin.ERR_BAD_HANDLE


def test_init_without_event_manager_is_refused():
    c = _tvcl.TvclClient(None)
    with pytest.raises(TypeError):
        c.init()
    assert travin.calls() == [] and _tvcl.ctx is None


def test_dropping_a_client_detaches_its_callback_contexts(evm):
    c = _tvcl.TvclClient(evm)
    context = _tvcl._ClientCallbackCtx(c)
    del c
    assert context._ref is None and context.obj is None  # cleaned up, not merely a dead reference
    assert context in _tvcl._ClientCallbackCtx._instances


def test_a_failing_context_cleanup_is_reported_and_the_client_still_goes(evm, monkeypatch):
    class Failing:
        @classmethod
        def cleanup(cls, obj):
            raise RuntimeError("cleanup down")

    gc.collect()  # clients of earlier tests must not meet the failing cleanup
    monkeypatch.setattr(_tvcl, "_ClientCallbackCtx", Failing)
    c = _tvcl.TvclClient(evm)
    gone = weakref.ref(c)
    with unraisable() as caught:
        del c
    assert [(t, str(e), w) for t, e, w in caught] == [(RuntimeError, "cleanup down", "_tvcl.TvclClient.__dealloc__")]
    caught.clear()  # the traceback kept the client alive until here
    assert gone() is None


def test_a_client_in_a_reference_cycle_is_collected(evm):
    c = _tvcl.TvclClient(evm)
    c._resync_cb = c.init
    gone = weakref.ref(c)
    del c
    gc.collect()
    assert gone() is None


# -- connection open and resync -----------------------------------------------------------------

def test_open_with_no_recorded_port_sends_one_empty_batch(evm, client, traces):
    travin.open()
    drain(evm)
    [batch] = travin.calls("reg_sock_own")
    assert (batch["count"], batch["null"], batch["data"], batch["rc"]) == (0, True, b"", 0)
    assert traces[:2] == [f"TVCL open_cb {client} {client}  ", "Orbin TVCL: connection open cb "]


def test_open_resyncs_every_recorded_port_in_table_order(evm, client, traces):
    _tvcl.apps_port_list.update({"a": {8080: 103, 9090: 103}, "b": {5000: 104}})
    travin.open()
    drain(evm)
    [batch] = travin.calls("reg_sock_own")
    assert batch["count"] == 12 and batch["entries"] == entries_for(8080, 9090, 5000)
    assert batch["data"][:28] == struct.pack("<IBBI", VRF, 17, 2, 1) + struct.pack(">H", 8080) + bytes(16)
    assert traces[1:6] == [
        "Orbin TVCL: connection open cb ",
        "Orbin TVCL: connection open, resync start for 3  ports",
        "Orbin TVCL: _fill_msg_from_request  port 8080",
        "Orbin TVCL: _fill_msg_from_request  port 9090",
        "Orbin TVCL: _fill_msg_from_request  port 5000",
    ]
    assert _tvcl.port_reg_list == records_for(8080, 9090, 5000)


def test_resync_of_a_thousand_ports(evm, client):
    ports = list(range(20000, 21000))
    _tvcl.apps_port_list.update({"a": dict.fromkeys(ports[:700], 103), "b": dict.fromkeys(ports[700:], 104)})
    travin.open()
    evm.dispatch(0)  # the open only; the broker's reply stays queued
    [batch] = travin.calls("reg_sock_own")
    assert batch["count"] == 4000 and batch["entries"] == entries_for(*ports)


def test_every_open_resyncs_again(evm, client):
    _tvcl.apps_port_list["a"] = {8080: 103}
    for _ in range(2):
        travin.open()
        drain(evm)
    assert batches() == [entries_for(8080)] * 2
    assert _tvcl.port_reg_list == records_for(8080)  # registered again: still one record per socket


@pytest.mark.parametrize("prepare,error,code,sent", [
    (lambda: travin.fail_next("reg_sock_own", 0xD00D), TalvoError, 0xD00D, 1),
    (lambda: _tvcl.apps_port_list.update({"a": {8080: 1, 70000: 1}}), OverflowError, None, 0),
    (lambda: _tvcl.apps_port_list.update({"a": {-1: 1}}), OverflowError, None, 0),
])
def test_a_failed_resync_is_reported_unraisable(evm, client, prepare, error, code, sent):
    prepare()
    travin.open()
    with unraisable() as caught:
        drain(evm)  # nothing is left pending for dispatch to raise
    [(exc_type, exc, where)] = caught
    assert (exc_type, where) == (error, "_tvcl.open_cb")
    if code is not None:
        assert (exc.code, exc.message) == (code, "TVCL Client register failed")
    assert len(travin.calls("reg_sock_own")) == sent


@pytest.mark.parametrize("events,reports", [
    (["open", 1, 1], 1),
    (["open", 0, 0], 0),
    (["open", 0, 2, 1], 1),
    (["open", 1, "open", 1, 1], 2),
    (["open", "open", 1], 1),
    ([1, "open"], 0),
])
def test_resync_completion_is_reported_once_per_open(evm, client, traces, events, reports):
    for event in events:
        travin.open() if event == "open" else travin.claim([], flags=event)
        drain(evm)
    notes = travin.calls("notify_resync_complete")
    assert len(notes) == reports and all(n["conn"] == travin.connection() for n in notes)
    assert traces.count("TVCL resync done ") == reports


def test_a_refused_resync_notice_is_logged_and_the_next_resync_claim_reports_again(evm, client, traces):
    travin.open()
    drain(evm)
    travin.fail_next("notify_resync_complete", 0xD1E)
    for _ in range(3):
        travin.claim([], flags=1)
        drain(evm)
    assert [n["rc"] for n in travin.calls("notify_resync_complete")] == [0xD1E, 0]
    assert [t for t in traces if isinstance(t, tuple)] == [
        ("error", f"TVCL resync complete notice failed, rc {0xD1E} {TalvoError(0xD1E)} ")]
    assert traces.count("TVCL resync done ") == 1


# -- claims, deletions, added sockets, errors ---------------------------------------------------

def test_claims_bind_the_sockets_of_recorded_ports_through_delf(evm, opened, traces):
    _tvcl.apps_port_list.update({"a": {8080: 103}, "b": {9090: 105, 8080: 104}})
    socks = [(VRF, 6, 2, 8080, 40000), (VRF, 17, 10, 7777, 0), (0x60000002, 17, 10, 9090, 53)]
    travin.claim(socks, results=[0, 0, 5], unregistered=True)
    drain(evm)
    assert bound() == [(1, 6, 2, 8080, 40000, VRF, 103), (1, 17, 10, 9090, 53, 0x60000002, 105)]
    assert _delf.bind_list == [dict(zip(["l4proto", "l3proto", "lport", "rport", "vrfid", "flowtype"], values))
                               for values in [(6, 2, 8080, 40000, VRF, 103), (17, 10, 9090, 53, 0x60000002, 105)]]
    claim_lines = [t for t in traces if t.startswith("TVCL claim")]
    assert claim_lines == ["TVCL claim_resp_cb 3  resync 0"] + [
        f"TVCL claim_resp_cb 3  {sock_text(*s)} {r}" for s, r in zip(socks, [0, 0, 5])] + ["TVCL claim Response: "]
    assert travin.calls("notify_resync_complete") == []


def test_a_refused_bind_ends_the_claim(evm, opened):
    _tvcl.apps_port_list["a"] = {8080: 103, 9090: 103}
    pa.answer_bind(0xBAD)
    travin.claim([(VRF, 6, 2, 8080, 0), (VRF, 6, 2, 9090, 0)], flags=1, unregistered=True)
    with unraisable() as caught:
        drain(evm)
    assert [(t, e.code, w) for t, e, w in caught] == [(TalvoError, 0xBAD, "_tvcl.claim_resp_cb")]
    assert len(pa.binds()) == 1 and _delf.bind_list == []
    assert travin.calls("notify_resync_complete") == []  # the completion report is skipped too


def test_deletes_interleave_unbind_and_confirm(evm, opened, monkeypatch, traces):
    _tvcl.apps_port_list["a"] = {8080: 103, 9090: 104}
    unbinds = []
    real_unbind = _delf.delf_pa_client_unbind

    def unbind(*args):  # the real unbind, noting how many deletions were confirmed before it
        unbinds.append((args[2], args[5], len(travin.calls("confirm_sock_del"))))
        return real_unbind(*args)

    monkeypatch.setattr(_delf, "delf_pa_client_unbind", unbind)
    socks = [(VRF, 6, 2, 8080, 1000), (VRF, 17, 2, 9090, 0), (VRF, 6, 10, 5555, 0)]
    travin.delete(socks)
    drain(evm)
    assert unbinds == [(8080, 103, 0), (9090, 104, 1), (5555, None, 2)]
    confirms = travin.calls("confirm_sock_del")
    assert [(c["count"], c["data"]) for c in confirms] == [(1, sock_bytes(*s)) for s in socks]
    assert bound() == [(2, 6, 2, 8080, 1000, VRF, 103), (2, 17, 2, 9090, 0, VRF, 104)]  # no flow: nothing sent
    assert [t for t in traces if t.startswith("TVCL")] == ["TVCL sock del cb "] + [
        line for s in socks for line in (f"TVCL del_cb 3  {sock_text(*s)} ", f"TVCL get_flow_from_port {s[3]}  "
                                         f"{_tvcl.apps_port_list}", "TVCL sock del Response: ")]


def test_a_refused_unbind_ends_the_deletions(evm, opened):
    _tvcl.apps_port_list["a"] = {8080: 103, 9090: 103}
    pa.answer_bind(0, 0xBAD)
    travin.delete([(VRF, 6, 2, 8080, 0), (VRF, 6, 2, 9090, 0), (VRF, 6, 10, 9090, 0)])
    with unraisable() as caught:
        drain(evm)
    assert [(t, e.code, w) for t, e, w in caught] == [(TalvoError, 0xBAD, "_tvcl.sock_del_cb")]
    assert len(travin.calls("confirm_sock_del")) == 1 and len(pa.binds()) == 2


@pytest.mark.parametrize("count", [0, 1, 4])
def test_added_sockets_are_all_accepted(evm, opened, traces, count):
    travin.sock_add(count)
    drain(evm)
    [answer] = travin.calls("sock_add_answer")
    assert answer["results"] == [0] * count
    assert traces == ["TVCL sock_add_cb  ", "TVCL sock add Response: "]


def test_error_notice_is_logged_as_an_error(evm, opened, traces):
    travin.error(2, 0x55, "lost")
    drain(evm)
    assert traces == [("error", f"TVCL error_cb  flow  2, rc 85 {TalvoError(0x55)} ")]
    assert travin.calls() == []


def test_bind_records_follow_the_broker_through_re_opens_and_re_claims(evm, opened):
    """One bind record per claimed socket, however often the broker re-opens and claims it again;
    a deleted socket's record goes with it, and a port-arbitration replay binds live flows only."""
    sock, other = (VRF, 6, 2, 8080, 0), (VRF, 17, 2, 8080, 0)
    _tvcl.register_ports("a", 103, "8080")
    drain(evm)
    states = []
    for _ in range(3):
        travin.open()
        drain(evm)
        travin.claim([sock, other], flags=1)
        drain(evm)
        states.append(len(_delf.bind_list))
    travin.delete([sock])
    drain(evm)
    states.append(len(_delf.bind_list))
    _tvcl.unregister_app_all_ports("a")
    drain(evm)
    start = len(pa.binds())
    pa.connect(0)
    evm.dispatch(0)
    replayed = [pa.parse_record(r)["lport"] for b in pa.binds()[start:] if b.mode == 0 for r in b.records]
    assert (states, replayed) == ([2, 2, 2, 1], [8080])
    assert _delf.bind_list == [{"l4proto": 17, "l3proto": 2, "lport": 8080, "rport": 0, "vrfid": VRF, "flowtype": 103}]


def test_callbacks_without_a_client_only_bind_and_unbind(evm, opened, traces):
    _tvcl.ctx = None
    _tvcl.apps_port_list["a"] = {8080: 103}
    travin.open()
    travin.claim([(VRF, 6, 2, 8080, 0)], flags=1, unregistered=True)
    travin.sock_add(2)
    travin.delete([(VRF, 6, 2, 8080, 0)])
    drain(evm)
    assert [c["call"] for c in travin.calls()] == ["sock_add_answer"]  # no resync, report or confirmation
    assert travin.calls()[0]["results"] == [0, 0]
    assert bound() == [(1, 6, 2, 8080, 0, VRF, 103), (2, 6, 2, 8080, 0, VRF, 103)]
    assert traces[0] == "TVCL open_cb None None  "


@pytest.mark.parametrize("trigger,where,sent", [
    (lambda c: travin.open(), "_tvcl.open_cb", []),
    (lambda c: travin.claim([(VRF, 6, 2, 8080, 0)], flags=1, unregistered=True), "_tvcl.claim_resp_cb", [1]),
    (lambda c: travin.sock_add(1), "_tvcl.sock_add_cb", [0xFFFFFFFF]),
    (lambda c: travin.delete([(VRF, 6, 2, 8080, 0)]), "_tvcl.sock_del_cb", []),
    (lambda c: c.tvcl_client_reg_sock_own(8080), "_tvcl.reg_reply_cb", []),
    (lambda c: c.tvcl_client_unreg_sock_own(8080), "_tvcl.unreg_reply_cb", []),
])
def test_a_ctx_that_is_no_client_fails_the_callback_and_leaves_nothing_pending(evm, opened, trigger, where, sent):
    _tvcl.apps_port_list["a"] = {8080: 103}
    trigger(opened)
    travin.clear_calls()
    _tvcl.ctx = "not a client"
    with unraisable() as caught:
        drain(evm)
    assert [(t, w) for t, e, w in caught] == [(TypeError, where)]
    assert [c.get("results") for c in travin.calls()] == ([[0xFFFFFFFF]] if sent == [0xFFFFFFFF] else [])
    assert len(pa.binds()) == (1 if sent == [1] else 0)  # a claim binds before it looks at ctx
    assert evm.dispatch(0) == 0


# -- registering and unregistering ports --------------------------------------------------------

def test_register_ports_records_and_registers_each_port(evm, opened, traces):
    assert _tvcl.register_ports("a", 103, "8080:0:9090") is None
    assert _tvcl.apps_port_list == {"a": {8080: 103, 9090: 103}}
    assert batches() == [entries_for(8080), entries_for(9090)]
    assert traces[:5] == [
        "TVCL register_ports app port list {'a': {8080: 103, 9090: 103}}  ",
        "Orbin TVCL: sock register port 8080 ",
        "Orbin TVCL: _fill_msg_from_request  port 8080",
        f"Orbin TVCL cmsg :port  {net(8080)} protocol 17 vrf {VRF}  is_local True ",
        "Orbin TVCL: sock register port 9090 ",
    ]
    drain(evm)
    assert _tvcl.port_reg_list == records_for(8080, 9090)
    assert traces[-1] == "TVCL reg Response: "


def replace_port(records, port, by):
    """Each record of port, replaced in its place (the list keeps its size) by a record of by."""
    for i, r in enumerate(records):
        if r["port"] == net(port):
            records[i] = dict(r, port=net(by))


# What Python code does to port_reg_list between two calls, and what register_ports then registers
# of 8080, 9090 and 7070 (8080 and 9090 are registered and confirmed before).
@pytest.mark.parametrize("change,registered", [
    (lambda records: None, [7070]),
    (lambda records: records.clear(), [8080, 9090, 7070]),
    (lambda records: records.__setitem__(slice(None), records_for(9090)), [8080, 7070]),
    (lambda records: records.extend(records_for(7070)[:1]), []),
    (lambda records: replace_port(records, 8080, 7070), [8080]),
    (lambda records: records.reverse(), [7070]),
], ids=["unchanged", "cleared", "8080 removed", "7070 added", "8080 replaced in place", "reordered"])
def test_the_registration_index_follows_changes_made_to_the_list_from_python(evm, opened, change, registered):
    _tvcl.register_ports("a", 103, "8080:9090")
    drain(evm)
    change(_tvcl.port_reg_list)
    travin.clear_calls()
    _tvcl.register_ports("b", 104, "8080:9090:7070")
    assert [entries[0]["port"] for entries in batches()] == registered


class QuietTraces(Traces):
    """A logger that wants no trace texts: the reply takes its records out of the list together."""

    def trace_enabled(self):
        return False


@pytest.mark.parametrize("logger", [Traces, QuietTraces])
def test_an_unregistration_reply_counts_records_added_from_python(evm, opened, monkeypatch, logger):
    monkeypatch.setattr(_tvcl, "_log", logger())
    _tvcl.register_ports("a", 103, "8080:9090")
    _tvcl.register_ports("b", 104, "7070")
    drain(evm)
    _tvcl.port_reg_list.remove(records_for(7070)[1])  # by hand, between two replies
    _tvcl.port_reg_list.append(dict(zip(KEYS, [6, 2, net(8080), VRF + 1])))  # 8080 in another VRF, by hand
    _tvcl.unregister_ports("a", 103, "8080:9090")
    drain(evm)
    assert _tvcl.port_reg_list == [r for i, r in enumerate(records_for(7070)) if i != 1] + \
        [dict(zip(KEYS, [6, 2, net(8080), VRF + 1]))]
    assert _tvcl.apps_port_list == {"a": {8080: 103}, "b": {7070: 104}}  # a record of 8080 is left: the port stays


def test_a_failing_comparison_ends_an_unregistration_reply_instead_of_passing_for_no_record(evm, opened):
    _tvcl.register_ports("a", 103, "8080")
    drain(evm)
    _tvcl.port_reg_list.insert(0, Failing())  # by hand: the reply works on the list itself
    _tvcl.unregister_ports("a", 103, "8080")
    with unraisable() as caught:
        drain(evm)
    assert [(t, w) for t, _, w in caught] == [(MemoryError, "_tvcl.unreg_reply_cb")]
    assert len(_tvcl.port_reg_list) == 5 and _tvcl.apps_port_list == {"a": {8080: 103}}


class Meddling(Traces):
    """A logger that changes the tables each time the module traces, in the middle of its work."""

    def __init__(self):
        super().__init__()
        self.turn = 0

    def td(self, text):
        self.turn += 1
        apps, regs = _tvcl.apps_port_list, _tvcl.port_reg_list
        edit = self.turn % 5
        if edit == 0 and apps.get("a"):  # a port moves to another application
            port, flow = apps["a"].popitem()
            apps.setdefault("b", {})[port] = flow
        elif edit == 1:
            apps["a"] = dict(apps.get("a", {}))  # another dict in its place
        elif edit == 2 and regs:
            del regs[0]
        elif edit == 3:
            regs.append(dict(zip(KEYS, [6, 2, net(80), VRF])))
        elif edit == 4 and regs:
            regs[-1]["port"] = net(8080)


def test_tables_changed_from_inside_the_modules_work_leave_them_sound(evm, opened, monkeypatch):
    monkeypatch.setattr(_tvcl, "_log", Meddling())
    with unraisable() as caught:
        for _ in range(20):
            _tvcl.register_ports("a", 103, "80:8080:9090")
            drain(evm)
            travin.claim([(VRF, 6, 2, 80, 0), (VRF, 6, 2, 8080, 0)], flags=1, unregistered=True)
            travin.delete([(VRF, 6, 2, 9090, 0)])
            drain(evm)
            _tvcl.unregister_ports("a", 103, "80")
            _tvcl.unregister_app_all_ports("a")
            drain(evm)
            travin.open()
            drain(evm)
    assert caught == []
    monkeypatch.setattr(_tvcl, "_log", Traces())
    for port in (80, 8080, 9090, 1):
        expected = next((ports[port] for ports in _tvcl.apps_port_list.values() if port in ports), None)
        assert _tvcl.get_flow_from_port(port) == expected


@pytest.mark.parametrize("flow_ports,recorded,registered", [
    ("8080:0:9090", {8080: 7, 9090: 7}, [8080, 9090]),
    ("5000:9090", {5000: 7, 9090: 7}, [9090]),  # 5000's sockets are confirmed (for app "b")
    ("80:80", {80: 7}, [80, 80]),
    ("00", {0: 7}, [0]),
    ("0", {}, []),
    ("0:0", {}, []),
])
def test_register_ports_cases(evm, opened, flow_ports, recorded, registered):
    _tvcl.apps_port_list["b"] = {5000: 1}
    _tvcl.port_reg_list.extend(records_for(5000)[:1])
    _tvcl.register_ports(app_name="a", flow=7, flow_ports=flow_ports)
    assert _tvcl.apps_port_list.get("a", {}) == recorded and _tvcl.apps_port_list["b"] == {5000: 1}
    assert batches() == [entries_for(p) for p in registered]


def test_register_ports_gives_a_port_recorded_again_the_new_flow(opened):
    _tvcl.register_ports("a", 103, "8080")
    _tvcl.register_ports("a", 105, "8080:9090")
    assert _tvcl.apps_port_list == {"a": {8080: 105, 9090: 105}}


@pytest.mark.parametrize("request_", [_tvcl.register_ports, _tvcl.unregister_ports])
@pytest.mark.parametrize("flow_ports,error", [
    ("80:x", ValueError),
    ("80:", ValueError),
    ("8080:70000", OverflowError),
    ("-1:8080", OverflowError),
])
def test_requests_refuse_bad_pieces_before_recording_or_sending_anything(opened, request_, flow_ports, error):
    _tvcl.apps_port_list["a"] = {8080: 5}
    with pytest.raises(error):
        request_("a", 7, flow_ports)
    assert _tvcl.apps_port_list == {"a": {8080: 5}}
    assert travin.calls() == []


def test_a_refused_registration_stops_the_later_pieces(opened):
    travin.fail_next("reg_sock_own", 0xC0DE)
    with pytest.raises(TalvoError) as raised:
        _tvcl.register_ports("a", 7, "8080:9090")
    assert (raised.value.code, raised.value.message) == (0xC0DE, "TVCL Client register failed")
    assert [(c["rc"], c["entries"]) for c in travin.calls()] == [(0xC0DE, entries_for(8080))]
    assert _tvcl.apps_port_list == {"a": {8080: 7, 9090: 7}}


@pytest.mark.parametrize("method,call,word", [
    ("tvcl_client_reg_sock_own", "reg_sock_own", "register"),
    ("tvcl_client_unreg_sock_own", "unreg_sock_own", "unregister"),
])
def test_sock_own_methods_send_the_four_sockets_of_a_port(opened, traces, method, call, word):
    assert getattr(opened, method)(65535) is None
    assert batches(call) == [entries_for(65535)]
    assert traces == [f"Orbin TVCL: sock {word} port 65535 ", "Orbin TVCL: _fill_msg_from_request  port 65535",
                      f"Orbin TVCL cmsg :port  65535 protocol 17 vrf {VRF}  is_local True "]
    travin.fail_next(call, 0xF00)
    with pytest.raises(TalvoError) as raised:
        getattr(opened, method)(1)
    assert (raised.value.code, raised.value.message) == (0xF00, "TVCL Client register failed")


@pytest.mark.parametrize("port,error,text", [
    (70000, OverflowError, "value too large to convert to uint16_t"),
    (1 << 70, OverflowError, "value too large to convert to uint16_t"),
    (-1, OverflowError, "can't convert negative value to uint16_t"),
    ("80", TypeError, None), (1.5, TypeError, None), (None, TypeError, None)])
def test_sock_own_methods_refuse_ports_that_are_not_16_bit_integers(opened, port, error, text):
    for method in (opened.tvcl_client_reg_sock_own, opened.tvcl_client_unreg_sock_own):
        with pytest.raises(error) as raised:
            method(port)
        assert text is None or str(raised.value) == text
    assert travin.calls() == []


def test_registration_reply_records_accepted_sockets_and_reports_refused_ones(evm, opened, traces):
    travin.set_socket_code(8080, 0xE1, protocol=6, addr_family=2)
    _tvcl.register_ports("a", 103, "8080")
    drain(evm)
    assert _tvcl.port_reg_list == [records_for(8080)[i] for i in (0, 1, 3)]
    [message] = tamo.calls()
    assert message.text == f"Port registration with travin failed for port 8080 , error {TalvoError(0xE1)}"
    assert ("error", f"TVCL reg_reply cb error for port 8080error {TalvoError(0xE1)} ") in traces
    assert [t for t in traces if str(t).startswith("TVCL reg_reply_cb ")] == [
        "TVCL reg_reply_cb 4  ", "TVCL reg_reply_cb 0 8080", "TVCL reg_reply_cb 0 8080", "TVCL reg_reply_cb 225 8080",
        "TVCL reg_reply_cb 0 8080"]
    assert _tvcl.apps_port_list == {"a": {8080: 103}}


def test_unregistration_reply_removes_records_and_with_the_last_one_the_port(evm, opened, traces):
    _tvcl.register_ports("a", 103, "8080:9090:80:80")
    drain(evm)
    _tvcl.register_ports("b", 104, "8080")  # confirmed already: recorded only
    assert len(_tvcl.port_reg_list) == 12 and len(travin.calls("reg_sock_own")) == 4  # 80 is named twice
    _tvcl.unregister_ports("a", 103, "8080:0:80")
    drain(evm)
    assert batches("unreg_sock_own") == [entries_for(8080), entries_for(80)]
    assert _tvcl.port_reg_list == records_for(9090)
    assert _tvcl.apps_port_list == {"a": {9090: 103}, "b": {}}
    assert "TVCL unreg_reply_cb 8080" in traces and traces[-1] == "TVCL unreg Response: "


def test_unregister_ports_sends_every_piece_whether_registered_or_not(evm, opened, traces):
    _tvcl.apps_port_list["a"] = {1234: 7}
    _tvcl.unregister_ports("ignored", None, "1234:0:4321")
    assert batches("unreg_sock_own") == [entries_for(1234), entries_for(4321)]
    assert traces[0] == "TVCL unregister_ports 1234:0:4321  "
    drain(evm)
    assert traces.count(" remove reg dict failed " + str(records_for(1234)[0]) + " ") == 1
    assert _tvcl.apps_port_list == {"a": {}}  # no confirmed socket left: the port leaves the table


def test_unregister_app_all_ports_takes_only_the_named_applications_ports(evm, opened):
    _tvcl.register_ports("a", 103, "8080:9090")
    drain(evm)
    _tvcl.register_ports("b", 104, "5000:8080")
    drain(evm)
    _tvcl.unregister_app_all_ports("a")
    drain(evm)
    assert batches("unreg_sock_own") == [entries_for(9090)]  # 8080 is b's too: it keeps its sockets
    assert _tvcl.apps_port_list == {"a": {}, "b": {5000: 104, 8080: 104}}
    assert _tvcl.port_reg_list == records_for(8080, 5000)
    assert _tvcl.get_flow_from_port(8080) == 104
    _tvcl.unregister_app_all_ports("b")
    _tvcl.unregister_app_all_ports("unknown")
    drain(evm)
    assert batches("unreg_sock_own")[1:] == [entries_for(5000), entries_for(8080)]
    assert _tvcl.apps_port_list == {"a": {}, "b": {}} and _tvcl.port_reg_list == []


@pytest.mark.parametrize("call", [
    lambda: _tvcl.register_ports("a", 1, "80"),
    lambda: _tvcl.unregister_ports("a", 1, "80"),
    lambda: _tvcl.unregister_app_all_ports("a"),
])
def test_requests_check_ctx(call):
    _tvcl.ctx = 42
    with pytest.raises(TypeError):
        call()
    assert _tvcl.apps_port_list == {} and travin.calls() == []


def test_request_argument_forms():
    with pytest.raises(TypeError):
        _tvcl.unregister_app_all_ports(app_name="a")
    with pytest.raises(TypeError):
        _tvcl.register_ports("a", 1)


# -- a fresh process: import, and the ports recorded before the first connection open ------------

def run_fresh(script):
    """Runs script in a new interpreter over the same build tree; returns what it printed as JSON."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_register_ports_before_and_after_the_first_connection_open():
    got = run_fresh("""
import json, sys
from mervo.event_manager import EventManager
from mervo.orbin._cmn import _tvcl
from mervo.sim import travin
out = {"imported": sorted(m for m in sys.modules if m.startswith("mervo.orbin._cmn._")),
       "ctx": repr(_tvcl.ctx), "log": _tvcl._log.name}
evm = EventManager()
client = _tvcl.TvclClient(evm)
client.init()
_tvcl.register_ports("a", 103, "8080:9090:7070")
_tvcl.register_ports("c", 105, "6060")
_tvcl.unregister_ports("a", 103, "8080")
_tvcl.unregister_app_all_ports("c")
out["before"] = [c["call"] for c in travin.calls()]
travin.open()
assert evm.run_until(lambda: travin.pending() == 0, 5)
_tvcl.register_ports("b", 104, "5000")
assert evm.run_until(lambda: travin.pending() == 0, 5)
out["batches"] = [[e["port"] for e in c["entries"]][::4] for c in travin.calls("reg_sock_own")]
out["records"] = len(_tvcl.port_reg_list)
print(json.dumps(out))
""")
    assert got == {
        "imported": ["mervo.orbin._cmn._delf", "mervo.orbin._cmn._syslog", "mervo.orbin._cmn._tvcl"],
        "ctx": "None", "log": "orbin.tvcl",
        "before": ["init"],               # recorded, nothing sent before the connection opens
        "batches": [[9090, 7070], [5000]],  # the resync without the unregistered ports, then the new one
        "records": 12,
    }


def test_the_module_docstring_example_runs_as_written():
    failed, attempted = run_fresh("""
import doctest, json
from mervo.orbin._cmn import _tvcl
print(json.dumps(list(doctest.testmod(_tvcl))))
""")
    assert (failed, attempted) == (0, 14)


@pytest.mark.parametrize("missing", ["_delf", "_syslog"])
def test_import_fails_without_delf_or_syslog(missing):
    got = run_fresh(f"""
import json, sys
sys.modules["mervo.orbin._cmn.{missing}"] = None
try:
    import mervo.orbin._cmn._tvcl
    print(json.dumps("imported"))
except ImportError as e:
    print(json.dumps(type(e).__name__))
""")
    assert got == "ImportError"


# -- broker restarts and resyncs: the tables stay what the broker holds ---------------------------

def detach():
    """No connection to work on: ctx is None, as before a client's init."""
    detach.client, _tvcl.ctx = _tvcl.ctx, None


def attach():
    _tvcl.ctx = detach.client


REFUSED = 0xE5  # the broker refuses (TCP, IPv6) of port 8080 from the "refuse" step on


@pytest.mark.parametrize("steps,apps,records,registered,unregistered", [
    pytest.param(
        [("reg", "a", "8080:9090"), "open", ("unreg", "a", "8080"), "open"],
        {"a": {9090: 7}}, [9090], [[8080], [9090], [8080, 9090], [9090]], [[8080]], id="restart once"),
    pytest.param(
        [("reg", "a", "8080"), "open", "open", ("unreg", "a", "8080"), "open"],
        {"a": {}}, [], [[8080], [8080], [8080], []], [[8080]], id="restart twice"),
    pytest.param(
        [("reg", "a", "80:80"), "open", ("unreg", "a", "80"), "open"],
        {"a": {}}, [], [[80], [80], [80], []], [[80]], id="port named twice"),
    pytest.param(
        [("reg", "a", "8080:0:8080"), ("reg", "b", "8080"), "open", ("unreg_all", "a"), ("unreg_all", "b"), "open"],
        {"a": {}, "b": {}}, [], [[8080], [8080], [8080, 8080], []], [[8080]], id="port of two applications"),
    pytest.param(
        [("reg", "a", "8080"), ("reg", "b", "9090:70000", OverflowError), ("reg", "b", "5000:x", ValueError),
         ("unreg", "a", "8080:-1", OverflowError), "open"],
        {"a": {8080: 7}}, [8080], [[8080], [8080]], [], id="bad piece"),
    pytest.param(
        ["detach", ("reg", "a", "8080:9090"), ("reg", "b", "5000"), ("unreg", "a", "8080"), ("unreg_all", "b"),
         "attach", "open"],
        {"a": {9090: 7}, "b": {}}, [9090], [[9090]], [], id="unregistration while closed"),
    pytest.param(
        [("reg", "a", "8080"), "refuse", "open", "open"],
        {"a": {8080: 7}}, [8080], [[8080], [8080], [8080]], [], id="socket refused after a restart"),
])
def test_tables_follow_the_broker_across_restarts(evm, opened, steps, apps, records, registered, unregistered):
    for step in steps:
        if step == "open":
            travin.open()
        elif step == "refuse":
            travin.set_socket_code(8080, REFUSED, protocol=6, addr_family=10)
        elif step in ("detach", "attach"):
            globals()[step]()
        else:
            call, *args = step
            error = args.pop() if isinstance(args[-1], type) else None
            request_ = {"reg": _tvcl.register_ports, "unreg": _tvcl.unregister_ports,
                        "unreg_all": _tvcl.unregister_app_all_ports}[call]
            args = [args[0]] if call == "unreg_all" else [args[0], 7, args[1]]
            if error:
                with pytest.raises(error):
                    request_(*args)
            else:
                request_(*args)
        drain(evm)
    assert _tvcl.apps_port_list == apps
    expected = records_for(*records)
    if "refuse" in steps:
        expected = [r for r in expected if (r["l4proto"], r["l3proto"]) != (6, 10)]
    assert _tvcl.port_reg_list == expected
    assert batches() == [entries_for(*ports) for ports in registered]
    assert batches("unreg_sock_own") == [entries_for(*ports) for ports in unregistered]


@pytest.mark.parametrize("start,last_text", [
    (lambda c: travin.claim([], flags=1), "TVCL claim Response: "),
    (lambda c: c.tvcl_client_reg_sock_own(8080), "TVCL reg Response: "),
    (lambda c: c.tvcl_client_unreg_sock_own(8080), "TVCL unreg Response: "),
    (lambda c: travin.delete([(VRF, 6, 2, 8080, 0)]), "TVCL sock del Response: "),
    (lambda c: travin.sock_add(1), "TVCL sock add Response: "),
    (lambda c: travin.open(), "Orbin TVCL: connection open cb "),
])
def test_a_callback_holds_its_client_when_the_logger_lets_ctx_go(evm, monkeypatch, start, last_text):
    assert _delf.delf_pa_client_open(_delf.PA_CLIENT_ID_TPA_ORBIN, 0, evm) == 0
    client = _tvcl.TvclClient(evm)
    client.init()
    travin.open()
    drain(evm)
    alive = []

    class Rebinding(list):
        """A logger that, while the callback works on the client, drops the last reference to it."""

        def td(self, text):
            if text == last_text:
                _tvcl.ctx = None
                alive.append(gone() is not None)

        te = td

    start(client)
    travin.clear_calls()
    gone = weakref.ref(client)
    del client
    monkeypatch.setattr(_tvcl, "_log", Rebinding())
    drain(evm)
    assert alive == [True]  # still held by the callback when its reference in ctx went
    assert gone() is None
    assert all(c["conn"] == travin.connection() and c["rc"] == 0 for c in travin.calls())


@pytest.mark.parametrize("failing", [0, 1, 2, 3])
def test_deliveries_with_an_earlier_error_pending_keep_it_and_report_their_own(evm, opened, failing):
    """A broker library may hand over several events in one step after an earlier one failed."""
    _tvcl.apps_port_list["a"] = {8080: 103}
    pa.answer_bind(*[0xBAD] * failing)
    for i in range(3):
        travin.claim([(VRF, 6, 2, 8080, i)], flags=1, unregistered=True)
    opened.tvcl_client_reg_sock_own(8080)
    earlier = KeyError("earlier")
    with unraisable() as caught:
        with pytest.raises(KeyError) as raised:
            travin.deliver_now(earlier)
    assert raised.value is earlier and earlier.__context__ is None and earlier.__cause__ is None
    assert [(t, e.code, w) for t, e, w in caught] == [(TalvoError, 0xBAD, "_tvcl.claim_resp_cb")] * failing
    assert all(e.__context__ is None for _, e, _ in caught)
    assert len(travin.calls("notify_resync_complete")) == (1 if failing < 3 else 0)
    assert _tvcl.port_reg_list == records_for(8080)  # the events after the failing ones did their work
    assert travin.deliver_now() == 0 and evm.dispatch(0) >= 0
