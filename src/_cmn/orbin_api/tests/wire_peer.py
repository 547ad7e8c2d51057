"""A peer of the client library that the test drives byte by byte.

It registers itself as the service "orbin" in the platform directory of the test process,
accepts the library's connection on a Unix socket, and is driven by the test's own event
manager. Each message on the stand-in IPC is a frame (4-byte little-endian length, then the
bytes). The peer records every request it receives, decoded into field tables, and sends the
answers that the test encodes with `response`: answers that the reference server never gives,
such as an exec response without standard output or a set-ports-priority response.

Field numbers are those of the protocol's `msg`, `req` and `resp` messages.
"""
import os
import re
import socket
import struct

from mervo.sim import ipc

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 4, "client_api", "tests", "interop",
                      "wexl.proto")


def _body_fields(message):
    """{body name: field number} of the schema's `req` or `resp` message, which the interop check
    holds against the codec."""
    with open(SCHEMA, encoding="utf-8") as f:
        block = re.search(rf"^message {message} {{\n(.*?)^}}", f.read(), re.M | re.S).group(1)
    return {name: int(number) for name, number in re.findall(r"optional \.wexl\.(\w+) \w+ = (\d+);", block)}


RESPONSE_BODIES = _body_fields("resp")


def response_numbers(body):
    """The wire type of the response whose body is `body` (say "app_exec_resp"), and the body's
    field number: a body sits at the field number of its type + 2."""
    number = RESPONSE_BODIES[body]
    return number - 2, number


# msg
MSG_TYPE, MSG_REQ, MSG_RESP = 1, 2, 3
MSG_TYPE_REQ, MSG_TYPE_RESP = 1, 2
# req and resp
REQUEST_ID, TYPE = 1, 2


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, value):
    """One protobuf field: an int as a varint, bytes or str as length-delimited."""
    if isinstance(value, int):
        return _varint(number << 3) + _varint(value)
    if isinstance(value, str):
        value = value.encode()
    return _varint(number << 3 | 2) + _varint(len(value)) + value


def fields(data):
    """Decodes one message level into {field number: [values]} (ints and bytes)."""
    out, pos = {}, 0

    def varint():
        nonlocal pos
        value = shift = 0
        while True:
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    while pos < len(data):
        key = varint()
        if key & 7 == 0:
            value = varint()
        elif key & 7 == 2:
            length = varint()
            value, pos = bytes(data[pos:pos + length]), pos + length
        else:
            raise ValueError(f"wire type {key & 7} not used by the protocol")
        out.setdefault(key >> 3, []).append(value)
    return out


def response(request_id, wire_type, body_number=None, body=b""):
    """An encoded `msg` holding a response of wire type `wire_type` with one body member."""
    resp = field(REQUEST_ID, request_id) + field(TYPE, wire_type)
    if body_number is not None:
        resp += field(body_number, body)
    return field(MSG_TYPE, MSG_TYPE_RESP) + field(MSG_RESP, resp)


def status(rc):
    """The body member `status` (field 1 of every response body)."""
    return field(1, field(1, rc))


class Request:
    """A received request: its id, its wire type and the fields of its body."""

    def __init__(self, frame):
        msg = fields(frame)
        assert msg[MSG_TYPE] == [MSG_TYPE_REQ]
        req = fields(msg[MSG_REQ][0])
        self.request_id = req[REQUEST_ID][0]
        self.wire_type = req[TYPE][0]
        bodies = [number for number in req if number not in (REQUEST_ID, TYPE)]
        self.body = fields(req[bodies[0]][0]) if bodies else {}

    def text(self, number):
        """The body's string member `number`, or None when absent."""
        values = self.body.get(number)
        return values[0] if values else None


class WirePeer:
    def __init__(self, evm, directory):
        self._evm = evm
        self.path = os.path.join(directory, "orbin-peer.sock")
        self.requests = []
        self._conn = None
        self._buffer = b""
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.path)
        self._listener.listen()
        self._listener.setblocking(False)
        evm.add_reader(self._listener.fileno(), self._accept)
        ipc.register_service("orbin", self.path)

    def _accept(self):
        conn, _ = self._listener.accept()
        if self._conn is not None:
            self._evm.remove_reader(self._conn.fileno())
            self._conn.close()
        self._conn, self._buffer = conn, b""
        conn.setblocking(False)
        self._evm.add_reader(conn.fileno(), self._read)

    def _read(self):
        data = self._conn.recv(65536)
        if not data:
            self._evm.remove_reader(self._conn.fileno())
            self._conn.close()
            self._conn = None
            return
        self._buffer += data
        while len(self._buffer) >= 4:
            (length,) = struct.unpack_from("<I", self._buffer)
            if len(self._buffer) < 4 + length:
                break
            self.requests.append(Request(self._buffer[4:4 + length]))
            self._buffer = self._buffer[4 + length:]

    @property
    def connected(self):
        return self._conn is not None

    def send(self, message):
        self._conn.sendall(struct.pack("<I", len(message)) + message)

    def close(self):
        ipc.unregister_service("orbin")
        for sock in (self._conn, self._listener):
            if sock is not None:
                self._evm.remove_reader(sock.fileno())
                sock.close()
        os.unlink(self.path)
