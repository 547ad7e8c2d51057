"""Request and response records of the manager's protocol.

Requests carry a `request_id` and their texts; optional texts default to None. Responses are
built with keyword arguments by the client module and carry a `Status`.
"""
from dataclasses import dataclass
from typing import Optional

__all__ = [
    "AppActivateRequest", "AppActivateResponse", "AppCopyRequest", "AppCopyResponse",
    "AppDeactivateRequest", "AppDeactivateResponse", "AppExecRequest", "AppExecResponse",
    "AppGetInfoRequest", "AppGetInfoResponse", "AppGetStatsRequest", "AppGetStatsResponse",
    "AppInfo", "AppKillRequest", "AppKillResponse", "AppRegisterRequest", "AppRegisterResponse",
    "AppStartRequest", "AppStartResponse", "AppStats", "AppStopRequest", "AppStopResponse",
    "AppUnregisterRequest", "AppUnregisterResponse", "ClientRegisterRequest",
    "ClientRegisterResponse", "ClientUnregisterRequest", "ClientUnregisterResponse", "Status",
]


@dataclass
class Status:
    rc: int


@dataclass
class AppInfo:
    conf_state: int
    state: int


@dataclass
class AppStats:
    cpu_perc: str
    mem_usage: str
    net_io: str
    block_io: str
    mem_perc: str
    pids: str


# Requests


@dataclass
class ClientRegisterRequest:
    request_id: int
    client_id: str


@dataclass
class ClientUnregisterRequest:
    request_id: int
    client_id: str


@dataclass
class AppRegisterRequest:
    request_id: int
    app_id: str
    image: str
    run_cmd: Optional[str] = None
    run_opts: Optional[str] = None


@dataclass
class _AppRequest:
    request_id: int
    app_id: str


class AppUnregisterRequest(_AppRequest):
    pass


class AppActivateRequest(_AppRequest):
    pass


class AppDeactivateRequest(_AppRequest):
    pass


class AppStartRequest(_AppRequest):
    pass


class AppStopRequest(_AppRequest):
    pass


class AppKillRequest(_AppRequest):
    pass


class AppGetInfoRequest(_AppRequest):
    pass


class AppGetStatsRequest(_AppRequest):
    pass


@dataclass
class AppCopyRequest:
    request_id: int
    source_fs: str
    source_path: str
    dest_fs: str
    dest_path: str


@dataclass
class AppExecRequest:
    request_id: int
    app_id: str
    command: str


# Responses


@dataclass
class _Response:
    request_id: int
    status: Status


class ClientRegisterResponse(_Response):
    pass


class ClientUnregisterResponse(_Response):
    pass


class AppRegisterResponse(_Response):
    pass


class AppUnregisterResponse(_Response):
    pass


class AppActivateResponse(_Response):
    pass


class AppDeactivateResponse(_Response):
    pass


class AppStartResponse(_Response):
    pass


class AppStopResponse(_Response):
    pass


class AppKillResponse(_Response):
    pass


class AppCopyResponse(_Response):
    pass


@dataclass
class AppExecResponse:
    request_id: int
    status: Status
    exit_code: int
    stdout: Optional[str]
    stderr: Optional[str]


@dataclass
class AppGetInfoResponse:
    request_id: int
    status: Status
    info: AppInfo


@dataclass
class AppGetStatsResponse:
    request_id: int
    status: Status
    stats: AppStats
