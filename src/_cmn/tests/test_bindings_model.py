"""_tvcl and _delf held to a plain model of their tables and functions.

Random sequences of module calls, broker and port-arbitration events from the stand-ins, and
edits that Python code makes to the module-level tables (applications and ports added, deleted,
moved, replaced; records edited in place; tables cleared) run against the modules and against
`Model`, plain Python written from the behaviour the modules document. After every step the
tables (in order), each call's result or exception, the calls the stand-ins saw and the errors
the callbacks reported must be the model's.

The run is derandomized and bounded; ORBIN_MODEL_EXAMPLES=N (and ORBIN_MODEL_STEPS=N) run a
longer one, for instance ORBIN_MODEL_EXAMPLES=2000 pytest src/_cmn/tests/test_bindings_model.py.
"""
import os
import socket
import sys

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from mervo.event_manager import EventManager
from mervo.kerrno import TalvoError
from mervo.orbin._cmn import _delf, _tvcl
from mervo.sim import pa, travin
from recorders import fresh_platform

VRF = 0x60000000  # vrf_name_to_id(b"default")
KEYS = ["l4proto", "l3proto", "port", "vrfid"]
BIND_KEYS = ["l4proto", "l3proto", "lport", "rport", "vrfid", "flowtype"]
SOCKETS = [(17, 2), (17, 10), (6, 2), (6, 10)]  # the four sockets of a port, in registration order
REFUSED = 0xBAD

APPS = ["a", "b", "c"]
PORTS = [0, 1, 80, 443, 8080, 65535]  # 80 and 443 share small-int objects with every other 80 and 443
BIG = [70000, -1, 2**40]  # not 16-bit ports: only Python code puts them in the table
FLOWS = [103, 104, 105]

names = st.sampled_from(APPS)
ports = st.sampled_from(PORTS)
any_ports = st.sampled_from(PORTS + BIG)
flows = st.sampled_from(FLOWS)
any_flows = st.sampled_from(FLOWS + [None])
flow_ports = st.lists(st.sampled_from([str(p) for p in PORTS] + ["00", "70000"]), min_size=1, max_size=4).map(":".join)
socks = st.tuples(st.sampled_from(SOCKETS), ports, st.sampled_from([0, 40000])).map(
    lambda s: (VRF, s[0][0], s[0][1], s[1], s[2]))
record_values = st.tuples(st.sampled_from(SOCKETS), ports).map(lambda s: [s[0][0], s[0][1], socket.htons(s[1]), VRF])


def entries(port):
    """The four registrations of a port, as the broker stand-in decodes them."""
    return [(p, f, port) for p, f in SOCKETS]


class Quiet:
    """A module logger that wants no trace texts and keeps the error texts."""

    def __init__(self):
        self.errors = []

    def trace_enabled(self):
        return False

    def td(self, text):
        pass

    def te(self, text):
        self.errors.append(text)


class Model:
    """The tables and functions of _tvcl and _delf as plain Python, with the broker and the
    port-arbitration service as the stand-ins behave."""

    def __init__(self):
        self.apps = {}
        self.regs = []
        self.binds = []
        self.attached = True  # ctx is the client; the connection has opened (conn_open)
        self.notified = 0
        self.owned = set()  # (vrf, protocol, family, port) the broker holds for the client
        self.pending = []  # deliveries queued on the event manager, in order
        self.calls = []  # broker calls: (call, rc, detail)
        self.pa_calls = []  # port-arbitration binds: (mode, fields) or (4,)
        self.bind_codes = []  # codes the next binds return
        self.fail = {}  # broker call -> code its next call returns
        self.unraisable = []  # (exception type, where)
        self.errors = []  # _tvcl's error texts

    # -- bookkeeping (the five functions of _tvcl) --
    def get_flow(self, port):
        for ports_ in self.apps.values():
            if port in ports_:
                return ports_[port]
        return None

    def remove_port(self, port):
        for ports_ in self.apps.values():
            ports_.pop(port, None)

    def search(self, port_number):
        return any(r.get("port") == port_number for r in self.regs)

    def append(self, values):
        record = dict(zip(KEYS, values))
        if record not in self.regs:
            self.regs.append(record)

    def remove(self, values):
        record = dict(zip(KEYS, values))
        if record in self.regs:
            self.regs.remove(record)

    # -- the broker --
    def broker_call(self, call, port_list):
        detail = [e for p in port_list for e in entries(p)]
        rc = self.fail.pop(call, 0)
        self.calls.append((call, rc, detail))
        if rc:
            return rc
        sockets = {(VRF, p, f, port) for p, f, port in detail}
        if call == "reg_sock_own":
            self.owned |= sockets
            self.pending.append(("reg_reply", detail))
        else:
            self.owned -= sockets
            self.pending.append(("unreg_reply", detail))
        return 0

    def sock_own(self, call, port):
        if not 0 <= port <= 0xFFFF:
            raise OverflowError
        if self.broker_call(call, [port]):
            raise TalvoError(0)

    # -- requests --
    @staticmethod
    def port_list(flow_ports):
        result = [int(piece) for piece in flow_ports.split(":") if piece != "0"]
        if any(not 0 <= p <= 0xFFFF for p in result):
            raise OverflowError
        return result

    def register_ports(self, app, flow, flow_ports):
        port_list = self.port_list(flow_ports)
        for port in port_list:
            self.apps.setdefault(app, {})[port] = flow
        if not self.attached:
            return
        for port in port_list:
            if not self.search(socket.htons(port)):
                self.sock_own("reg_sock_own", port)

    def unregister_ports(self, app, flow_ports):
        port_list = self.port_list(flow_ports)
        if not self.attached:
            for port in port_list:
                self.apps.get(app, {}).pop(port, None)
            return
        for port in port_list:
            self.sock_own("unreg_sock_own", port)

    def unregister_app_all_ports(self, app):
        if not self.attached:
            self.apps.get(app, {}).clear()
            return
        if app not in self.apps:
            return
        for port in list(self.apps[app]):
            if any(port in other for name, other in self.apps.items() if name != app):
                del self.apps[app][port]
                continue
            self.sock_own("unreg_sock_own", port)

    # -- _delf --
    def pa_bind(self, op, values, record=True, mode=0):
        flow = values[5]
        if flow is None:
            return None
        code = self.bind_codes.pop(0) if self.bind_codes else 0
        self.pa_calls.append((mode, op) + tuple(values))
        if code:
            raise TalvoError(code)
        entry = dict(zip(BIND_KEYS, values))
        if op == 1 and record and entry not in self.binds:
            self.binds.append(entry)
        if op == 2 and entry in self.binds:
            self.binds.remove(entry)
        return code

    def replay(self):
        for entry in list(self.binds):
            self.pa_bind(1, [entry[k] for k in BIND_KEYS], record=False)

    # -- deliveries --
    def deliver(self):
        while self.pending:
            event, *args = self.pending.pop(0)
            where = {"open": "_tvcl.open_cb", "reg_reply": "_tvcl.reg_reply_cb", "claim": "_tvcl.claim_resp_cb",
                     "unreg_reply": "_tvcl.unreg_reply_cb", "delete": "_tvcl.sock_del_cb",
                     "pa_connect": "delf_connect_cb"}[event]
            try:
                getattr(self, "on_" + event)(*args)
            except Exception as e:  # what the callback reports as unraisable
                self.unraisable.append((type(e), where))

    def on_open(self):
        if not self.attached:
            return
        self.regs.clear()
        self.notified = 0
        recorded = [port for ports_ in self.apps.values() for port in ports_]
        if any(not 0 <= p <= 0xFFFF for p in recorded):
            raise OverflowError
        if self.broker_call("reg_sock_own", recorded):
            raise TalvoError(0)

    def on_reg_reply(self, detail):
        for p, f, port in detail:
            self.append([p, f, socket.htons(port), VRF])

    def on_unreg_reply(self, detail):
        for p, f, port in detail:
            self.remove([p, f, socket.htons(port), VRF])
            if not self.search(socket.htons(port)):
                self.remove_port(port)

    def on_claim(self, claimed, flags):
        for vrf, p, f, lport, rport in claimed:
            flow = self.get_flow(lport)
            if flow is not None:
                self.pa_bind(1, [p, f, lport, rport, vrf, flow])
        if self.attached and not self.notified and flags == 1:
            rc = self.fail.pop("notify_resync_complete", 0)
            self.calls.append(("notify_resync_complete", rc, []))
            if rc:
                self.errors.append(f"TVCL resync complete notice failed, rc {rc} {TalvoError(rc)} ")
            else:
                self.notified = 1

    def on_delete(self, deleted):
        for vrf, p, f, lport, rport in deleted:
            self.pa_bind(2, [p, f, lport, rport, vrf, self.get_flow(lport)])
            if self.attached:
                self.calls.append(("confirm_sock_del", 0, [(p, f, lport)]))

    def on_pa_connect(self, status):
        if status == 0:
            self.replay()
            code = self.bind_codes.pop(0) if self.bind_codes else 0
            self.pa_calls.append((4,))
            if code:
                raise TalvoError(code)


def broker_calls():
    """What the broker stand-in saw since the last look, as the model keeps it."""
    out = []
    for c in travin.calls():
        if c["call"] in ("reg_sock_own", "unreg_sock_own"):
            detail = [(e["protocol"], e["addr_family"], e["port"]) for e in c["entries"]]
        elif c["call"] == "confirm_sock_del":
            detail = [(c["data"][4], c["data"][5], int.from_bytes(c["data"][6:8], "big"))]
        else:
            detail = []
        out.append((c["call"], c["rc"], detail))
    travin.clear_calls()
    return out


def pa_calls(seen):
    out = []
    for b in pa.binds()[seen:]:
        if b.mode == 4:
            out.append((4,))
            continue
        r = pa.parse_record(b.records[0])
        out.append((b.mode, r["op"], r["l4proto"], r["l3proto"], r["lport"], r["rport"], r["vrf_id"], r["flow_type"]))
    return out


def outcome(call, *args):
    """A call's result, or the type of what it raised."""
    try:
        return ("returned", call(*args))
    except Exception as e:  # the type is what is compared
        return ("raised", type(e))


class Bindings(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.model = Model()
        self.caught = []

    @initialize()
    def start(self):
        fresh_platform()
        self.saved = (_tvcl._log, _delf._log, sys.unraisablehook)
        self.log = Quiet()
        _tvcl._log = _delf._log = self.log
        sys.unraisablehook = lambda u: self.caught.append((u.exc_type, u.object))
        self.evm = EventManager()
        assert _delf.delf_pa_client_open(27, 0, self.evm) == 0
        self.client = _tvcl.TvclClient(self.evm)
        self.client.init()
        travin.open()
        self.drain()
        travin.clear_calls()
        self.pa_seen = len(pa.binds())

    def teardown(self):
        if hasattr(self, "saved"):
            _tvcl._log, _delf._log, sys.unraisablehook = self.saved
        _tvcl.ctx = None
        travin.reset()
        _tvcl.apps_port_list.clear()
        _tvcl.port_reg_list.clear()
        _delf.bind_list.clear()

    def drain(self):
        for _ in range(10_000):
            if not self.evm.dispatch(0):
                return
        raise AssertionError("the event manager never ran dry")

    def same(self, call, model_call, *args):
        got, expected = outcome(call, *args), outcome(model_call, *args)
        if got[0] == "raised" and expected[0] == "raised":
            assert issubclass(got[1], expected[1]), (got, expected)
        else:
            assert got == expected

    # -- module calls --
    @rule(app=names, flow=flows, fp=flow_ports)
    def register_ports(self, app, flow, fp):
        self.same(_tvcl.register_ports, self.model.register_ports, app, flow, fp)

    @rule(app=names, fp=flow_ports)
    def unregister_ports(self, app, fp):
        self.same(lambda a, f: _tvcl.unregister_ports(a, 0, f), self.model.unregister_ports, app, fp)

    @rule(app=names)
    def unregister_app_all_ports(self, app):
        self.same(_tvcl.unregister_app_all_ports, self.model.unregister_app_all_ports, app)

    def some_port(self, data):
        """A port the table records (most of the time), or any."""
        recorded = sorted({p for ports_ in self.model.apps.values() for p in ports_}, key=repr)
        return data.draw(st.sampled_from(recorded) if recorded and data.draw(st.integers(0, 3)) else any_ports)

    @rule(data=st.data())
    def get_flow_from_port(self, data):
        self.same(_tvcl.get_flow_from_port, self.model.get_flow, self.some_port(data))

    @rule(data=st.data())
    def remove_port_from_app_port_list(self, data):
        self.same(_tvcl.remove_port_from_app_port_list, self.model.remove_port, self.some_port(data))

    @rule(port=ports)
    def search_port_in_port_reg_list(self, port):
        self.same(_tvcl.search_port_in_port_reg_list, self.model.search, socket.htons(port))

    @rule(values=record_values)
    def append_to_port_reg_list(self, values):
        self.same(_tvcl.append_to_port_reg_list, self.model.append, values)

    @rule(values=record_values)
    def remove_from_port_reg_list(self, values):
        self.same(_tvcl.remove_from_port_reg_list, self.model.remove, values)

    @rule(sock=socks, flow=any_flows, unbind=st.booleans())
    def delf_bind_or_unbind(self, sock, flow, unbind):
        vrf, p, f, lport, rport = sock
        values = [p, f, lport, rport, vrf, flow]
        call = _delf.delf_pa_client_unbind if unbind else _delf.delf_pa_client_bind
        self.same(lambda: call(*values), lambda: self.model.pa_bind(2 if unbind else 1, values))

    @rule()
    def replay_bind_list(self):
        self.same(_delf.replay_bind_list, self.model.replay)

    @rule(code=st.sampled_from([REFUSED, 0]))
    def pa_answers(self, code):
        pa.answer_bind(code)
        self.model.bind_codes.append(code)

    @rule(call=st.sampled_from(["reg_sock_own", "unreg_sock_own", "notify_resync_complete"]))
    def broker_fails_next(self, call):
        travin.fail_next(call, REFUSED)
        self.model.fail[call] = REFUSED

    @rule(attached=st.booleans())
    def ctx(self, attached):
        _tvcl.ctx = self.client if attached else None
        self.model.attached = attached

    # -- broker and port-arbitration events; they run on the next delivery --
    @rule()
    def broker_opens(self):
        travin.open()
        self.model.pending.append(("open",))

    @precondition(lambda self: self.model.owned)
    @rule(data=st.data(), flags=st.sampled_from([0, 1]))
    def broker_claims(self, data, flags):
        claimed = data.draw(st.lists(st.sampled_from(sorted(self.model.owned)), min_size=1, max_size=3))
        claimed = [(vrf, p, f, port, 0) for vrf, p, f, port in claimed]
        travin.claim(claimed, flags=flags)
        self.model.pending.append(("claim", claimed, flags))

    @rule(claimed=st.lists(socks, max_size=3), flags=st.sampled_from([0, 1]))
    def broker_claims_anything(self, claimed, flags):
        travin.claim(claimed, flags=flags, unregistered=True)
        self.model.pending.append(("claim", claimed, flags))

    @rule(deleted=st.lists(socks, min_size=1, max_size=3))
    def broker_deletes(self, deleted):
        travin.delete(deleted)
        self.model.pending.append(("delete", deleted))

    @rule(status=st.sampled_from([0, 1]))
    def pa_connection(self, status):
        pa.connect(status)
        self.model.pending.append(("pa_connect", status))

    @rule()
    def deliver(self):
        self.drain()
        self.model.deliver()

    # -- Python code changes the tables --
    @rule(app=names, content=st.dictionaries(any_ports, any_flows, max_size=3))
    def put_app(self, app, content):
        """A new application, or another dict in place of an application's."""
        _tvcl.apps_port_list[app] = dict(content)
        self.model.apps[app] = dict(content)

    @rule(app=names)
    def delete_app(self, app):
        _tvcl.apps_port_list.pop(app, None)
        self.model.apps.pop(app, None)

    @rule(app=names, data=st.data(), flow=any_flows)
    def put_port(self, app, data, flow):
        port = self.some_port(data)
        for apps in (_tvcl.apps_port_list, self.model.apps):
            if app in apps:
                apps[app][port] = flow

    @rule(app=names, data=st.data())
    def delete_port(self, app, data):
        port = self.some_port(data)
        for apps in (_tvcl.apps_port_list, self.model.apps):
            apps.get(app, {}).pop(port, None)

    @precondition(lambda self: any(self.model.apps.values()))
    @rule(data=st.data(), to=names, flow=any_flows)
    def move_port(self, data, to, flow):
        """A port taken from one application and given to another (created when new)."""
        source, port = data.draw(st.sampled_from([(n, p) for n, ports_ in self.model.apps.items() for p in ports_]))
        for apps in (_tvcl.apps_port_list, self.model.apps):
            del apps[source][port]
            apps.setdefault(to, {})[port] = flow

    @rule(count=st.sampled_from([1, 50]))
    def many_names(self, count):
        for apps in (_tvcl.apps_port_list, self.model.apps):
            for i in range(count):
                apps.setdefault(f"gone-{len(apps)}", {})

    @rule(table=st.sampled_from(["apps", "regs", "binds"]))
    def clear_table(self, table):
        {"apps": _tvcl.apps_port_list, "regs": _tvcl.port_reg_list, "binds": _delf.bind_list}[table].clear()
        getattr(self.model, table).clear()

    @rule(values=record_values)
    def add_record(self, values):
        """A record added by hand, whether or not an equal one is there."""
        for regs in (_tvcl.port_reg_list, self.model.regs):
            regs.append(dict(zip(KEYS, values)))

    @precondition(lambda self: self.model.regs)
    @rule(data=st.data())
    def drop_record(self, data):
        at = data.draw(st.integers(0, len(self.model.regs) - 1))
        for regs in (_tvcl.port_reg_list, self.model.regs):
            del regs[at]

    @precondition(lambda self: self.model.regs)
    @rule(data=st.data(), port=ports)
    def edit_record_in_place(self, data, port):
        at = data.draw(st.integers(0, len(self.model.regs) - 1))
        for regs in (_tvcl.port_reg_list, self.model.regs):
            regs[at]["port"] = socket.htons(port)

    @rule()
    def reverse_records(self):
        for regs in (_tvcl.port_reg_list, self.model.regs):
            regs.reverse()

    @rule(sock=socks, flow=flows)
    def add_bind_entry(self, sock, flow):
        vrf, p, f, lport, rport = sock
        for binds in (_delf.bind_list, self.model.binds):
            binds.append(dict(zip(BIND_KEYS, [p, f, lport, rport, vrf, flow])))

    # -- after every step --
    @invariant()
    def tables_calls_and_errors_are_the_models(self):
        m = self.model
        if not hasattr(self, "saved"):
            return
        assert [(n, list(p.items())) for n, p in _tvcl.apps_port_list.items()] == \
            [(n, list(p.items())) for n, p in m.apps.items()]
        for port in PORTS + BIG:  # the flow of each port, as the broker callbacks find it
            assert outcome(_tvcl.get_flow_from_port, port) == outcome(m.get_flow, port), port
        assert _tvcl.port_reg_list == m.regs
        assert [list(r) for r in _tvcl.port_reg_list] == [list(r) for r in m.regs]
        assert _delf.bind_list == m.binds
        assert broker_calls() == m.calls
        m.calls.clear()
        assert pa_calls(self.pa_seen) == m.pa_calls
        self.pa_seen += len(m.pa_calls)
        m.pa_calls.clear()
        assert [(t, w) for t, w in self.caught] == m.unraisable
        self.caught.clear()
        m.unraisable.clear()
        assert self.log.errors == m.errors
        assert travin.pending() == sum(e[0] != "pa_connect" for e in m.pending)


Bindings.TestCase.settings = settings(
    max_examples=int(os.environ.get("ORBIN_MODEL_EXAMPLES", "100")),
    stateful_step_count=int(os.environ.get("ORBIN_MODEL_STEPS", "40")),
    derandomize=True, deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
test_bindings_follow_the_model = Bindings.TestCase
