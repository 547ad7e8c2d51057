"""A value of the wrong type is refused with a TypeError that names the parameter, before anything
is recorded or sent."""
import pytest

from mervo.event_manager import EventManager
from mervo.orbin._cmn import _orbin_api, _syslog, _tvcl
from mervo.orbin._cmn import requests as rq

CASES = [
    (lambda: _orbin_api.OrbinClient(EventManager(), resp_cb=5),
     "OrbinClient() argument 'resp_cb' must be callable or None, not int"),
    (lambda: _orbin_api.OrbinClient(None, init_status_cb="cb"),
     "OrbinClient() argument 'init_status_cb' must be callable or None, not str"),
    (lambda: _orbin_api.OrbinClient(None, logger=5),
     "OrbinClient() argument 'logger' must be an object with an info method, or None, not int"),
    (lambda: _orbin_api.OrbinClient(None).send_request(rq.AppActivateRequest(request_id=1, app_id=None)),
     "AppActivateRequest.app_id must be str, not NoneType"),
    (lambda: EventManager().dispatch("x"), "dispatch() argument 'timeout' must be a number of seconds or None, not str"),
    (lambda: _syslog.port_registration_failed("8080", "x"),
     "port_registration_failed() argument 'port' must be int, not str"),
    (lambda: _tvcl.register_ports(None, 103, "8080"), "register_ports() argument 'app_name' must be str, not NoneType"),
    (lambda: _tvcl.register_ports("a", 103, 8080), "register_ports() argument 'flow_ports' must be str, not int"),
    (lambda: _tvcl.unregister_ports("a", 103, None), "unregister_ports() argument 'flow_ports' must be str, not NoneType"),
]


@pytest.fixture(autouse=True)
def empty_tables():
    _tvcl.apps_port_list.clear()
    yield
    _tvcl.apps_port_list.clear()


@pytest.mark.parametrize("call,text", CASES, ids=range(len(CASES)))
def test_a_wrong_argument_type_names_the_parameter(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text
    assert _tvcl.apps_port_list == {}


def test_a_request_text_that_is_no_str_is_also_the_attribute_error_of_the_missing_encode():
    with pytest.raises(AttributeError):
        _orbin_api.OrbinClient(None).send_request(rq.AppExecRequest(request_id=1, app_id="a", command=7))
