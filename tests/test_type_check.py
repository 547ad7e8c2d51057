"""The README's and the examples' Python passes the type checker (mypy, from Debian's python3-mypy)
over the build tree, with the stubs of the product modules and of the platform stand-in; and
the checker sees through those stubs: a wrong argument to a stand-in or product call is an
error, and a platform error's code is an int."""
import glob
import os
import re
import subprocess

import pytest

from test_readme import BUILD_DIR, ROOT, readme_blocks

EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))

# Code that the checker must refuse, with the error code it must give.
REFUSED = {
    "client_without_event_manager": ("arg-type", """
from mervo.orbin._cmn._orbin_api import OrbinClient
OrbinClient("not an evm")
"""),
    "platform_error_code_is_an_int": ("assignment", """
from mervo.kerrno import TalvoError
text: str = TalvoError(0x55).code
"""),
    "dispatch_timeout_is_seconds": ("arg-type", """
from mervo.event_manager import EventManager
EventManager().dispatch("soon")
"""),
    "claim_takes_sockets": ("arg-type", """
import mervo.sim.travin
mervo.sim.travin.claim(8080)
"""),
    "delf_bind_takes_numbers": ("arg-type", """
from mervo.orbin._cmn import _delf
_delf.delf_pa_client_bind(6, 2, "8080", 0, 0x60000000, 103)
"""),
    "vrf_name_is_bytes": ("arg-type", """
from mervo.tabul import vrf_name_to_id
vrf_name_to_id("default")
"""),
}

ERROR_LINE = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$", re.M)


def mypy(tmp_path, files):
    """Runs the checker over `files` (name -> source); returns {name: [error codes]}, the report and
    the checker's exit status (0: no error, 1: errors reported, 2: it could not check)."""
    paths = []
    for name, source in files.items():
        path = tmp_path / f"{name}.py"
        path.write_text(source)
        paths.append(str(path))
    env = dict(os.environ, MYPYPATH=os.path.join(BUILD_DIR, "python"))
    run = subprocess.run(["/usr/bin/python3", "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                          "--no-error-summary", "--show-error-codes", *paths], env=env, capture_output=True,
                         text=True, timeout=300)
    errors = {name: [] for name in files}
    for m in ERROR_LINE.finditer(run.stdout):
        name = os.path.splitext(os.path.basename(m["file"]))[0]
        errors.setdefault(name, []).append(m["code"])
    return errors, run.stdout + run.stderr, run.returncode


def test_readme_and_examples_check_clean(tmp_path):
    files = {f"readme_{i}": b.text for i, b in enumerate(readme_blocks()) if b.lang == "python"}
    files.update({os.path.splitext(os.path.basename(p))[0]: open(p).read() for p in EXAMPLES})
    assert len(files) > len(EXAMPLES)
    errors, report, status = mypy(tmp_path, files)
    assert status == 0 and not any(errors.values()), report


def test_the_checker_refuses_wrong_calls_through_the_stubs(tmp_path):
    errors, report, status = mypy(tmp_path, {name: source for name, (_, source) in REFUSED.items()})
    assert status == 1, report  # errors reported, and nothing that stopped the check
    assert {name: errors[name] for name in REFUSED} == {name: [code] for name, (code, _) in REFUSED.items()}, report


def test_stand_in_stubs_name_what_the_native_modules_have(tmp_path):
    """mypy's stubtest holds each stand-in stub against its imported module: a name added to or
    dropped from either side fails here."""
    allowlist = tmp_path / "allowlist"
    allowlist.write_text("mervo._evm.EventManager  # a pybind11 class: its metaclass is pybind11's own\n")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(os.path.join(BUILD_DIR, "python")))
    env.pop("MYPYPATH", None)
    run = subprocess.run(["/usr/bin/python3", "-m", "mypy.stubtest", "--allowlist", str(allowlist),
                          "mervo._evm", "mervo.kerrno._kerrno",
                          *(f"mervo.sim.{name}" for name in ("ipc", "pa", "tamo", "travin"))],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
