"""OrbinClient and the module globals, without a server: construction, finalization, pickling."""
import enum
import gc
import logging
import os
import pickle
import re
import sys
import weakref

import pytest

from mervo.orbin._cmn import _orbin_api as api
from mervo.orbin._cmn._orbin_api import OrbinClient
from orbin_link import run_python

FIELDS = "(_connected_cb, _disconnected_cb, _evm, _init_status_cb, _logger, _user_resp_cb)"


TYPE_LISTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 4, "client_api", "include",
                          "orbin_api_gpb.h")


def used_from_python(type_list):
    """{type: value} of the library's type list `type_list` (ORBIN_REQUEST_TYPES or
    ORBIN_RESPONSE_TYPES) for the types marked as used from Python."""
    with open(TYPE_LISTS, encoding="utf-8") as f:
        text = f.read()
    block = re.search(rf"#define {type_list}\(X\)(.*?)\n\n", text, re.S).group(1)
    rows = re.findall(r"X\((\w+), (\d+), \w+, \w+, ([01])\)", block)
    assert rows, type_list
    return {name: int(value) for name, value, py in rows if py == "1"}


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (api.NotifType, {"INIT_STATUS": 0, "CONNECT": 1, "DISCONNECT": 2}),
        (api.RequestType, used_from_python("ORBIN_REQUEST_TYPES")),
        (api.ResponseType, used_from_python("ORBIN_RESPONSE_TYPES")),
    ],
)
def test_enumerations_are_int_enums_with_the_library_values(enumeration, members):
    assert issubclass(enumeration, enum.IntEnum)
    assert {m.name: m.value for m in enumeration} == members
    assert not any("SET_PORTS_PRIORITY" in name for name in members)  # the one type Python leaves out
    assert enumeration.__module__ == api.__name__


def test_module_texts_and_named_tuples():
    assert api.ENCODING == "utf-8"
    for name, field in [("Status", "rc"), ("InitStatusNotif", "status"), ("ConnectedNotif", "status"),
                        ("DisconnectedNotif", "status")]:
        cls = getattr(api, name)
        assert issubclass(cls, tuple) and cls._fields == (field,)
        assert cls(7) == (7,)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (("evm",), {}, "'evm'"),
        ((), {"evm": 5}, "'evm'"),
        ((None, None), {}, "positional"),
        ((), {}, "evm"),
        ((None,), {"evm": None}, "evm"),
        ((None,), {"callback": print}, "callback"),
    ],
)
def test_constructor_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        OrbinClient(*args, **kwargs)


def test_constructor_accepts_evm_positionally_or_by_keyword_and_callbacks_by_keyword(evm):
    assert _state(OrbinClient(evm))[2] is evm
    assert _state(OrbinClient(evm=evm))[2] is evm
    assert _state(OrbinClient(evm=None))[2] is None
    # a function of its own for each callback, so that each must land in its own field
    callbacks = {name: (lambda **kwargs: None) for name in ("init_status_cb", "connected_cb", "disconnected_cb",
                                                            "resp_cb")}
    logger = logging.getLogger("orbin.test")
    client = OrbinClient(evm, **callbacks, logger=logger)
    connected, disconnected, stored_evm, init_status, stored_logger, resp = _state(client)
    assert stored_evm is evm and stored_logger is logger
    held = {"init_status_cb": init_status, "connected_cb": connected, "disconnected_cb": disconnected,
            "resp_cb": resp}
    for name, holder in held.items():
        assert type(holder) is api._StoredCallback and holder.cb is callbacks[name]


def test_the_module_state_is_initialised_once_per_process():
    # The same file under another name is initialised anew; its module state must not be. The
    # interpreter ends without its teardown: the binding layer has already written over the module
    # definition that the first initialisation registered, and freeing that fails at exit.
    code = """
import importlib.util, os
from mervo.orbin._cmn import _orbin_api
second = importlib.util.spec_from_file_location("again._orbin_api", _orbin_api.__file__)
try:
    importlib.util.module_from_spec(second)
except ImportError as error:
    print(type(error).__name__, error, flush=True)
os._exit(0)
"""
    assert run_python(code) == "ImportError _orbin_api can be initialised once per process\n"


def test_a_callable_that_cannot_be_weakly_referenced_is_refused():
    class Slotted:
        __slots__ = ()

        def __call__(self, **kwargs):
            pass

    with pytest.raises(TypeError, match="weak"):
        OrbinClient(None, resp_cb=Slotted())


def test_default_logger_is_the_silent_dummy_logger():
    dummy = logging.getLogger("dummy")
    dummy.propagate = True
    OrbinClient(None)
    assert dummy.propagate is False
    handler = logging.NullHandler()
    dummy.addHandler(handler)
    try:
        with pytest.raises(AssertionError) as raised:
            OrbinClient(None)
        assert str(raised.value) == ""
        OrbinClient(None, logger=logging.getLogger("orbin.test"))  # only the default is checked
    finally:
        dummy.removeHandler(handler)


def test_default_logger_check_is_skipped_without_assertions():
    code = ("import logging; logging.getLogger('dummy').addHandler(logging.NullHandler());"
            "from mervo.orbin._cmn._orbin_api import OrbinClient; OrbinClient(None)")
    run_python(code, "-O")


def test_init_without_an_event_manager_is_a_clear_type_error():
    with pytest.raises(TypeError, match="evm=None"):
        OrbinClient(None).init()


def test_client_supports_weak_references(evm):
    client = OrbinClient(evm)
    ref = weakref.ref(client)
    assert ref() is client
    del client
    assert ref() is None


def test_finalization_cleans_contexts_up_while_the_client_is_still_reachable():
    client = OrbinClient(None)
    ctx = api._ClientCallbackCtx(client)
    assert ctx.obj is client
    del client
    # cleanup() matched the client by identity, so it ran before the weak reference died
    assert ctx._ref is None and ctx.obj is None
    assert ctx in api._ClientCallbackCtx._instances


def test_finalization_reports_a_failed_cleanup_as_unraisable(monkeypatch):
    class Failing:
        @classmethod
        def cleanup(cls, obj):
            raise RuntimeError("cleanup failed")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    monkeypatch.setattr(api, "_ClientCallbackCtx", Failing)
    OrbinClient(None)
    assert [(s.exc_type, s.object) for s in seen] == [(RuntimeError, "_orbin_api.OrbinClient.__dealloc__")]


def test_finalization_skips_cleanup_once_the_holder_class_is_gone(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    monkeypatch.setattr(api, "_ClientCallbackCtx", None)
    OrbinClient(None)
    assert seen == []


def test_a_client_in_a_reference_cycle_is_collected():
    def make_cycle():
        box = []
        client = OrbinClient(None, resp_cb=lambda response: box)  # client -> callback -> box -> client
        box.append(client)
        return weakref.ref(client)

    ref = make_cycle()
    gc.collect()
    assert ref() is None


def _state(client):
    unpickle, (cls, checksum, state) = client.__reduce__()
    assert unpickle is api._unpickle_OrbinClient and cls is type(client) and checksum == 0x62cc4ed
    return state


def test_pickle_round_trip_restores_the_six_fields():
    logger = logging.getLogger("orbin.test.pickle")
    copy = pickle.loads(pickle.dumps(OrbinClient(None, logger=logger)))
    assert type(copy) is OrbinClient
    connected, disconnected, evm, init_status, copied_logger, resp = _state(copy)
    assert evm is None and copied_logger is logger
    for holder in (connected, disconnected, init_status, resp):
        assert type(holder) is api._StoredCallback and holder() is None


def test_unpickling_does_not_run_the_constructor():
    state = (1, 2, None, 4, 5, 6)
    client = api._unpickle_OrbinClient(OrbinClient, 0x62cc4ed, state)
    assert _state(client) == state


def test_pickle_keeps_a_subclass_and_its_attributes():
    copy = pickle.loads(pickle.dumps(Sub(None)))
    assert type(copy) is Sub and copy.extra == "kept"


class Sub(OrbinClient):
    def __init__(self, evm):
        super().__init__(evm)
        self.extra = "kept"


@pytest.mark.parametrize("checksum", [0x1234, 0])
def test_unpickling_another_layout_fails_with_incompatible_checksums(checksum):
    with pytest.raises(pickle.PickleError) as raised:
        api._unpickle_OrbinClient(OrbinClient, checksum, (None,) * 6)
    assert str(raised.value) == f"Incompatible checksums ({checksum} vs 0x62cc4ed = {FIELDS})"


@pytest.mark.parametrize("cls, state", [(OrbinClient, (None,) * 5), (OrbinClient, "state"), (int, (None,) * 6)])
def test_unpickling_a_bad_state_or_class_is_a_type_error(cls, state):
    with pytest.raises(TypeError):
        api._unpickle_OrbinClient(cls, 0x62cc4ed, state)


def test_methods_of_a_client_made_by_unpickling_without_state_fail_cleanly():
    client = api._unpickle_OrbinClient(OrbinClient, 0x62cc4ed, None)
    with pytest.raises(TypeError, match="evm=None"):
        client.init()
