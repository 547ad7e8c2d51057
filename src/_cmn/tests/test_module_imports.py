"""What the extension modules require of the platform's packages at import: each name is looked
up then, so a package without it fails the module's import."""
import json
import os
import subprocess
import sys

import pytest

REQUIRED = [
    ("_orbin_api", "mervo.event_manager", "SigEvent"),
    ("_orbin_api", "mervo.wirelet", "Channel"),
    ("_orbin_api", "mervo.wirelet", "Connection"),
    ("_tvcl", "mervo.event_manager", "SigEvent"),
    ("_tvcl", "mervo.wirelet", "Channel"),
    ("_tvcl", "mervo.wirelet", "Connection"),
    ("_delf", "mervo.event_manager", "SigEvent"),
    ("_delf", "mervo.wirelet", "Channel"),
    ("_delf", "mervo.wirelet", "Connection"),
    ("_delf", "mervo.tabul", "ClientHandle"),
    ("_delf", "mervo.tabul", "MDB"),
    ("_delf", "mervo.tabul", "NotificationRegistration"),
]

SCRIPT = """
import importlib, json, sys
module, package, name = sys.argv[1:]
delattr(importlib.import_module(package), name)
try:
    importlib.import_module("mervo.orbin._cmn." + module)
    print(json.dumps("imported"))
except ImportError as error:
    cause = error.__cause__ or error
    print(json.dumps([type(cause).__name__, str(cause)]))
"""


def import_without(module, package, name):
    """Imports the module in a fresh interpreter from which package.name has been removed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", SCRIPT, module, package, name], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("module,package,name", REQUIRED)
def test_a_required_name_missing_fails_the_import(module, package, name):
    kind, text = import_without(module, package, name)
    assert kind == "AttributeError" and name in text


def test_the_modules_import_with_every_required_name():
    assert import_without("_delf", "mervo.tabul", "vrf_name_to_id") == "imported"  # a name _delf does not need
