"""Platform tables: VRF lookup and the handles of the platform database."""

__all__ = ["ClientHandle", "MDB", "NotificationRegistration", "vrf_name_to_id"]

# The stand-in knows a few fixed VRFs.
_VRF_IDS = {
    b"default": 0x60000000,
    b"mgmt": 0x60000001,
    b"red": 0x60000002,
    b"blue": 0x60000003,
}


def vrf_name_to_id(name: bytes) -> int:
    """Returns the 32-bit id of the VRF named by `name` (UTF-8 bytes)."""
    if not isinstance(name, (bytes, bytearray)):
        raise TypeError(f"VRF name must be bytes, not {type(name).__name__}")
    try:
        return _VRF_IDS[bytes(name)]
    except KeyError:
        raise ValueError(f"unknown VRF {bytes(name)!r}") from None


class ClientHandle:
    def __init__(self, name):
        self.name = name


class MDB:
    def __init__(self, client):
        self.client = client


class NotificationRegistration:
    def __init__(self, table, callback):
        self.table = table
        self.callback = callback
