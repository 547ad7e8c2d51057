import ctypes
import os
import shutil
import struct
import subprocess
import sys

import pytest

import mervo
from mervo.orbin._cmn import _syslog
from mervo.sim import tamo

# function, arguments, mnemonic, severity, index, text that reaches syslog, values read
CATALOGUE = [
    ("docker_daemon_unreachable", (), "DOCKER_DAEMON_UNREACHABLE", 2, 16, "Unable to connect to docker daemon.", ()),
    ("docker_daemon_started", (), "DOCKER_DAEMON_STARTED", 6, 10, "Docker daemon started.", ()),
    ("docker_daemon_stopped", (), "DOCKER_DAEMON_STOPPED", 6, 14, "Docker daemon stopped.", ()),
    ("docker_rm_failed", ("web", "in use"), "DOCKER_RM_FAILED", 3, 19,
     "Unable to remove docker container, web: in use", (b"web", b"in use")),
    ("docker_rmi_failed", ("img", "busy"), "DOCKER_RMI_FAILED", 3, 20,
     "Unable to remove docker image, img: busy", (b"img", b"busy")),
    ("conflicting_container_remove", ("old",), "CONFLICTING_CONTAINER_REMOVE", 4, 4,
     "Removing conflicting container, old", (b"old",)),
    ("app_activate_failed", ("app1", "no disk"), "APP_ACTIVATE_FAILED", 3, 0,
     "Application activate failed for application app1: no disk", (b"app1", b"no disk")),
    ("app_recovery_failed", ("app1", "gone"), "APP_RECOVERY_FAILED", 3, 3,
     "Application recovery failed for application app1: gone", (b"app1", b"gone")),
    ("app_cleanup_failed", ("app1", "stuck"), "APP_CLEANUP_FAILED", 3, 1,
     "Unable to cleanup an application, app1, running on the old active prior to switchover: stuck",
     (b"app1", b"stuck")),
    ("daemon_recovery_failed", ("ps1", "gone"), "DAEMON_RECOVERY_FAILED", 3, 8,
     "Process script recovery failed for application ps1: gone", (b"ps1", b"gone")),
    ("daemon_op_timeout", ("start", "ps1"), "DAEMON_OP_TIMEOUT", 3, 7,
     "Process script start operation timed out for application ps1", (b"start", b"ps1")),
    ("daemon_deactivate_failed", ("ps1", "busy"), "DAEMON_DEACTIVATE_FAILED", 3, 5,
     "Process script deactivation failed for application ps1: busy", (b"ps1", b"busy")),
    ("daemon_execution_aborted", ("ps1",), "DAEMON_EXECUTION_ABORTED", 3, 6,
     "Active execution aborted by Script Agent. Deactivating process-script ps1", (b"ps1",)),
    ("daemon_script_not_found", ("s.py",), "DAEMON_SCRIPT_NOT_FOUND", 3, 9,
     "Script s.py not found in scriptdb.", (b"s.py",)),
    ("rsync_failed", (1, "ctx", "raise"), "RSYNC_FAILED", 2, 29,
     "Rsync failed to standby node alarm ctx", (1, b"ctx")),
    ("relay_activate_failed", ("app1", "no pool"), "RELAY_ACTIVATE_FAILED", 3, 24,
     "Relay activate failed for application app1: no pool", (b"app1", b"no pool")),
    ("relay_recovery_failed", ("app1", "gone"), "RELAY_RECOVERY_FAILED", 3, 26,
     "Relay recovery failed for application app1: gone", (b"app1", b"gone")),
    ("relay_cleanup_failed", ("app1", "stuck"), "RELAY_CLEANUP_FAILED", 3, 25,
     "Unable to cleanup relay, app1, running on the old active prior to switchover: stuck", (b"app1", b"stuck")),
    ("install_failed", (b"a.rpm", b"standby"), "INSTALL_FAILED", 3, 21,
     "Failed to install rpm a.rpm on standby RP", (b"a.rpm", b"standby")),
    ("uninstall_failed", ("a.rpm", "active"), "UNINSTALL_FAILED", 3, 30,
     "Failed to uninstall rpm a.rpm on active RP", (b"a.rpm", b"active")),
    ("rpm_unsigned", ("a.rpm",), "RPM_UNSIGNED", 4, 28, "Installing an unsigned rpm, a.rpm", (b"a.rpm",)),
    ("rpm_sig_check_failed", ("a.rpm",), "RPM_SIG_CHECK_FAILED", 4, 27,
     "Could not verify signature for rpm a.rpm", (b"a.rpm",)),
    ("docker_daemon_start_failed", (), "DOCKER_DAEMON_START_FAILED", 2, 11, "Unable to start Docker daemon.", ()),
    ("docker_daemon_start_timeout", (), "DOCKER_DAEMON_START_TIMEOUT", 2, 12,
     "Docker daemon start operation timed out.", ()),
    ("docker_daemon_stop_failed", (), "DOCKER_DAEMON_STOP_FAILED", 2, 13, "Unable to stop Docker daemon.", ()),
    ("docker_daemon_stop_timeout", (), "DOCKER_DAEMON_STOP_TIMEOUT", 2, 15,
     "Docker daemon stop operation timed out.", ()),
    ("docker_daemon_vrf_wait_timeout", (), "DOCKER_DAEMON_VRF_WAIT_TIMEOUT", 2, 17,
     "One or more configured VRFs took too long to be up and ready. Docker daemon will be started anyway.", ()),
    ("makedirs_failed", (), "MAKEDIRS_FAILED", 2, 22, "Unable to create directories.", ()),
    ("docker_load_failed", ("90",), "DOCKER_LOAD_FAILED", 3, 18,
     "Current disk usage is more than 90%, therefore Docker Load is not supported.", (b"90",)),
    ("orbin_init_failed", (), "ORBIN_INIT_FAILED", 3, 2, "Initializing orbin failed.", ()),
    ("port_registration_failed", (8080, "refused"), "PORT_REGISTRATION_FAILED", 3, 23,
     "Port registration with travin failed for port 8080 , error refused", (8080, b"refused")),
]

LIB = ctypes.CDLL(_syslog.__file__)


def record_address(name):
    getter = getattr(LIB, f"tamo_msg_rec_orbin_{name}_getfn")
    getter.restype = ctypes.c_void_p
    getter.argtypes = []
    return getter()


def read_record(address):
    """The 72-byte record at address, its pointers followed to their texts."""
    (zero0, fmt, zero1, facility, group, mnemonic, attrs, zero2, zero3, msg_id, zero4) = struct.unpack(
        "=QQQQQQIIQII", ctypes.string_at(address, 72))
    return {
        "zeros": (zero0, zero1, zero2, zero3, zero4),
        "fmt": ctypes.string_at(fmt).decode(),
        "facility": ctypes.string_at(facility).decode(),
        "group": ctypes.string_at(group).decode(),
        "mnemonic": ctypes.string_at(mnemonic).decode(),
        "attrs": attrs,
        "id": msg_id,
    }


@pytest.fixture(autouse=True)
def sent():
    """What reached tamo_errmsg during the test."""
    tamo.clear()
    return tamo.calls


@pytest.mark.parametrize("name,args,mnemonic,severity,index,text,values", CATALOGUE, ids=[c[0] for c in CATALOGUE])
def test_each_message_reaches_tamo_with_its_compiled_record(sent, name, args, mnemonic, severity, index, text, values):
    assert getattr(_syslog, name)(*args) is None
    [call] = sent()
    assert call.record == record_address(name)
    assert (call.severity, call.text, call.values) == (severity, text, values)
    alarm = " (alarm state 1)" if name == "rsync_failed" else ""
    assert call.line == f"%ORBIN-INFRA-{severity}-{mnemonic}: {text}{alarm}"

    record = read_record(call.record)
    assert record["zeros"] == (0, 0, 0, 0, 0)
    assert (record["facility"], record["group"], record["mnemonic"]) == ("ORBIN", "INFRA", mnemonic)
    assert record["attrs"] == (severity << 16) | ((1 << 31) if name == "rsync_failed" else 0)
    assert record["id"] == 0x1F160000 | index


def test_catalogue_indexes_are_distinct_and_complete():
    assert sorted(c[4] for c in CATALOGUE) == list(range(31))


def test_module_exports_all_functions_and_names_eleven():
    for name in (c[0] for c in CATALOGUE):
        function = getattr(_syslog, name)
        assert (function.__name__, function.__module__) == (name, "mervo.orbin._cmn._syslog")
    assert _syslog.__all__ == [
        "docker_daemon_unreachable", "docker_rm_failed", "docker_rmi_failed", "app_activate_failed",
        "app_recovery_failed", "app_cleanup_failed", "daemon_deactivate_failed", "rsync_failed",
        "makedirs_failed", "docker_load_failed", "port_registration_failed",
    ]


def test_uninstall_record_says_uninstall():
    assert read_record(record_address("uninstall_failed"))["fmt"] == "Failed to uninstall rpm %s on %s RP"


def test_alarm_record_and_state():
    record = read_record(record_address("rsync_failed"))
    assert record["attrs"] & (1 << 31) and (record["attrs"] >> 16) & 0xFF == 2
    assert record["id"] == 0x1F16001D
    others = [c[0] for c in CATALOGUE if c[0] != "rsync_failed"]
    assert not any(read_record(record_address(n))["attrs"] & (1 << 31) for n in others)


@pytest.mark.parametrize("name,good", [("docker_rm_failed", ("web", "busy")), ("port_registration_failed", (80, "x"))])
@pytest.mark.parametrize("as_bytes", [bytes, bytearray])
def test_text_and_byte_strings_send_the_same(sent, name, good, as_bytes):
    getattr(_syslog, name)(*good)
    getattr(_syslog, name)(*(as_bytes(a.encode()) if isinstance(a, str) else a for a in good))
    first, second = sent()
    assert (first.record, first.text, first.values) == (second.record, second.text, second.values)


@pytest.mark.parametrize("call,error,message", [
    (lambda: _syslog.install_failed("a.rpm", b"n"), TypeError,
     "install_failed() argument 'rpm' must be bytes or bytearray, not str"),
    (lambda: _syslog.docker_rm_failed(b"x", None), TypeError,
     "docker_rm_failed() argument 'err' must be bytes or bytearray, not NoneType"),
    (lambda: _syslog.rpm_unsigned(7), TypeError, "rpm_unsigned() argument 'rpm' must be bytes or bytearray, not int"),
    (lambda: _syslog.port_registration_failed("80", "x"), TypeError,
     "port_registration_failed() argument 'port' must be int, not str"),
    (lambda: _syslog.port_registration_failed(1.5, "x"), TypeError,
     "port_registration_failed() argument 'port' must be int, not float"),
    (lambda: _syslog.port_registration_failed(70000, "x"), OverflowError, "value too large to convert to uint16_t"),
    (lambda: _syslog.port_registration_failed(-1, "x"), OverflowError, "can't convert negative value to uint16_t"),
    (lambda: _syslog.rsync_failed(1 << 32, "c", "f"), OverflowError, "value too large to convert to uint32_t"),
    (lambda: _syslog.rsync_failed(-5, "c", "f"), OverflowError, "can't convert negative value to uint32_t"),
    (lambda: _syslog.rsync_failed(1, "c", None), TypeError, None),
    (lambda: _syslog.app_activate_failed("caf\u00e9", "x"), UnicodeEncodeError, None),
    (lambda: _syslog.docker_load_failed("\u00bd"), UnicodeEncodeError, None),
])
def test_bad_arguments_raise_and_send_nothing(sent, call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message
    assert sent() == []


@pytest.mark.parametrize("call,message", [
    (lambda: _syslog.docker_rm_failed("a"), "docker_rm_failed() takes exactly 2 positional arguments (1 given)"),
    (lambda: _syslog.rpm_unsigned("a", "b"), "rpm_unsigned() takes exactly 1 positional argument (2 given)"),
    (lambda: _syslog.makedirs_failed("x"), "makedirs_failed() takes exactly 0 positional arguments (1 given)"),
    (lambda: _syslog.rsync_failed(1, "c"), "rsync_failed() takes exactly 3 positional arguments (2 given)"),
    (lambda: _syslog.install_failed(b"a"), "install_failed() takes exactly 2 positional arguments (1 given)"),
    (lambda: _syslog.install_failed(node=b"n"), "install_failed() takes exactly 2 positional arguments (0 given)"),
])
def test_wrong_argument_count_message(sent, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert sent() == []


@pytest.mark.parametrize("call,message", [
    (lambda: _syslog.docker_rm_failed(name="a", err="b"), "docker_rm_failed() takes no keyword arguments"),
    (lambda: _syslog.port_registration_failed(80, err="b"), "port_registration_failed() takes no keyword arguments"),
    (lambda: _syslog.install_failed(b"a", rpm=b"b"), "install_failed() got multiple values for argument 'rpm'"),
    (lambda: _syslog.install_failed(b"a", host=b"b"), "install_failed() got an unexpected keyword argument 'host'"),
    (lambda: _syslog.orbin_init_failed(now=True), "orbin_init_failed() got an unexpected keyword argument 'now'"),
])
def test_keywords_refused(sent, call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert sent() == []


def test_install_failed_accepts_keywords(sent):
    _syslog.install_failed(node=b"standby", rpm=b"a.rpm")
    [call] = sent()
    assert call.values == (b"a.rpm", b"standby")
    assert call.record == record_address("install_failed")


def test_str_to_bytes_wraps_any_callable():
    seen = []

    def target(*args):
        seen.append(args)
        return "result"

    wrapped = _syslog._str_to_bytes(target)
    assert wrapped.__name__ == "target"
    marker = object()
    assert wrapped("abc", b"raw", 5, None, marker) == "result"
    assert seen == [(b"abc", b"raw", 5, None, marker)]
    with pytest.raises(TypeError, match=r"^target\(\) takes no keyword arguments$"):
        wrapped("abc", key="v")
    with pytest.raises(UnicodeEncodeError):
        wrapped("\u20ac")
    assert len(seen) == 1


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="needs root and unshare")
def test_message_is_written_to_syslog():
    # In a private mount namespace of its own, the child puts a datagram socket at /dev/log and
    # reads what syslog(3) sends there.
    python_dir = os.path.dirname(os.path.dirname(os.path.abspath(mervo.__file__)))
    script = f"""
import socket, subprocess, sys
sys.path.insert(0, {python_dir!r})
from mervo.orbin._cmn import _syslog
subprocess.run(["mount", "-t", "tmpfs", "orbin-test", "/dev"], check=True)
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
log.settimeout(5)
_syslog.docker_rm_failed("web", "in use")
print(log.recv(4096).decode())
"""
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    line = done.stdout.strip()
    assert line.startswith("<11>")  # user facility, error
    assert line.endswith(": %ORBIN-INFRA-3-DOCKER_RM_FAILED: Unable to remove docker container, web: in use")
