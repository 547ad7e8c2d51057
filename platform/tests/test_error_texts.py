"""Every error code of the client library and of the stand-in's IPC library and service
directory has one text, "NAME, meaning", from orbin_strerror; TalvoError carries it."""
import ctypes
import os
import re
import subprocess
import sys

import pytest

import mervo.kerrno as kerrno

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(ROOT, "build"))
HEADERS = ["client_api/include/orbin_errors.h", "platform/ipc/include/zarq.h", "platform/ipc/include/ipc.h"]
DEFINE = re.compile(r"^#define\s+(\w+_ERR_\w+)\s+\(?(-?(?:0x)?[0-9A-Fa-f]+)u?\)?", re.M)


def header_codes():
    codes = []
    for header in HEADERS:
        with open(os.path.join(ROOT, header)) as f:
            codes += [(name, int(value, 0) & 0xFFFFFFFF) for name, value in DEFINE.findall(f.read())]
    return codes


CODES = header_codes()


@pytest.fixture(scope="module")
def strerror():
    lib = ctypes.CDLL(os.path.join(BUILD_DIR, "lib", "liborbin_api.so"))
    lib.orbin_strerror.restype = ctypes.c_char_p
    lib.orbin_strerror.argtypes = [ctypes.c_uint32]
    return lambda code: lib.orbin_strerror(code).decode()


def test_the_headers_hold_the_codes():
    names = {name for name, _ in CODES}
    assert {"ORBIN_ERR_SERVICE_NOT_FOUND", "WEXL_ERR_NO_MEMORY", "ZARQ_ERR_UNSAFE_DIR", "IPC_ERR_CLOSED"} <= names
    assert len({code for _, code in CODES}) == len(CODES), "two names share a code"


@pytest.mark.parametrize("name, code", CODES, ids=[name for name, _ in CODES])
def test_every_code_has_its_name_and_a_meaning(strerror, name, code):
    text = strerror(code)
    assert text.startswith(name + ", ") and len(text) > len(name) + 10 and "\n" not in text
    assert str(kerrno.TalvoError(code, "Client connect failed")) == \
        f"Client connect failed (platform error 0x{code:08x}: {text})"


@pytest.mark.parametrize("code, text", [(0, "success"), (5, "unknown code"), (0xFFFFFFF0, "unknown code")])
def test_success_and_unknown_codes(strerror, code, text):
    assert strerror(code) == text
    if code:
        assert str(kerrno.TalvoError(code)) == f"platform error 0x{code:08x}"


def test_init_without_parameters_is_an_error_not_a_crash(strerror):
    """In a process of its own: before the mend, the call crashed."""
    script = ("import ctypes, sys; lib = ctypes.CDLL(sys.argv[1]); lib.orbin_init_async.restype = ctypes.c_uint32; "
              "print(hex(lib.orbin_init_async(None)))")
    lib = os.path.join(BUILD_DIR, "lib", "liborbin_api.so")
    done = subprocess.run([sys.executable, "-c", script, lib], capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stdout.strip()) == (0, hex(0x4F7A9800))
    assert strerror(0x4F7A9800).startswith("ORBIN_ERR_INVALID_ARG, ")
