"""Binds application flows with the platform's port-arbitration service and binds them again
after every reconnection.

Integer arguments must fit their native width (protocols uint8, ports uint16, VRF id and flow
uint32); a value that does not raises OverflowError before anything is sent.
"""
from typing import Any, Final, Iterable

from mervo.event_manager import EventManager
from mervo.orbin._cmn.logger import OrbinLogger

__all__ = ["delf_pa_client_open", "delf_pa_client_bind"]

PA_CLIENT_ID_TPA_ORBIN: Final = 27  # the manager's client id with the port-arbitration service
PA_VRF_ANY: Final = 1  # VRF value meaning any VRF
PA_CLIENT_OPEN_SYNC: Final = 2  # open flag
PA_CLIENT_OPEN_STICKY: Final = 4  # open flag
PKTAB_FT_TPA_ORBIN_HIGH: Final = 103  # flow type, high priority
PKTAB_FT_TPA_ORBIN_MED: Final = 104  # flow type, medium priority
PKTAB_FT_TPA_ORBIN_LOW: Final = 105  # flow type, low priority

_ENCODING: str  # "utf-8"
_log: OrbinLogger  # "orbin.delf"; every line goes through td

# One entry per flow bound outside a replay, in binding order, with the keys
# "l4proto", "l3proto", "lport", "rport", "vrfid", "flowtype"; replayed on every reconnection.
bind_list: list[dict[str, Any]]

def delf_pa_client_open(client_id: int, flags: int, evm: EventManager | None) -> int | None:
    """Opens the client connection through evm; the code, None without a native handle, or TalvoError."""

def delf_pa_client_bind(
    l4protocol: int,
    l3protocol: int,
    local_port: int,
    remote_port: int,
    vrf_id: int,
    flow: int | None,
    replay: object = None,
) -> int | None:
    """Binds one flow; the code (None when flow is None) or TalvoError; recorded when replay is None."""

def delf_pa_client_unbind(
    l4protocol: int,
    l3protocol: int,
    local_port: int,
    remote_port: int,
    vrf_id: int,
    flow: int | None,
) -> int | None:
    """Unbinds one flow and drops it from bind_list; the code (None when flow is None) or TalvoError."""

def append_to_list(values: Iterable[Any]) -> None:
    """Appends the entry made of the six values, in bind_list's key order."""

def remove_from_list(values: Iterable[Any]) -> None:
    """Removes the first equal bind_list entry; a missing one is only traced."""

def replay_bind_list() -> None:
    """Binds every bind_list entry again, in order; the first failing bind raises."""
