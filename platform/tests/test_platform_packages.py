import ctypes
import logging

import pytest

import mervo.kerrno as kerrno
import mervo.orbin._cmn.requests as requests
from mervo.orbin._cmn import logger
from mervo.tabul import vrf_name_to_id


@pytest.mark.parametrize("code, ok", [(0, True), (1, False), (0x4F7A9000, False), (0xFFFFFFFF, False)])
def test_is_ok_in_python_and_through_the_capsule(code, ok):
    assert kerrno.is_ok(code) is ok
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    fn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint32)(get_pointer(kerrno._is_ok_api, b"mervo.kerrno._is_ok_api"))
    assert bool(fn(code)) is ok


def test_talvo_error_text_and_code():
    e = kerrno.TalvoError(0x4F7A9000, "Client send failed")
    assert e.code == 0x4F7A9000 and e.message == "Client send failed"
    assert str(e) == ("Client send failed (platform error 0x4f7a9000: ORBIN_ERR_NOT_CONNECTED, "
                      "no connection to orbin-server: connect first and wait for CONNECT)")
    assert str(kerrno.TalvoError(5)) == "platform error 0x00000005"
    assert isinstance(e, Exception)


def test_vrf_lookup_takes_bytes():
    assert vrf_name_to_id(b"default") == 0x60000000
    with pytest.raises(TypeError):
        vrf_name_to_id("default")
    with pytest.raises(ValueError):
        vrf_name_to_id(b"no-such-vrf")


def test_logger_writes_through_standard_logging(caplog, monkeypatch):
    monkeypatch.setattr(logger, "propagate", True)  # importing _delf turns it off
    caplog.set_level("DEBUG")
    log = logger.get_logger("orbin.test")
    log.td("trace text")
    log.te("error text")
    assert [(r.name, r.levelname, r.message) for r in caplog.records] == [
        ("orbin.test", "DEBUG", "trace text"),
        ("orbin.test", "ERROR", "error text"),
    ]


@pytest.mark.parametrize("own, inherited, on", [
    ("DEBUG", "WARNING", True), ("INFO", "DEBUG", False), ("NOTSET", "DEBUG", True), ("NOTSET", "WARNING", False)])
def test_logger_says_whether_trace_is_on(own, inherited, on):
    parent = logging.getLogger("orbin.test")
    log = logger.get_logger("orbin.test.level")
    log._logger.setLevel(own)
    parent.setLevel(inherited)
    try:
        assert log.trace_enabled() is on
    finally:
        log._logger.setLevel("NOTSET")
        parent.setLevel("NOTSET")


def test_request_and_response_records():
    req = requests.AppRegisterRequest(request_id=7, app_id="a", image="img")
    assert req.run_cmd is None and req.run_opts is None
    assert requests.AppStartRequest(1, "a") != requests.AppStopRequest(1, "a")
    resp = requests.AppExecResponse(request_id=1, status=requests.Status(rc=0), exit_code=-1, stdout=None, stderr="")
    assert resp == requests.AppExecResponse(1, requests.Status(0), -1, None, "")
    assert repr(requests.Status(rc=3)) == "Status(rc=3)"
    response = requests.AppActivateResponse(request_id=2, status=requests.Status(0))
    assert "AppActivateResponse(request_id=2" in repr(response)


def test_propagate_applies_to_loggers_made_afterwards(monkeypatch):
    monkeypatch.setattr(logger, "propagate", False)
    assert logger.get_logger("orbin.test.quiet")._logger.propagate is False
