"""What the client puts on the wire, and responses that the reference server never gives,
through a peer that the test drives byte by byte (wire_peer.py)."""
import pytest

from mervo.kerrno import TalvoError
from mervo.orbin._cmn import _orbin_api as api
from mervo.orbin._cmn import requests as rq
from wire_peer import field, response, response_numbers, status

# Wire types and body field numbers of the responses sent here.
EXEC_RESP, EXEC_BODY = response_numbers("app_exec_resp")
START_RESP, START_BODY = response_numbers("app_start_resp")
SET_PORTS_PRIORITY_RESP, SET_PORTS_PRIORITY_BODY = response_numbers("app_set_ports_priority_resp")


def sent(link, peer, request):
    """Sends request and returns it as the peer received it."""
    count = len(peer.requests)
    link.client.send_request(request)
    link.wait(lambda: len(peer.requests) > count)
    return peer.requests[-1]


def answered(link, peer, message):
    """Has the peer send message and returns the response record that reached the callback."""
    count = len(link.seen.responses)
    peer.send(message)
    link.wait(lambda: len(link.seen.responses) > count)
    return link.seen.responses[-1]["response"]


@pytest.mark.parametrize(
    "request_, wire_type, texts",
    [
        (rq.ClientRegisterRequest(1, " manager "), 1, {1: b" manager "}),
        (rq.ClientUnregisterRequest(2, "manager"), 2, {1: b"manager"}),
        (rq.AppRegisterRequest(3, " app ", "image\n", run_cmd="\t/bin/run ", run_opts=" -x\r\n"), 3,
         {1: b"app", 2: b"image", 3: b"/bin/run", 4: b"-x"}),
        (rq.AppRegisterRequest(3, "app", "image", run_cmd="", run_opts=None), 3, {1: b"app", 2: b"image"}),
        (rq.AppRegisterRequest(3, "app", "image", run_cmd=None, run_opts=" "), 3, {1: b"app", 2: b"image", 4: b""}),
        (rq.AppUnregisterRequest(4, " app "), 4, {1: b" app "}),
        (rq.AppActivateRequest(5, "app"), 5, {1: b"app"}),
        (rq.AppDeactivateRequest(6, "app"), 6, {1: b"app"}),
        (rq.AppStartRequest(7, "app"), 7, {1: b"app"}),
        (rq.AppStopRequest(8, "app"), 8, {1: b"app"}),
        (rq.AppKillRequest(9, "app"), 9, {1: b"app"}),
        (rq.AppCopyRequest(10, " fs1", "/a ", "fs2\n", "/b"), 10, {1: b" fs1", 2: b"/a ", 3: b"fs2\n", 4: b"/b"}),
        (rq.AppExecRequest(11, "app", "  ls -l  "), 13, {1: b"app", 2: b"  ls -l  "}),
        (rq.AppGetInfoRequest(12, "app"), 11, {1: b"app"}),
        (rq.AppGetStatsRequest(2**64 - 1, "é"), 12, {1: "é".encode()}),
    ],
)
def test_each_request_goes_out_with_its_type_id_and_texts_stripped_only_for_registration(
        link, peer, request_, wire_type, texts):
    got = sent(link, peer, request_)
    assert (got.request_id, got.wire_type) == (request_.request_id, wire_type)
    assert {number: values[0] for number, values in got.body.items()} == texts


def test_texts_are_encoded_with_the_encoding_global_of_the_moment(link, peer, monkeypatch):
    monkeypatch.setattr(api, "ENCODING", "latin-1")
    assert sent(link, peer, rq.AppStartRequest(1, "café")).text(1) == b"caf\xe9"
    monkeypatch.setattr(api, "ENCODING", "ascii")
    with pytest.raises(UnicodeEncodeError):
        link.client.send_request(rq.AppStartRequest(1, "café"))


@pytest.mark.parametrize(
    "body, expected",
    [
        (status(0) + field(2, 0xFFFFFFFF) + field(4, ""), rq.AppExecResponse(7, rq.Status(0), -1, None, "")),
        (status(1) + field(3, "") + field(4, "é"), rq.AppExecResponse(7, rq.Status(1), 0, "", "é")),
        (status(0x80000000), rq.AppExecResponse(7, rq.Status(2147483648), 0, None, None)),
    ],
)
def test_exec_responses_without_texts_or_with_a_negative_exit_code(link, peer, body, expected):
    assert answered(link, peer, response(7, EXEC_RESP, EXEC_BODY, body)) == expected


def test_a_set_ports_priority_response_fails_at_the_log_line(link, peer):
    lines, count = len(link.seen.log), len(link.seen.responses)
    peer.send(response(1, SET_PORTS_PRIORITY_RESP, SET_PORTS_PRIORITY_BODY, status(0)))
    raised = link.raised_by_dispatch(ValueError)
    assert "14" in str(raised.value)
    assert (len(link.seen.log), len(link.seen.responses)) == (lines, count)


def test_a_text_that_is_not_utf8_surfaces_as_a_decoding_error(link, peer):
    count = len(link.seen.responses)
    peer.send(response(1, EXEC_RESP, EXEC_BODY, status(0) + field(3, b"\xff")))
    link.raised_by_dispatch(UnicodeDecodeError)
    assert len(link.seen.responses) == count


def test_responses_after_a_failed_one_are_still_delivered(link, peer):
    count = len(link.seen.responses)
    peer.send(b"\x80")  # undecodable: the library makes it an error response
    peer.send(response(9, START_RESP, START_BODY, status(0)))
    link.raised_by_dispatch(TalvoError)
    link.wait(lambda: len(link.seen.responses) > count)
    assert link.seen.responses[-1] == {"response": rq.AppStartResponse(9, rq.Status(0))}
