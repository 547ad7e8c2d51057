"""Platform error codes: 32-bit unsigned values, 0 is success."""
from mervo.kerrno._kerrno import _is_ok_api, is_ok

__all__ = ["TalvoError", "is_ok"]


class TalvoError(Exception):
    """A failed platform call: the platform error code and, optionally, a text."""

    def __init__(self, code, message=None):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        code = f"0x{self.code:08x}" if isinstance(self.code, int) else repr(self.code)
        if self.message is None:
            return f"platform error {code}"
        return f"{self.message} (platform error {code})"

    def __repr__(self):
        return f"TalvoError({self.code!r}, {self.message!r})"
