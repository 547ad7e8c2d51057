"""Test control of the socket-broker stand-in. Deliveries run through the event manager of the
connection made by the latest tv_client_init(); dispatch it to run them.

A socket is a dict with the keys vrf_id, protocol, addr_family, local_port and, optionally,
remote_port, or a (vrf_id, protocol, addr_family, local_port, remote_port) sequence. Ports are in
host order here (8080), where port_reg_list of _tvcl holds them in network order.
"""
from typing import Any, Dict, Iterable, List, Optional, Sequence, TypedDict, Union, type_check_only

ERR_BAD_HANDLE: int
ERR_INVALID: int
FLAG_RESYNC: int

@type_check_only
class _SocketKeys(TypedDict):
    vrf_id: int
    protocol: int
    addr_family: int
    local_port: int  # host order

@type_check_only
class _Socket(_SocketKeys, total=False):
    remote_port: int  # host order; 0 when left out

_SocketArg = Union[_Socket, Sequence[int]]

def reset() -> None: ...
def fail_next(call: str, code: int) -> None: ...
def set_socket_code(port: int, code: int, protocol: Optional[int] = None, addr_family: Optional[int] = None) -> None: ...
def open() -> None: ...
def claim(sockets: Iterable[_SocketArg], flags: int = 0, results: Optional[Sequence[int]] = None,
          unregistered: bool = False) -> None:
    """Raises ValueError for a socket the client did not register (unless unregistered is true)."""
def delete(sockets: Iterable[_SocketArg]) -> None: ...
def sock_add(count: int) -> None: ...
def error(flow: int, code: int, text: str = "") -> None: ...
def deliver_now(pending: Optional[BaseException] = None) -> int: ...
def clear_calls() -> None: ...
def pending() -> int: ...
def connection() -> Optional[int]: ...
def calls(call: Optional[str] = None) -> List[Dict[str, Any]]:
    """Every record since the last reset: call, conn, rc, data and, decoded, count, null and
    entries (host-order ports) or results."""
