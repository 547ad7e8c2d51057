"""The type stub's enumerations are the module's: a type added to the library's type lists shows
up in the module's enumerations by itself, and this fails until the stub has it too."""
import ast
import enum
import pathlib

import pytest

from mervo.orbin._cmn import _orbin_api as api

STUB = pathlib.Path(__file__).resolve().parents[1] / "_orbin_api.pyi"


def stub_enumerations():
    classes = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef) and any(getattr(b, "id", None) == "IntEnum" for b in node.bases):
            classes[node.name] = {
                stmt.targets[0].id: ast.literal_eval(stmt.value)
                for stmt in node.body
                if isinstance(stmt, ast.Assign)
            }
    return classes


def module_enumerations():
    return {
        name: {member.name: member.value for member in value}
        for name, value in vars(api).items()
        if isinstance(value, type) and issubclass(value, enum.IntEnum)
    }


@pytest.mark.parametrize("name", sorted(module_enumerations()))
def test_stub_lists_every_member_of_the_module_enumeration(name):
    assert stub_enumerations().get(name) == module_enumerations()[name]


def test_stub_has_no_enumeration_that_the_module_lacks():
    assert set(stub_enumerations()) == set(module_enumerations())
