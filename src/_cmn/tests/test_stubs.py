"""The type stubs (.pyi) beside the extension modules' sources describe the built modules.

Each stub is parsed with `ast` and held against the imported module, so a name added to or
dropped from a module without its stub (or the other way round) fails here.
"""
import ast
import importlib
import inspect
import os
import pydoc
import re
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
STUBS = {
    "_orbin_api": "src/_cmn/orbin_api/_orbin_api.pyi",
    "_tvcl": "src/_cmn/tvcl/_tvcl.pyi",
    "_delf": "src/_cmn/delf/_delf.pyi",
    "_syslog": "src/_cmn/syslog/_syslog.pyi",
}
MODULES = sorted(STUBS)

# A signature that pybind11 writes at the top of a function's docstring.
GENERATED_SIGNATURE = re.compile(r"^(\w+)\((.*)\) -> .*$")


def stub_source(name):
    with open(os.path.join(ROOT, STUBS[name]), encoding="utf-8") as f:
        return f.read()


def stub(name):
    return ast.parse(stub_source(name), STUBS[name])


def module(name):
    return importlib.import_module("mervo.orbin._cmn." + name)


def definitions(body):
    """Name -> node of every class, function and variable that a stub body defines."""
    found = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    found[target.id] = node
    return found


def type_only(node):
    """A helper that exists for type checkers only: a Protocol, a TypeAlias or a TypeVar."""
    if isinstance(node, ast.ClassDef):
        return any(isinstance(b, ast.Name) and b.id == "Protocol" for b in node.bases)
    if isinstance(node, ast.AnnAssign):
        return isinstance(node.annotation, ast.Name) and node.annotation.id == "TypeAlias"
    if isinstance(node, ast.Assign):
        call = node.value
        return isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == "TypeVar"
    return False


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_classes(name):
    mod = module(name)
    return [(node, getattr(mod, cls)) for cls, node in definitions(stub(name).body).items()
            if isinstance(node, ast.ClassDef) and not type_only(node)]


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_exactly_the_public_names_of_the_module(name):
    defined = definitions(stub(name).body)
    runtime = set(dir(module(name)))
    assert public(defined) == public(runtime)
    private = {n for n, node in defined.items() if n.startswith("_") and not n.startswith("__")}
    helpers = {n for n in private if type_only(defined[n])}
    assert private - helpers <= runtime, "private names stubbed but missing from the module"
    assert not helpers & runtime, "a type-only helper hides a real name of the module"


@pytest.mark.parametrize("name", MODULES)
def test_stub_all_is_the_module_all(name):
    node = definitions(stub(name).body).get("__all__")
    expected = getattr(module(name), "__all__", None)
    assert (ast.literal_eval(node.value) if node else None) == expected


@pytest.mark.parametrize("name", MODULES)
def test_stub_classes_have_the_public_members_of_the_module_classes(name):
    for node, cls in stub_classes(name):
        assert public(definitions(node.body)) == public(vars(cls)), cls.__name__


def is_property(fn):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def stub_callables(name):
    """(label, stub def, runtime object, owner class or None) of every function and method stubbed."""
    mod = module(name)
    for fname, node in definitions(stub(name).body).items():
        if isinstance(node, ast.FunctionDef):
            yield fname, node, getattr(mod, fname), None
    for node, cls in stub_classes(name):
        for mname, member in definitions(node.body).items():
            if isinstance(member, ast.FunctionDef) and not is_property(member):
                yield f"{cls.__name__}.{mname}", member, vars(cls)[mname], cls


def stub_parameters(fn):
    """[(name, kind)] of a def and how many of its parameters have defaults."""
    a = fn.args
    params = [(p.arg, "positional-only") for p in a.posonlyargs] + [(p.arg, "either") for p in a.args]
    params += [(a.vararg.arg, "*")] if a.vararg else []
    params += [(p.arg, "keyword-only") for p in a.kwonlyargs]
    params += [(a.kwarg.arg, "**")] if a.kwarg else []
    return params, len(a.defaults) + sum(d is not None for d in a.kw_defaults)


KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: "positional-only",
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "either",
    inspect.Parameter.VAR_POSITIONAL: "*",
    inspect.Parameter.KEYWORD_ONLY: "keyword-only",
    inspect.Parameter.VAR_KEYWORD: "**",
}


def declared_parameters(obj, name):
    """What the module itself declares: a Python function's signature, a native one's text signature
    or the one pybind11 writes atop a docstring, in the form of stub_parameters; None for other
    native callables."""
    obj = getattr(obj, "__func__", obj)  # a classmethod's function
    if inspect.isfunction(obj) or getattr(obj, "__text_signature__", None):
        params = inspect.signature(obj).parameters.values()
        return [(p.name, KINDS[p.kind]) for p in params], sum(p.default is not p.empty for p in params)
    match = GENERATED_SIGNATURE.match((obj.__doc__ or "").partition("\n")[0])
    if match and match.group(1) == name:
        return stub_parameters(ast.parse(f"def {name}({match.group(2)}): pass").body[0])
    return None


def probe(label, params, target):
    """A native callable without a declared signature: a positional-only parameter must refuse its
    keyword, a keyword-only one its position, and the others must take their keywords. The probes
    pass None, which these callables refuse before doing anything or take harmlessly."""
    positional = [n for n, kind in params if kind in ("positional-only", "either")]
    either = {n: None for n, kind in params if kind == "either"}
    if either:
        try:
            target(*[None] * (len(positional) - len(either)), **either)
        except Exception as e:  # the keywords taken, the values refused
            assert not (isinstance(e, TypeError) and "keyword" in str(e)), f"{label}: {e}"
    for n, kind in params:
        if kind == "positional-only":
            with pytest.raises(TypeError, match="keyword"):
                target(**{n: None})
        if kind == "keyword-only":
            with pytest.raises(TypeError, match="positional"):
                target(*[None] * (len(positional) + 1))


@pytest.mark.parametrize("name", MODULES)
def test_stub_parameters_are_those_of_the_module(name):
    for label, node, runtime, cls in stub_callables(name):
        params, defaults = stub_parameters(node)
        if cls is not None and node.name == "__init__" and cls.__text_signature__:
            runtime, params = cls, params[1:]  # a native class's signature, which has no self
        declared = declared_parameters(runtime, node.name)
        if declared is not None:
            if runtime is not cls and cls is not None and getattr(runtime, "__text_signature__", None):
                params, declared = params[1:], (declared[0][1:], declared[1])  # self, positional-only natively
            assert (params, defaults) == declared, label
        elif cls is None:
            probe(label, params, runtime)
        else:  # a native method, probed on a client without an event manager
            probe(label, params[1:], cls if node.name == "__init__" else getattr(cls(None), node.name))


@pytest.mark.parametrize("name", MODULES)
def test_help_shows_the_parameters_of_every_function(name):
    """help() names each function's parameters: a signature the interpreter can read, and no
    "method of builtins.PyCapsule instance" (pybind11's functions are bound to a capsule)."""
    for label, _, runtime, cls in stub_callables(name):
        if cls is not None:
            name_in_class = label.rpartition(".")[2]
            runtime = cls if name_in_class == "__init__" else getattr(cls, name_in_class)
        assert str(inspect.signature(runtime)) != "(*args, **kwargs)", label
        text = pydoc.render_doc(runtime, renderer=pydoc.plaintext)
        assert "PyCapsule" not in text and "(...)" not in text.splitlines()[2], label


def test_both_copies_of_the_callback_holders_are_stubbed_alike():
    copies = [definitions(stub(name).body) for name in ("_orbin_api", "_tvcl")]
    for cls in ("_StoredCallback", "_ClientCallbackCtx"):
        assert ast.dump(copies[0][cls]) == ast.dump(copies[1][cls])


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_beside_the_built_module_is_the_source_stub(name):
    built = os.path.join(os.path.dirname(module(name).__file__), name + ".pyi")
    with open(built, encoding="utf-8") as f:
        assert f.read() == stub_source(name)


@pytest.mark.parametrize("name", MODULES)
def test_stub_imports_only_what_stock_python_has(name):
    """A stub imports only the standard library and the platform's own packages: a type checker run
    with the distribution's Python finds everything it names."""
    imported = set()
    for node in ast.walk(stub(name)):
        if isinstance(node, ast.Import):
            imported.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            imported.add(node.module)
    outside = {m for m in imported if m.split(".")[0] not in sys.stdlib_module_names | {"mervo"}}
    assert outside == set()
