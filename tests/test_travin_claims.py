"""The socket-broker stand-in claims only sockets the client registered, as a real broker does:
a claim it cannot match (a port in the wrong byte order, a socket never registered, refused or
unregistered since) raises ValueError and delivers nothing, where it used to be dropped by the
client without a word."""
import pytest

from mervo.event_manager import EventManager
from mervo.orbin._cmn import _delf, _tvcl
from mervo.sim import pa, travin

VRF = 0x60000000  # the default VRF
TCP, IPV4 = 6, 2


@pytest.fixture
def evm():
    travin.reset()
    pa.reset()
    _delf.bind_list.clear()
    evm = EventManager()
    assert _delf.delf_pa_client_open(_delf.PA_CLIENT_ID_TPA_ORBIN, 0, evm) == 0
    tvcl = _tvcl.TvclClient(evm)
    tvcl.init()
    travin.open()
    assert evm.run_until(lambda: travin.pending() == 0, 5.0)
    yield evm
    for app in list(_tvcl.apps_port_list):
        _tvcl.unregister_app_all_ports(app)
    evm.run_until(lambda: travin.pending() == 0, 5.0)
    _tvcl.ctx = None
    travin.reset()
    _delf.bind_list.clear()


def register(evm, port, flow=103):
    """The port's four sockets (UDP and TCP, IPv4 and IPv6), registered and confirmed."""
    _tvcl.register_ports("webapp", flow, str(port))
    assert evm.run_until(lambda: len(_tvcl.port_reg_list) == 4 and travin.pending() == 0, 5.0)


def claim_of(port):
    return {"vrf_id": VRF, "protocol": TCP, "addr_family": IPV4, "local_port": port}


def test_a_registered_socket_is_claimed_and_bound(evm):
    register(evm, 8080)
    travin.claim([claim_of(8080)])
    assert evm.run_until(lambda: _delf.bind_list, 5.0)
    assert _delf.bind_list == [{"l4proto": TCP, "l3proto": IPV4, "lport": 8080, "rport": 0, "vrfid": VRF,
                                "flowtype": 103}]


def test_a_port_in_network_order_is_refused_with_the_port_it_stands_for(evm):
    register(evm, 8080)
    network_order = _tvcl.port_reg_list[0]["port"]  # 36895 on a little-endian machine
    with pytest.raises(ValueError, match=f"local_port {network_order}\\).*port 8080 is: local_port is in host order"):
        travin.claim([claim_of(network_order)])
    assert travin.pending() == 0 and _delf.bind_list == []


@pytest.mark.parametrize("case", ["never registered", "refused by the broker", "unregistered since",
                                  "another protocol"])
def test_a_socket_the_broker_does_not_own_is_refused(evm, case):
    sock = claim_of(8080)
    if case == "refused by the broker":
        travin.set_socket_code(8080, 0x55)
        _tvcl.register_ports("webapp", 103, "8080")
        assert evm.run_until(lambda: travin.pending() == 0, 5.0)
    elif case != "never registered":
        register(evm, 8080)
    if case == "unregistered since":
        _tvcl.unregister_ports("webapp", 103, "8080")
        assert evm.run_until(lambda: not _tvcl.port_reg_list, 5.0)
    if case == "another protocol":
        sock["protocol"] = 132
    with pytest.raises(ValueError, match="the broker owns no socket .* it was not registered"):
        travin.claim([sock])
    assert travin.pending() == 0
    travin.claim([sock], unregistered=True)  # a broker that claims what it was never asked for
    assert travin.pending() == 1
