"""The callback holders _StoredCallback and _ClientCallbackCtx, through each module's own copy."""
import importlib
import inspect
import traceback
import weakref

import pytest

MODULES = ["mervo.orbin._cmn._tvcl", "mervo.orbin._cmn._orbin_api"]


@pytest.fixture(params=MODULES)
def mod(request):
    return importlib.import_module(request.param)


class Client:
    def __init__(self):
        self.calls = []

    def method(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "method"


class FalsyCallable:
    called = False

    def __bool__(self):
        return False

    def __call__(self, *args, **kwargs):
        FalsyCallable.called = True


def test_holder_of_none_is_a_no_op(mod):
    holder = mod._StoredCallback(None)
    assert (holder._weak_cb, holder._strong_cb) == (None, None)
    assert holder(1, k=2) is None
    assert inspect.isfunction(holder.cb) and holder.cb("anything", at="all") is None


def test_falsy_callable_is_treated_like_none(mod):
    holder = mod._StoredCallback(FalsyCallable())
    assert (holder._weak_cb, holder._strong_cb) == (None, None)
    assert holder() is None and not FalsyCallable.called


def test_bound_method_is_held_weakly(mod):
    client = Client()
    holder = mod._StoredCallback(client.method)
    assert holder._strong_cb is None
    assert holder(1) == "method" and client.calls == [((1,), {})]
    calls = client.calls
    del client
    assert holder(2) is None and calls == [((1,), {})]


def test_plain_function_stays_until_cleanup(mod):
    def fn(*args, **kwargs):
        return ("fn", args, kwargs)

    holder = mod._StoredCallback(fn)
    assert holder._strong_cb is fn
    del fn
    assert holder(1, 2, key=3) == ("fn", (1, 2), {"key": 3})
    holder.cleanup()
    assert (holder._weak_cb, holder._strong_cb) == (None, None)
    assert holder(1) is None


def test_exceptions_of_the_callable_propagate(mod):
    def fails():
        raise KeyError("boom")

    with pytest.raises(KeyError):
        mod._StoredCallback(fails)()


@pytest.mark.parametrize("cb", [42, "text"])
def test_holder_of_something_not_weakly_referable_raises(mod, cb):
    with pytest.raises(TypeError):
        mod._StoredCallback(cb)


def test_context_follows_its_client(mod):
    Ctx = mod._ClientCallbackCtx
    client = Client()
    ctx = Ctx(client)
    assert ctx.obj is client and ctx._strong_ref is None
    Ctx.cleanup(client)
    assert ctx.obj is None and ctx._ref is None
    assert ctx in Ctx._instances


def test_context_of_a_collected_client_reports_none(mod):
    client = Client()
    ctx = mod._ClientCallbackCtx(client)
    del client
    assert ctx.obj is None


@pytest.mark.parametrize("release", ["remove_strong_ref", "cleanup"])
def test_strong_context_keeps_its_client_until_released(mod, release):
    Ctx = mod._ClientCallbackCtx
    client = Client()
    ctx = Ctx(client, strong=True)
    probe = weakref.ref(client)
    del client
    assert probe() is not None and ctx.obj is probe()
    getattr(Ctx, release)(probe())
    assert probe() is None and ctx.obj is None


def test_cleanup_of_an_unknown_object_changes_nothing(mod):
    Ctx = mod._ClientCallbackCtx
    client = Client()
    ctx = Ctx(client, strong=True)
    before = set(Ctx._instances)
    Ctx.cleanup(Client())
    Ctx.remove_strong_ref(Client())
    assert ctx.obj is client and ctx._strong_ref is client and Ctx._instances == before


def test_context_of_something_not_weakly_referable_raises(mod):
    with pytest.raises(TypeError):
        mod._ClientCallbackCtx(42)


def test_each_module_has_its_own_classes_and_registry():
    mods = [importlib.import_module(name) for name in MODULES]
    first, second = (m._ClientCallbackCtx for m in mods)
    assert first is not second and first._instances is not second._instances
    assert mods[0]._StoredCallback is not mods[1]._StoredCallback
    ctx = first(Client())
    assert ctx in first._instances and ctx not in second._instances


def test_module_holds_only_the_holders_interface(mod):
    assert mod._StoredCallback.__module__ == mod.__name__
    assert mod._ClientCallbackCtx.__module__ == mod.__name__
    assert not {"_inspect", "_weakref", "inspect", "weakref"} & set(vars(mod))


def test_traceback_through_a_holder_shows_its_source_line(mod):
    def fails():
        raise KeyError("boom")

    with pytest.raises(KeyError) as info:
        mod._StoredCallback(fails)()
    frames = traceback.extract_tb(info.value.__traceback__)
    holder_frames = [f for f in frames if f.filename.endswith("callback_holders.py")]
    assert holder_frames, frames
    assert "return self.cb(*args, **kwargs)" in [f.line for f in holder_frames]
