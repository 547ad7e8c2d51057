"""The application manager's system messages: one function per message, raised through the
platform's system-message service.

Each function sends its message and returns None. Functions whose text arguments are typed
`_Text` are wrapped by `_str_to_bytes`: they take positional arguments only and encode text
strings as ASCII first (a non-ASCII text raises UnicodeEncodeError and sends nothing).
"""
from typing import Callable, TypeAlias, TypeVar


__all__ = [
    "docker_daemon_unreachable",
    "docker_rm_failed",
    "docker_rmi_failed",
    "app_activate_failed",
    "app_recovery_failed",
    "app_cleanup_failed",
    "daemon_deactivate_failed",
    "rsync_failed",
    "makedirs_failed",
    "docker_load_failed",
    "port_registration_failed",
]

_Bytes: TypeAlias = bytes | bytearray
_Text: TypeAlias = str | bytes | bytearray
_R = TypeVar("_R")

def _str_to_bytes(func: Callable[..., _R]) -> Callable[..., _R]:
    """Decorator: positional arguments only, text strings encoded as ASCII, then calls func."""

def docker_daemon_unreachable() -> None:
    """DOCKER_DAEMON_UNREACHABLE (critical): "Unable to connect to docker daemon."."""

def docker_daemon_started() -> None:
    """DOCKER_DAEMON_STARTED (informational): "Docker daemon started."."""

def docker_daemon_stopped() -> None:
    """DOCKER_DAEMON_STOPPED (informational): "Docker daemon stopped."."""

def docker_rm_failed(name: _Text, err: _Text, /) -> None:
    """DOCKER_RM_FAILED (error): "Unable to remove docker container, %s: %s"."""

def docker_rmi_failed(name: _Text, err: _Text, /) -> None:
    """DOCKER_RMI_FAILED (error): "Unable to remove docker image, %s: %s"."""

def conflicting_container_remove(name: _Text, /) -> None:
    """CONFLICTING_CONTAINER_REMOVE (warning): "Removing conflicting container, %s"."""

def app_activate_failed(name: _Text, err: _Text, /) -> None:
    """APP_ACTIVATE_FAILED (error): "Application activate failed for application %s: %s"."""

def app_recovery_failed(name: _Text, err: _Text, /) -> None:
    """APP_RECOVERY_FAILED (error): "Application recovery failed for application %s: %s"."""

def app_cleanup_failed(name: _Text, err: _Text, /) -> None:
    """APP_CLEANUP_FAILED (error): an application left on the old active could not be cleaned up."""

def daemon_recovery_failed(name: _Text, err: _Text, /) -> None:
    """DAEMON_RECOVERY_FAILED (error): "Process script recovery failed for application %s: %s"."""

def daemon_op_timeout(operation: _Text, name: _Text, /) -> None:
    """DAEMON_OP_TIMEOUT (error): "Process script %s operation timed out for application %s"."""

def daemon_deactivate_failed(name: _Text, err: _Text, /) -> None:
    """DAEMON_DEACTIVATE_FAILED (error): "Process script deactivation failed for application %s: %s"."""

def daemon_execution_aborted(name: _Text, /) -> None:
    """DAEMON_EXECUTION_ABORTED (error): the script agent aborted a process script's execution."""

def daemon_script_not_found(name: _Text, /) -> None:
    """DAEMON_SCRIPT_NOT_FOUND (error): "Script %s not found in scriptdb."."""

def rsync_failed(state: int, msg_context: _Text, flag: _Text, /) -> None:
    """RSYNC_FAILED (critical, alarm): "Rsync failed to standby node alarm %s"; state is uint32."""

def relay_activate_failed(name: _Text, err: _Text, /) -> None:
    """RELAY_ACTIVATE_FAILED (error): "Relay activate failed for application %s: %s"."""

def relay_recovery_failed(name: _Text, err: _Text, /) -> None:
    """RELAY_RECOVERY_FAILED (error): "Relay recovery failed for application %s: %s"."""

def relay_cleanup_failed(name: _Text, err: _Text, /) -> None:
    """RELAY_CLEANUP_FAILED (error): a relay left on the old active could not be cleaned up."""

def install_failed(rpm: _Bytes, node: _Bytes) -> None:
    """INSTALL_FAILED (error): "Failed to install rpm %s on %s RP"; bytes only, keywords allowed."""

def uninstall_failed(package: _Text, node: _Text, /) -> None:
    """UNINSTALL_FAILED (error): "Failed to uninstall rpm %s on %s RP"."""

def rpm_unsigned(rpm: _Text, /) -> None:
    """RPM_UNSIGNED (warning): "Installing an unsigned rpm, %s"."""

def rpm_sig_check_failed(rpm: _Text, /) -> None:
    """RPM_SIG_CHECK_FAILED (warning): "Could not verify signature for rpm %s"."""

def docker_daemon_start_failed() -> None:
    """DOCKER_DAEMON_START_FAILED (critical): "Unable to start Docker daemon."."""

def docker_daemon_start_timeout() -> None:
    """DOCKER_DAEMON_START_TIMEOUT (critical): "Docker daemon start operation timed out."."""

def docker_daemon_stop_failed() -> None:
    """DOCKER_DAEMON_STOP_FAILED (critical): "Unable to stop Docker daemon."."""

def docker_daemon_stop_timeout() -> None:
    """DOCKER_DAEMON_STOP_TIMEOUT (critical): "Docker daemon stop operation timed out."."""

def docker_daemon_vrf_wait_timeout() -> None:
    """DOCKER_DAEMON_VRF_WAIT_TIMEOUT (critical): configured VRFs were late; Docker starts anyway."""

def makedirs_failed() -> None:
    """MAKEDIRS_FAILED (critical): "Unable to create directories."."""

def docker_load_failed(disk_limit: _Text, /) -> None:
    """DOCKER_LOAD_FAILED (error): disk usage above disk_limit percent, Docker Load not supported."""

def orbin_init_failed() -> None:
    """ORBIN_INIT_FAILED (error): "Initializing orbin failed."."""

def port_registration_failed(port: int, err: _Text, /) -> None:
    """PORT_REGISTRATION_FAILED (error): registering port (uint16) with travin failed with err."""
