"""The two tables of _tvcl and the functions that keep them."""
import pytest

from mervo.orbin._cmn import _tvcl
from recorders import QuietLogger, Traces, Unprintable

KEYS = ["l4proto", "l3proto", "port", "vrfid"]
VRF = 0x60000000
# Registration records' values: ports in network order (8080 -> 36895, 9090 -> 33315).
UDP4_8080 = [17, 2, 36895, VRF]
TCP6_8080 = [6, 10, 36895, VRF]
TCP4_9090 = [6, 2, 33315, VRF]


def rec(values):
    return dict(zip(KEYS, values))



@pytest.fixture(autouse=True)
def traces(monkeypatch):
    """Empty tables and a recording logger for each test."""
    _tvcl.apps_port_list.clear()
    _tvcl.port_reg_list.clear()
    log = Traces()
    monkeypatch.setattr(_tvcl, "_log", log)
    yield log
    _tvcl.apps_port_list.clear()
    _tvcl.port_reg_list.clear()


def test_module_constants():
    assert (_tvcl.TV_CLIENT_FLAG_RESYNC, _tvcl.ENCODING) == (1, "utf-8")
    assert type(_tvcl.apps_port_list) is dict and type(_tvcl.port_reg_list) is list


@pytest.mark.parametrize("values,record", [
    (UDP4_8080, rec(UDP4_8080)),
    (UDP4_8080[:3], {"l4proto": 17, "l3proto": 2, "port": 36895}),
    (UDP4_8080 + [99], rec(UDP4_8080)),
    ((6, 10, 1, 2), {"l4proto": 6, "l3proto": 10, "port": 1, "vrfid": 2}),
    ([], {}),
])
def test_append_builds_the_record_from_the_leading_values(traces, values, record):
    assert _tvcl.append_to_port_reg_list(values) is None
    assert _tvcl.port_reg_list == [record]
    assert list(_tvcl.port_reg_list[0]) == KEYS[:len(record)]
    assert traces == [f" append port reg list {[record]}"]


def test_append_stores_an_equal_record_once(traces):
    _tvcl.append_to_port_reg_list(UDP4_8080)
    _tvcl.append_to_port_reg_list(list(UDP4_8080))
    assert _tvcl.port_reg_list == [rec(UDP4_8080)]
    assert traces == [f" append port reg list {[rec(UDP4_8080)]}"] * 2
    traces.clear()
    assert _tvcl.remove_from_port_reg_list(UDP4_8080) is None
    assert _tvcl.port_reg_list == []
    assert traces == [
        f" remove port reg  list {[rec(UDP4_8080)]} ",
        f" remove reg dict {rec(UDP4_8080)} ",
        " remove after reg list []",
    ]


def test_remove_takes_the_first_equal_record():
    _tvcl.port_reg_list.extend(rec(values) for values in (TCP6_8080, TCP4_9090, TCP6_8080))  # put there by hand
    first = _tvcl.port_reg_list[0]
    _tvcl.remove_from_port_reg_list(TCP6_8080)
    assert _tvcl.port_reg_list == [rec(TCP4_9090), rec(TCP6_8080)]
    assert all(r is not first for r in _tvcl.port_reg_list)


@pytest.mark.parametrize("values", [
    [17, 2, 36895, VRF + 1],   # another VRF
    [6, 2, 36895, VRF],        # another protocol
    [17, 10, 36895, VRF],      # another family
    [17, 2, 8080, VRF],        # the port in host order
    UDP4_8080[:3],             # a shorter record
])
def test_remove_of_an_absent_record_logs_and_changes_nothing(traces, values):
    _tvcl.append_to_port_reg_list(UDP4_8080)
    traces.clear()
    assert _tvcl.remove_from_port_reg_list(values) is None
    assert _tvcl.port_reg_list == [rec(UDP4_8080)]
    assert traces[-1] == f" remove reg dict failed {rec(values)} "
    assert len(traces) == 3


@pytest.mark.parametrize("records,port,found", [
    ([], 36895, False),
    ([UDP4_8080], 36895, True),
    ([UDP4_8080, TCP6_8080], 36895, True),
    ([TCP4_9090], 36895, False),
    ([UDP4_8080], 8080, False),           # host order never matches
    ([UDP4_8080[:2], TCP4_9090], 33315, True),
    ([UDP4_8080[:2]], None, False),       # a record without "port" never matches, not even None
])
def test_search_looks_at_network_order_ports(traces, records, port, found):
    for values in records:
        _tvcl.append_to_port_reg_list(values)
    traces.clear()
    assert _tvcl.search_port_in_port_reg_list(port) is found
    assert traces == []


@pytest.mark.parametrize("apps,port,flow", [
    ({"a": {8080: 103}, "b": {8080: 105}}, 8080, 103),
    ({"b": {8080: 105}, "a": {8080: 103}}, 8080, 105),
    ({"a": {9090: 103}, "b": {8080: "opaque"}}, 8080, "opaque"),
    ({"a": {9090: 103}}, 8080, None),
    ({}, 8080, None),
])
def test_get_flow_answers_from_the_first_application_that_has_the_port(traces, apps, port, flow):
    _tvcl.apps_port_list.update(apps)
    assert _tvcl.get_flow_from_port(port) == flow
    assert traces == [f"TVCL get_flow_from_port {port}  {apps}"]


def test_get_flow_refuses_an_unhashable_port():
    _tvcl.apps_port_list["a"] = {8080: 103}
    with pytest.raises(TypeError):
        _tvcl.get_flow_from_port([8080])


def test_remove_port_takes_it_from_every_application_and_keeps_the_applications(traces):
    _tvcl.apps_port_list.update({"a": {8080: 1, 9090: 1}, "b": {8080: 2}, "c": {5000: 3}})
    assert _tvcl.remove_port_from_app_port_list(8080) is None
    assert _tvcl.apps_port_list == {"a": {9090: 1}, "b": {}, "c": {5000: 3}}
    _tvcl.remove_port_from_app_port_list(4444)
    assert _tvcl.apps_port_list == {"a": {9090: 1}, "b": {}, "c": {5000: 3}}
    assert traces == []


def test_a_port_moved_by_hand_between_applications_is_found_where_it_went():
    apps = _tvcl.apps_port_list
    apps.update({"a": {80: 1}, "b": {443: 2}, "c": {}})
    assert _tvcl.get_flow_from_port(80) == 1
    del apps["a"][80]
    apps["c"][80] = 3  # the same int object: CPython shares small ints
    assert _tvcl.get_flow_from_port(80) == 3
    _tvcl.remove_port_from_app_port_list(80)
    assert apps == {"a": {}, "b": {443: 2}, "c": {}}


class Failing(dict):
    """A record whose comparison fails for want of memory."""

    def __eq__(self, other):
        raise MemoryError

    __hash__ = None


def test_a_failing_comparison_is_not_taken_for_a_missing_record(traces):
    _tvcl.port_reg_list.append(Failing())
    with pytest.raises(MemoryError):
        _tvcl.remove_from_port_reg_list(UDP4_8080)
    assert len(_tvcl.port_reg_list) == 1 and not any("failed" in t for t in traces)


@pytest.mark.parametrize("name", [
    "append_to_port_reg_list", "remove_from_port_reg_list", "search_port_in_port_reg_list",
    "remove_port_from_app_port_list", "get_flow_from_port",
])
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), ((), {"values": [1]}), ((), {"port": 1})])
def test_each_function_takes_exactly_one_positional_argument(name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(_tvcl, name)(*args, **kwargs)


def test_tables_are_never_replaced():
    apps, regs = _tvcl.apps_port_list, _tvcl.port_reg_list
    _tvcl.append_to_port_reg_list(UDP4_8080)
    _tvcl.remove_from_port_reg_list(UDP4_8080)
    _tvcl.remove_port_from_app_port_list(1)
    assert _tvcl.apps_port_list is apps and _tvcl.port_reg_list is regs


class Counted:
    """A flow value that counts how often its text is built."""
    built = 0

    def __repr__(self):
        Counted.built += 1
        return "counted"


class Asking(Traces):
    """A logger that says whether it wants trace texts."""

    def __init__(self, on):
        super().__init__()
        self.on = on

    def trace_enabled(self):
        return self.on


@pytest.mark.parametrize("log,wanted", [(Asking(False), False), (Asking(True), True), (Traces(), True)])
def test_texts_holding_whole_tables_are_built_only_for_a_logger_that_wants_them(monkeypatch, log, wanted):
    monkeypatch.setattr(_tvcl, "_log", log)
    _tvcl.apps_port_list["a"] = {8080: Counted()}
    Counted.built = 0
    _tvcl.append_to_port_reg_list([17, 2, 36895, Counted()])
    _tvcl.remove_from_port_reg_list(UDP4_8080)
    assert _tvcl.get_flow_from_port(8080) is _tvcl.apps_port_list["a"][8080]
    assert (Counted.built > 0, len(log)) == ((True, 5) if wanted else (False, 0))
    assert log == [] or log[0].startswith(" append port reg list ")


@pytest.mark.parametrize("call", [
    lambda: _tvcl.append_to_port_reg_list(UDP4_8080),
    lambda: _tvcl.remove_from_port_reg_list(UDP4_8080),
    lambda: _tvcl.get_flow_from_port(8080),
], ids=["append", "remove", "get_flow"])
def test_trace_texts_are_built_only_when_the_logger_traces(monkeypatch, call):
    """Tables that cannot be printed: with the logger quiet nothing formats them; with it
    tracing, the text is built (and fails)."""
    _tvcl.port_reg_list.append(Unprintable())
    _tvcl.apps_port_list["a"] = {8080: Unprintable()}
    monkeypatch.setattr(_tvcl, "_log", QuietLogger())
    call()
    assert _tvcl._log == []
    monkeypatch.setattr(_tvcl, "_log", Traces())
    with pytest.raises(AssertionError, match="formatted"):
        call()


def _first_flow(table, port):
    """What a walk of the table in its order finds."""
    return next((ports[port] for ports in table.values() if port in ports), None)


@pytest.mark.parametrize("change", [
    lambda t: t["a"].__setitem__(9090, "fa"),  # an earlier application gains the port
    lambda t: t.__setitem__("b", {9090: "new", 7070: "nb"}),  # a dict replaced
    lambda t: (t.pop("a"), t.__setitem__("a", {9090: "fa", 7070: "na"})),  # an application moves to the end
    lambda t: (t["b"].pop(9090), t["b"].__setitem__(7070, "nb")),  # a port swapped for another, same size
    lambda t: t["c"].update({9090: "fc"}),
    lambda t: t["a"].__setitem__("9090", "text"),  # a key the module would not record
    lambda t: t.clear(),
], ids=["gains", "replaced", "moved", "swapped", "updated", "text key", "cleared"])
def test_port_operations_follow_changes_python_makes_to_the_table(change):
    """The index over the applications answers as a walk of the table would, in the table's
    order, after any change Python code makes."""
    for app, ports in [("a", "8080"), ("b", "9090:8080"), ("c", "7070")]:
        _tvcl.register_ports(app, "f" + app, ports)  # no client: recorded only
    assert _tvcl.get_flow_from_port(9090) == "fb"  # the index is in step before the change
    change(_tvcl.apps_port_list)
    table = {app: dict(ports) for app, ports in _tvcl.apps_port_list.items()}
    assert [_tvcl.get_flow_from_port(p) for p in (8080, 9090, 7070)] == [_first_flow(table, p) for p in (8080, 9090, 7070)]
    _tvcl.remove_port_from_app_port_list(9090)
    for ports in table.values():
        ports.pop(9090, None)
    assert _tvcl.apps_port_list == table and list(_tvcl.apps_port_list) == list(table)
    _tvcl.register_ports("d", "fd", "9090")
    assert _tvcl.get_flow_from_port(9090) == _first_flow(_tvcl.apps_port_list, 9090)
