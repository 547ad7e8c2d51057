"""Test control of the port-arbitration stand-in: recorded calls, chosen answers, triggered callbacks."""
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

RECORD_SIZE: int
RESULT_SIZE: int

class Open(NamedTuple):
    """One pa_client_open() call; evm and client are addresses (int)."""

    client_id: int
    flags: int
    evm: int
    client: int
    code: int

class Bind(NamedTuple):
    """One pa_client_bind() call; handle is an address (int), records RECORD_SIZE-byte records."""

    handle: int
    mode: int
    count: int  # type: ignore[assignment]  # the field hides tuple.count, as at run time
    records: Tuple[bytes, ...]
    code: int

def reset() -> None: ...
def answer_open(*codes: int) -> None: ...
def answer_bind(*codes: int) -> None: ...
def opens() -> List[Open]: ...
def binds() -> List[Bind]: ...
def latest_client() -> Optional[int]: ...
def connect(status: int, handle: Optional[int] = None, client: Optional[int] = None) -> None:
    """Posts the client's connection callback; a status of 0 reopens the connection (binds are replayed)."""
def error(error: int, handle: Optional[int] = None, client: Optional[int] = None) -> None: ...
def parse_record(record: bytes) -> Dict[str, Any]:
    """The fields of one bind record: op, vrf_id, match_flags, l3proto, l4proto, lport, rport,
    client_id, rank, ifindex, flow_type."""
