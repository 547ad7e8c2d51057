"""Platform error codes: 32-bit unsigned values, 0 is success."""
from typing import Optional

from mervo.kerrno._kerrno import _is_ok_api, describe, is_ok

__all__ = ["TalvoError", "describe", "is_ok"]


class TalvoError(Exception):
    """A failed platform call: the platform error code and, optionally, a text.

    Its text ends with the code, followed by the code's name and meaning when they are known:
    "Client connect failed (platform error 0xa1248600: ZARQ_ERR_NOT_FOUND, no such service ...)".
    """

    code: int
    message: Optional[str]

    def __init__(self, code: int, message: Optional[str] = None) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        if isinstance(self.code, int):
            code = f"0x{self.code:08x}"
            meaning = describe(self.code) if 0 <= self.code <= 0xFFFFFFFF else None
            if meaning:
                code += f": {meaning}"
        else:
            code = repr(self.code)
        if self.message is None:
            return f"platform error {code}"
        return f"{self.message} (platform error {code})"

    def __repr__(self) -> str:
        return f"TalvoError({self.code!r}, {self.message!r})"
