"""Test control of the system-message stand-in: every tamo_errmsg() call, kept until clear()."""
from typing import List, NamedTuple, Optional, Tuple, Union

class Call(NamedTuple):
    """One tamo_errmsg() call: record address, severity, formatted text, the line written to
    syslog, and the values read (texts as bytes or None, numbers as int)."""

    record: int
    severity: int
    text: str
    line: str
    values: Tuple[Union[bytes, int, None], ...]

def calls() -> List[Call]: ...
def clear() -> None: ...
