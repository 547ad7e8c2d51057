"""Native part of mervo.kerrno."""
from typing import Optional

_is_ok_api: object  # capsule holding the C function that is_ok() calls

def is_ok(code: int) -> bool:
    """True when the 32-bit platform error code means success."""
def describe(code: int) -> Optional[str]:
    """The code's name and meaning, or None when unknown."""
