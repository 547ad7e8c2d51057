"""Message channels of the platform: a `Channel` is a named endpoint, a `Connection` an open
link between two of them. The orbin modules only require that they exist."""

__all__ = ["Channel", "Connection"]


class Channel:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Channel({self.name!r})"


class Connection:
    def __init__(self, local, remote):
        self.local = local
        self.remote = remote

    def __repr__(self):
        return f"Connection({self.local!r}, {self.remote!r})"
