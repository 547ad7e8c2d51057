"""Checks liborbin_api's wire codec against Google's protobuf library, in both directions.

For every one of the 37 message types, random messages (seeded, so every run checks the same
ones) are
  - written by Google's library and decoded by wexl_<message>_decode_ext: the record must hold
    exactly the message's fields, field for field, with the presence bits of the fields set;
  - filled into a record and encoded by wexl_<message>_encode_ext: Google's library must read
    the same message back, and the bytes must be the ones Google's library writes itself.

The records are driven through ctypes; their layout is derived from the .proto (members in
field-number order, embedded records by value, then the presence set), which is the layout
that the library's header declares.

usage: interop_check.py <path of liborbin_api.so> <directory holding wexl_pb2.py>
"""
import ctypes
import random
import sys
import unittest

from google.protobuf.descriptor import FieldDescriptor

LIB_PATH, PB_DIR = sys.argv[1], sys.argv[2]
sys.path.insert(0, PB_DIR)
import wexl_pb2  # noqa: E402  (generated at build time)

ALLOC_FN = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
FREE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)

lib = ctypes.CDLL(LIB_PATH)
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]
util_infalloc = ctypes.cast(lib.util_infalloc, ALLOC_FN)
standard_free = FREE_FN(lambda ptr, ctx: libc.free(ptr))

U32, U64, STRING, MESSAGE = (FieldDescriptor.TYPE_UINT32, FieldDescriptor.TYPE_UINT64,
                             FieldDescriptor.TYPE_STRING, FieldDescriptor.TYPE_MESSAGE)

INTERESTING_U32 = [0, 1, 127, 128, 300, 16383, 16384, 2**31, 2**32 - 1]
INTERESTING_U64 = INTERESTING_U32 + [2**32, 2**35, 2**56 - 1, 2**63, 2**64 - 1]
ALPHABET = "abcXYZ019 -_/:.%\n\té€😀"

_records = {}


def fields_of(descriptor):
    return sorted(descriptor.fields, key=lambda f: f.number)


def record_type(descriptor):
    """The ctypes layout of wexl_<message>."""
    if descriptor.name not in _records:
        members = []
        for f in fields_of(descriptor):
            kind = {U32: ctypes.c_uint32, U64: ctypes.c_uint64, STRING: ctypes.c_void_p}.get(f.type)
            members.append((f.name, kind or record_type(f.message_type)))
        count = len(members)
        members.append(("present", ctypes.c_uint8 if count <= 8 else
                        ctypes.c_uint16 if count <= 16 else ctypes.c_uint32))
        _records[descriptor.name] = type("wexl_" + descriptor.name, (ctypes.Structure,),
                                         {"_fields_": members})
    return _records[descriptor.name]


def owns_strings(descriptor):
    return any(f.type == STRING or (f.type == MESSAGE and owns_strings(f.message_type))
               for f in descriptor.fields)


def functions(descriptor):
    """encode, decode and free of one message, with their argument types."""
    name, rec = descriptor.name, ctypes.POINTER(record_type(descriptor))
    encode = getattr(lib, f"wexl_{name}_encode_ext")
    encode.argtypes = [rec, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p]
    encode.restype = ctypes.c_size_t
    decode = getattr(lib, f"wexl_{name}_decode_ext")
    decode.argtypes = [rec, ctypes.c_char_p, ctypes.c_size_t] + (
        [ALLOC_FN, ctypes.c_void_p] if owns_strings(descriptor) else [])
    decode.restype = ctypes.c_int32
    release = getattr(lib, f"wexl_{name}_free_ext")
    release.argtypes = [rec, FREE_FN, ctypes.c_void_p]
    release.restype = None
    return encode, decode, release


def random_message(descriptor, rng, cls):
    """A message of the given type with a random set of fields present."""
    message = cls()
    for f in fields_of(descriptor):
        if rng.random() < 0.35:
            continue
        if f.type == U32:
            setattr(message, f.name, rng.choice(INTERESTING_U32 + [rng.getrandbits(32)]))
        elif f.type == U64:
            setattr(message, f.name, rng.choice(INTERESTING_U64 + [rng.getrandbits(64)]))
        elif f.type == STRING:
            length = rng.choice([0, 1, 5, 40, 200])
            setattr(message, f.name, "".join(rng.choice(ALPHABET) for _ in range(length)))
        else:
            sub = getattr(message, f.name)
            sub.CopyFrom(random_message(f.message_type, rng, type(sub)))
            sub.SetInParent()
    return message


def to_record(message, record, keep):
    """Fills a record from a Google message; keep holds the string buffers alive."""
    present = 0
    for bit, f in enumerate(fields_of(message.DESCRIPTOR)):
        if not message.HasField(f.name):
            continue
        present |= 1 << bit
        value = getattr(message, f.name)
        if f.type == STRING:
            buf = ctypes.create_string_buffer(value.encode())
            keep.append(buf)
            setattr(record, f.name, ctypes.addressof(buf))
        elif f.type == MESSAGE:
            to_record(value, getattr(record, f.name), keep)
        else:
            setattr(record, f.name, value)
    record.present = present


def from_record(record, cls, case):
    """Reads a decoded record back into a Google message, checking the record's invariants."""
    message = cls()
    for bit, f in enumerate(fields_of(cls.DESCRIPTOR)):
        value = getattr(record, f.name)
        if not record.present & (1 << bit):
            if f.type == STRING:
                case.assertIsNone(value, f"{f.name}: string without its bit")
            continue
        if f.type == STRING:
            case.assertIsNotNone(value, f"{f.name}: bit without a string")
            setattr(message, f.name, ctypes.string_at(value).decode())
        elif f.type == MESSAGE:
            sub = getattr(message, f.name)
            sub.CopyFrom(from_record(value, type(sub), case))
            sub.SetInParent()
        else:
            setattr(message, f.name, value)
    return message


def message_classes():
    for name, descriptor in wexl_pb2.DESCRIPTOR.message_types_by_name.items():
        yield descriptor, getattr(wexl_pb2, name)


class Interop(unittest.TestCase):
    ROUNDS = 150

    def test_every_message_type_is_in_the_schema(self):
        self.assertEqual(len(wexl_pb2.DESCRIPTOR.message_types_by_name), 37)

    def test_google_writes_we_read(self):
        for descriptor, cls in message_classes():
            encode, decode, release = functions(descriptor)
            rng = random.Random(f"read-{descriptor.name}")
            for _ in range(self.ROUNDS):
                message = random_message(descriptor, rng, cls)
                data = message.SerializeToString()
                record = record_type(descriptor)()
                extra = [util_infalloc, None] if owns_strings(descriptor) else []
                result = decode(ctypes.byref(record), data, len(data), *extra)
                try:
                    self.assertEqual(result, 0, f"{descriptor.name}: {data.hex()}")
                    self.assertEqual(from_record(record, cls, self), message,
                                     f"{descriptor.name}: {data.hex()}")
                finally:
                    release(ctypes.byref(record), standard_free, None)

    def test_we_write_google_reads(self):
        for descriptor, cls in message_classes():
            encode, decode, release = functions(descriptor)
            rng = random.Random(f"write-{descriptor.name}")
            for _ in range(self.ROUNDS):
                message = random_message(descriptor, rng, cls)
                record, keep = record_type(descriptor)(), []
                to_record(message, record, keep)
                size = encode(ctypes.byref(record), None, 0, None, None)
                out = ctypes.create_string_buffer(size)
                self.assertEqual(encode(ctypes.byref(record), out, size, None, None), size)
                self.assertEqual(cls.FromString(out.raw), message, descriptor.name)
                self.assertEqual(out.raw, message.SerializeToString(), descriptor.name)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
