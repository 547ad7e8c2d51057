"""Requests and responses against the reference server: every request class and its response
record, errors raised before anything is sent, and the responses that never reach the user."""
import pytest

from mervo.kerrno import TalvoError
from mervo.orbin._cmn import requests as rq
from mervo.orbin._cmn._orbin_api import ResponseType
from mervo.sim import ipc

OK = rq.Status(rc=0)
STATS = rq.AppStats(cpu_perc="0.50%", mem_usage="12MiB / 1GiB", net_io="1.2kB / 3.4kB", block_io="0B / 0B",
                    mem_perc="1.17%", pids="3")  # what the reference server answers
INVALID_MSG, UNDECODABLE_MSG = 0x4F7A8A00, 0x4F7A8E00
RESPONSE_TYPES = {
    rq.ClientRegisterResponse: ResponseType.CLIENT_REG_RESP,
    rq.ClientUnregisterResponse: ResponseType.CLIENT_UNREG_RESP,
    rq.AppRegisterResponse: ResponseType.APP_REG_RESP,
    rq.AppUnregisterResponse: ResponseType.APP_UNREG_RESP,
    rq.AppActivateResponse: ResponseType.APP_ACTIVATE_RESP,
    rq.AppDeactivateResponse: ResponseType.APP_DEACTIVATE_RESP,
    rq.AppStartResponse: ResponseType.APP_START_RESP,
    rq.AppStopResponse: ResponseType.APP_STOP_RESP,
    rq.AppKillResponse: ResponseType.APP_KILL_RESP,
    rq.AppCopyResponse: ResponseType.APP_COPY_RESP,
    rq.AppExecResponse: ResponseType.APP_EXEC_RESP,
    rq.AppGetInfoResponse: ResponseType.APP_GET_INFO_RESP,
    rq.AppGetStatsResponse: ResponseType.APP_GET_STATS_RESP,
}


@pytest.mark.parametrize(
    "request_, response",
    [
        (rq.ClientRegisterRequest(1, "manager"), rq.ClientRegisterResponse(1, OK)),
        (rq.ClientUnregisterRequest(2, "manager"), rq.ClientUnregisterResponse(2, OK)),
        (rq.AppRegisterRequest(3, "app", "image:1"), rq.AppRegisterResponse(3, OK)),
        (rq.AppUnregisterRequest(4, "app"), rq.AppUnregisterResponse(4, OK)),
        (rq.AppActivateRequest(5, "app"), rq.AppActivateResponse(5, OK)),
        (rq.AppDeactivateRequest(6, "app"), rq.AppDeactivateResponse(6, OK)),
        (rq.AppStartRequest(7, "app"), rq.AppStartResponse(7, OK)),
        (rq.AppStopRequest(8, "app"), rq.AppStopResponse(8, OK)),
        (rq.AppKillRequest(9, "app"), rq.AppKillResponse(9, OK)),
        (rq.AppCopyRequest(10, "fs1", "/a", "fs2", "/b"), rq.AppCopyResponse(10, OK)),
        (rq.AppExecRequest(11, "app", "ls -l é"), rq.AppExecResponse(11, OK, 0, "ls -l é", "")),
        (rq.AppExecRequest(12, "app", ""), rq.AppExecResponse(12, OK, 0, "", "")),
        (rq.AppExecRequest(12, "app", "x" * 65536), rq.AppExecResponse(12, OK, 0, "x" * 65536, "")),  # above the MTU
        (rq.AppGetInfoRequest(13, "app"), rq.AppGetInfoResponse(13, OK, rq.AppInfo(conf_state=1, state=3))),
        (rq.AppGetStatsRequest(14, "app"), rq.AppGetStatsResponse(14, OK, STATS)),
        (rq.AppStartRequest(2**64 - 1, "app"), rq.AppStartResponse(2**64 - 1, OK)),
    ],
)
def test_each_request_is_answered_with_its_response_record(link, request_, response):
    got = link.request(request_)
    assert type(got) is type(response) and got == response
    assert link.seen.log[-1] == f"Orbin Response: {RESPONSE_TYPES[type(response)]!r}"


def test_a_status_with_its_top_bit_set_stays_unsigned(link, start_server):
    server = start_server("top-bit", "--status", "0x80000000")
    with link.served_by(server.directory):
        got = link.request(rq.AppGetInfoRequest(1, "app"))
    assert got.status == rq.Status(rc=2147483648)


@pytest.mark.parametrize("option, code", [("--undecodable", UNDECODABLE_MSG), ("--missing-member", INVALID_MSG)])
def test_an_error_response_surfaces_from_dispatch_and_not_in_the_callback(link, start_server, option, code):
    server = start_server(option.strip("-"), option)
    count = len(link.seen.responses)
    with link.served_by(server.directory):
        link.client.send_request(rq.AppGetStatsRequest(1, "app"))
        raised = link.raised_by_dispatch(TalvoError)
        assert link.seen.log[-1] == "Orbin Response: <ResponseType.ERROR_RESP: 0>"
    assert raised.value.code == code and raised.value.message is None
    assert any(entry.name == "resp_cb" for entry in raised.traceback)
    assert len(link.seen.responses) == count


def test_a_failed_send_surfaces_from_dispatch_and_not_in_the_callback(link):
    count = len(link.seen.responses)
    ipc.fail_next("send_status", 0x0BAD0002)
    link.client.send_request(rq.AppStartRequest(1, "app"))
    raised = link.raised_by_dispatch(ValueError)
    assert str(raised.value) == "Unknown Response"
    assert link.seen.log[-1] == "Orbin Response: <ResponseType.SEND_FAILED: 15>"
    assert len(link.seen.responses) == count
    assert link.request(rq.AppStartRequest(2, "app")) == rq.AppStartResponse(2, OK)  # the link goes on


class Plain:
    request_id = 1


class NegativeId:
    request_id = -1


@pytest.mark.parametrize(
    "request_, error, text",
    [
        (Plain(), ValueError, "Unknown request type"),
        (NegativeId(), OverflowError, None),  # the id is read before the class is examined
        (object(), AttributeError, "request_id"),
        (rq.AppActivateRequest(-1, "app"), OverflowError, None),
        (rq.AppActivateRequest(2**64, "app"), OverflowError, None),
        (rq.AppActivateRequest("1", "app"), TypeError, None),
        (rq.AppActivateRequest(1.0, "app"), TypeError, None),
        (rq.AppActivateRequest(1, None), TypeError, "AppActivateRequest.app_id must be str, not NoneType"),
        (rq.AppActivateRequest(1, b"app"), AttributeError, "app_id must be str, not bytes"),
        (rq.AppActivateRequest(1, 7), AttributeError, "app_id must be str, not int"),
        (rq.AppRegisterRequest(1, "app", None), AttributeError, "image must be str"),
        (rq.AppRegisterRequest(1, "app", "image", run_cmd=5), TypeError, "run_cmd must be str"),
        (rq.AppCopyRequest(1, "fs1", "/a", "fs2", None), AttributeError, "dest_path must be str"),
        (rq.AppExecRequest(1, "app", "\udcff"), UnicodeEncodeError, None),
        (rq.AppExecRequest(1, "app", "ls\0-l"), ValueError, "NUL"),
    ],
)
def test_a_bad_request_raises_before_anything_is_sent(link, request_, error, text):
    before = ipc.stats()
    with pytest.raises(error) as raised:
        link.client.send_request(request_)
    if text:
        assert text in str(raised.value)
    after = ipc.stats()
    assert (after["small_sends"], after["vector_sends"]) == (before["small_sends"], before["vector_sends"])
