"""Several events delivered in one dispatch step, each of them raising.

The library hands over in one step every send status that is ready (a timer of the IPC
stand-in) and every response that one read brought (the peer's frames, all written before the
test dispatches). Every event is delivered; dispatch() raises the newest exception, and its
__context__ chain leads back to the first one of the step, keeping the context of an exception
that a callback raised in an except block. The link goes on afterwards.
"""
import sys
import traceback

import pytest

from mervo.kerrno import TalvoError
from mervo.orbin._cmn import requests as rq
from mervo.orbin._cmn._orbin_api import OrbinClient
from mervo.sim import ipc
from orbin_link import WAIT
from wire_peer import field, response, response_numbers, status

# Wire types and body field numbers of the responses sent here.
ERROR_RESP, ERROR_BODY = response_numbers("error_resp")
START_RESP, START_BODY = response_numbers("app_start_resp")
EXEC_RESP, EXEC_BODY = response_numbers("app_exec_resp")
OK = rq.Status(rc=0)


def raise_plain(request_id):
    raise RuntimeError(f"callback {request_id}")


def raise_in_except(request_id):
    try:
        raise KeyError(request_id)
    except KeyError:
        raise RuntimeError(f"callback {request_id}")


class Subject:
    """The client under test: its response callback records the response, or first calls the
    function planned for the request id, which raises."""

    def __init__(self, evm):
        self.responses, self.raising, inits = [], {}, []
        self.client = OrbinClient(evm, init_status_cb=lambda **kw: inits.append(kw), resp_cb=self.on_response)
        self.client.init()
        assert evm.run_until(lambda: inits, WAIT) and inits == [{"exception": None}]

    def on_response(self, response):
        fail = self.raising.pop(response.request_id, None)
        if fail:
            fail(response.request_id)
        self.responses.append(response)


@pytest.fixture(scope="module")
def tested(link, peer):
    """The library's client for the module, connected to the peer; the link's again afterwards."""
    link.drop_client()
    subject = Subject(link.evm)
    yield subject
    subject.client = None  # pytest keeps the subject: its client goes, so that the link's may init again
    link.renew_client()
    assert link.init() == {"exception": None}


# One kind of event each: how the test makes it happen for a request id, and the exceptions it
# adds to the chain, newest first, as (type, args, whether it left through the entry point).
def send_failed(tested, peer, request_id):
    tested.client.send_request(rq.AppStartRequest(request_id, "app"))  # the stand-in fails its status
    return [(ValueError, ("Unknown Response",), True)]


def error_resp(tested, peer, request_id):
    peer.send(response(request_id, ERROR_RESP, ERROR_BODY, field(2, field(1, 0x0BAD0000 + request_id))))
    return [(TalvoError, (0x0BAD0000 + request_id, None), True)]


def callback_raises(tested, peer, request_id):
    tested.raising[request_id] = raise_plain
    peer.send(response(request_id, START_RESP, START_BODY, status(0)))
    return [(RuntimeError, (f"callback {request_id}",), True)]


def callback_raises_in_except(tested, peer, request_id):
    tested.raising[request_id] = raise_in_except
    peer.send(response(request_id, START_RESP, START_BODY, status(0)))
    return [(RuntimeError, (f"callback {request_id}",), True), (KeyError, (request_id,), False)]


def bad_utf8(tested, peer, request_id):
    peer.send(response(request_id, EXEC_RESP, EXEC_BODY, status(0) + field(3, b"\xff")))
    return [(UnicodeDecodeError, ("utf-8", b"\xff", 0, 1, "invalid start byte"), True)]


def answered(tested, peer, request_id):
    peer.send(response(request_id, START_RESP, START_BODY, status(0)))
    return []


def context_chain(exc):
    chain = []
    while exc is not None:
        assert len(chain) < 20, "the context chain loops"
        chain.append(exc)
        exc = exc.__context__
    return chain


def through_entry_point(exc):
    return any(frame.name == "resp_cb" for frame in traceback.extract_tb(exc.__traceback__))


KINDS = [send_failed, error_resp, callback_raises, callback_raises_in_except, bad_utf8]
# Send statuses and responses come from different callbacks of the event manager, and dispatch()
# stops after a callback that left an exception: only responses share a step with each other.
MIXED = [[error_resp, answered, bad_utf8, callback_raises_in_except],
         [callback_raises_in_except, callback_raises, answered, error_resp]]


@pytest.mark.parametrize("events", [[kind] * count for kind in KINDS for count in (1, 2, 3)] + MIXED,
                         ids=lambda events: "-".join(kind.__name__ for kind in events))
def test_failing_events_in_one_step_all_surface_from_one_dispatch_and_the_link_goes_on(link, tested, peer, events):
    responses, requests = len(tested.responses), len(peer.requests)
    ipc.fail_next("send_status", ipc.CLOSED, events.count(send_failed))
    expected = []
    for request_id, make in enumerate(events, start=1):
        expected = make(tested, peer, request_id) + expected

    chain = context_chain(link.raised_by_dispatch(Exception).value)
    assert [(type(exc), exc.args) for exc in chain] == [(kind, args) for kind, args, _ in expected]
    assert [through_entry_point(exc) for exc in chain] == [entry for _, _, entry in expected]
    assert tested.responses[responses:] == [rq.AppStartResponse(request_id, OK)
                                            for request_id, make in enumerate(events, start=1) if make is answered]
    assert len(peer.requests) == requests  # the failed sends wrote nothing

    responses = len(tested.responses)
    tested.client.send_request(rq.AppStartRequest(100, "app"))
    link.wait(lambda: len(peer.requests) > requests)
    peer.send(response(100, START_RESP, START_BODY, status(0)))
    link.wait(lambda: len(tested.responses) > responses)
    assert tested.responses[responses:] == [rq.AppStartResponse(100, OK)]


def test_an_earlier_exception_that_a_looping_context_chain_cannot_take_is_written_unraisable(
        link, tested, peer, monkeypatch):
    def raise_looped(request_id):
        first, second = RuntimeError(request_id), KeyError(request_id)
        first.__context__, second.__context__ = second, first  # only made by hand: the chain has no end
        raise first

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    error_resp(tested, peer, 1)
    tested.raising[2] = raise_looped
    peer.send(response(2, START_RESP, START_BODY, status(0)))
    raised = link.raised_by_dispatch(RuntimeError).value
    assert raised.args == (2,) and raised.__context__.__context__ is raised
    assert [(s.exc_type, s.exc_value.args, s.object) for s in seen] == [(TalvoError, (0x0BAD0001, None), "resp_cb")]
