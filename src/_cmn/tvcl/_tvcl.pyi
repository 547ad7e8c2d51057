"""Registers hosted applications' ports with the platform's socket broker.

Ports are host byte order in arguments and in `apps_port_list`, network byte order in
`port_reg_list`. Every port stands for four sockets: UDP and TCP, each over IPv4 and IPv6.
"""
import weakref
from typing import Any, Callable, ClassVar, Final, Iterable, NoReturn

from mervo.event_manager import EventManager
from mervo.orbin._cmn.logger import OrbinLogger

ENCODING: Final = "utf-8"
TV_CLIENT_FLAG_RESYNC: Final = 1  # claim-response flags of the answer to the resync

ctx: TvclClient | None  # the client whose init() ran last; the broker callbacks work for it

# Application name -> {host-order port: flow}, in insertion order; registered again on every
# broker connection open. Applications stay, possibly with no ports.
apps_port_list: dict[str, dict[int, Any]]

# Socket registrations the broker confirmed: {"l4proto", "l3proto", "port" (network order),
# "vrfid"}, in arrival order, duplicates allowed.
port_reg_list: list[dict[str, int]]

_log: OrbinLogger  # "orbin.tvcl"

class TvclClient:
    """The socket-broker connection; cannot be pickled."""

    _resync_cb: Any  # stored only
    _resync_end_cb: Any  # stored only
    def __init__(self, evm: EventManager | None, logger: object = None) -> None:
        """A client without a connection; evm must be an EventManager for init()."""

    def init(self) -> None:
        """Opens the broker connection and makes this client `ctx`; raises TalvoError on failure."""

    def tvcl_client_reg_sock_own(self, port: int, /) -> None:
        """Asks the broker for the four sockets of a host-order port; raises TalvoError on refusal."""

    def tvcl_client_unreg_sock_own(self, port: int, /) -> None:
        """Gives the four sockets of a host-order port up; raises TalvoError on refusal."""

    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

def append_to_port_reg_list(values: Iterable[int], /) -> None:
    """Records a confirmed socket registration from (l4proto, l3proto, port, vrfid), unless an equal one is recorded."""

def remove_from_port_reg_list(values: Iterable[int], /) -> None:
    """Removes the first equal registration record; a missing one is only logged."""

def search_port_in_port_reg_list(port_number: int, /) -> bool:
    """Whether a registration of the network-order port is recorded."""

def remove_port_from_app_port_list(port: int, /) -> None:
    """Removes the host-order port from every application."""

def get_flow_from_port(port: int, /) -> Any:
    """The flow of the first application recording the host-order port, or None."""

def register_ports(app_name: str, flow: Any, flow_ports: str) -> None:
    """Records the ports of flow_ports ("8080:0:9090", "0" skipped) and registers the unconfirmed ones."""

def unregister_ports(app_name: str, flow: Any, flow_ports: str) -> None:
    """Unregisters every port of flow_ports; the tables change when the broker replies.

    While no connection is open the ports only leave the application's table."""

def unregister_app_all_ports(app_name: str, /) -> None:
    """Unregisters the recorded ports of the named application.

    While no connection is open they only leave the application's table."""

class _StoredCallback:
    """Holds one user callback without keeping a bound method's owner alive."""

    _weak_cb: weakref.ref[Callable[..., Any]] | weakref.WeakMethod[Callable[..., Any]] | None
    _strong_cb: Callable[..., Any] | None
    def __init__(self, cb: Callable[..., Any] | None) -> None: ...
    @property
    def cb(self) -> Callable[..., Any]:
        """The live callable, or a no-op once nothing live is left."""

    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    def cleanup(self) -> None:
        """Drops the callable."""

    def __del__(self) -> None: ...

class _ClientCallbackCtx:
    """The never-freed context a native library gets; refers weakly to its client."""

    _ref: weakref.ref[Any] | None
    _strong_ref: Any
    _instances: ClassVar[set[_ClientCallbackCtx]]
    def __init__(self, obj: object, strong: bool = False) -> None: ...
    @property
    def obj(self) -> Any:
        """The client, or None once it is gone or detached."""

    @classmethod
    def remove_strong_ref(cls, obj: object) -> None:
        """Stops every context from keeping obj alive."""

    @classmethod
    def cleanup(cls, obj: object) -> None:
        """Detaches every context of obj."""
