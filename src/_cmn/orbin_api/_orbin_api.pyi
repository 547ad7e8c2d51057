"""OrbinClient, the Python client of the application manager's server, over liborbin_api.

Every outcome arrives later from the event manager's dispatch, as a call of one of the user's
callbacks with one keyword argument.
"""
import weakref
from enum import IntEnum
from typing import Any, Callable, ClassVar, NamedTuple, Protocol, TypeAlias


from mervo.event_manager import EventManager
from mervo.kerrno import TalvoError
from mervo.orbin._cmn.requests import (
    AppActivateRequest,
    AppActivateResponse,
    AppCopyRequest,
    AppCopyResponse,
    AppDeactivateRequest,
    AppDeactivateResponse,
    AppExecRequest,
    AppExecResponse,
    AppGetInfoRequest,
    AppGetInfoResponse,
    AppGetStatsRequest,
    AppGetStatsResponse,
    AppKillRequest,
    AppKillResponse,
    AppRegisterRequest,
    AppRegisterResponse,
    AppStartRequest,
    AppStartResponse,
    AppStopRequest,
    AppStopResponse,
    AppUnregisterRequest,
    AppUnregisterResponse,
    ClientRegisterRequest,
    ClientRegisterResponse,
    ClientUnregisterRequest,
    ClientUnregisterResponse,
)

ENCODING: str  # codec of every request text, read at each send_request ("utf-8")

class NotifType(IntEnum):
    """Notification types of the client library."""

    INIT_STATUS = 0
    CONNECT = 1
    DISCONNECT = 2

class RequestType(IntEnum):
    """Request types of the client library's message record."""

    CLIENT_REG_REQ = 0
    CLIENT_UNREG_REQ = 1
    APP_REG_REQ = 2
    APP_UNREG_REQ = 3
    APP_ACTIVATE_REQ = 4
    APP_DEACTIVATE_REQ = 5
    APP_START_REQ = 6
    APP_STOP_REQ = 7
    APP_KILL_REQ = 8
    APP_COPY_REQ = 9
    APP_EXEC_REQ = 10
    APP_GET_INFO_REQ = 11
    APP_GET_STATS_REQ = 12

class ResponseType(IntEnum):
    """Response types of the client library's message record (no member for 14)."""

    ERROR_RESP = 0
    CLIENT_REG_RESP = 1
    CLIENT_UNREG_RESP = 2
    APP_REG_RESP = 3
    APP_UNREG_RESP = 4
    APP_ACTIVATE_RESP = 5
    APP_DEACTIVATE_RESP = 6
    APP_START_RESP = 7
    APP_STOP_RESP = 8
    APP_KILL_RESP = 9
    APP_COPY_RESP = 10
    APP_EXEC_RESP = 11
    APP_GET_INFO_RESP = 12
    APP_GET_STATS_RESP = 13
    SEND_FAILED = 15

# The manager's own records; the module builds none of them.
class Status(NamedTuple):
    rc: int

class InitStatusNotif(NamedTuple):
    status: int

class ConnectedNotif(NamedTuple):
    status: int

class DisconnectedNotif(NamedTuple):
    status: int

_Request: TypeAlias = (
    ClientRegisterRequest
    | ClientUnregisterRequest
    | AppRegisterRequest
    | AppUnregisterRequest
    | AppActivateRequest
    | AppDeactivateRequest
    | AppStartRequest
    | AppStopRequest
    | AppKillRequest
    | AppCopyRequest
    | AppExecRequest
    | AppGetInfoRequest
    | AppGetStatsRequest
)
_Response: TypeAlias = (
    ClientRegisterResponse
    | ClientUnregisterResponse
    | AppRegisterResponse
    | AppUnregisterResponse
    | AppActivateResponse
    | AppDeactivateResponse
    | AppStartResponse
    | AppStopResponse
    | AppKillResponse
    | AppCopyResponse
    | AppExecResponse
    | AppGetInfoResponse
    | AppGetStatsResponse
)

class _StatusCallback(Protocol):
    """init_status_cb and connected_cb: exception is None on success."""

    def __call__(self, *, exception: TalvoError | None) -> object: ...

class _ReasonCallback(Protocol):
    """disconnected_cb: reason is the raw unsigned 32-bit code."""

    def __call__(self, *, reason: int) -> object: ...

class _ResponseCallback(Protocol):
    """resp_cb."""

    def __call__(self, *, response: _Response) -> object: ...

class _InfoLogger(Protocol):
    def info(self, msg: str, /) -> object: ...

class OrbinClient:
    """Client of the application manager's server; supports weak references and pickling."""

    def __init__(
        self,
        evm: EventManager | None,
        *,
        init_status_cb: _StatusCallback | None = None,
        connected_cb: _StatusCallback | None = None,
        disconnected_cb: _ReasonCallback | None = None,
        resp_cb: _ResponseCallback | None = None,
        logger: _InfoLogger | None = None,
    ) -> None:
        """Keeps the callbacks weakly when they are bound methods; logger defaults to a silent one."""

    def init(self) -> None:
        """Initialises the library; an INIT_STATUS notification follows. TalvoError: "Client init failed"."""

    def connect(self) -> None:
        """Connects to the server; a CONNECT notification follows. TalvoError: "Client connect failed"."""

    def disconnect(self) -> None:
        """Disconnects; a DISCONNECT notification follows. TalvoError: "Client disconnect failed"."""

    def send_request(self, request: _Request, /) -> None:
        """Sends one request; its response reaches resp_cb later. TalvoError: "Client send failed"."""

    def __reduce__(self) -> tuple[Any, ...]: ...

def _unpickle_OrbinClient(
    cls: type[OrbinClient], checksum: int, state: tuple[Any, ...] | None, /
) -> OrbinClient:
    """Rebuilds a pickled OrbinClient without running its constructor."""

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
