# Callback holders, compiled into each extension module that hands Python objects to a native
# client library. Each module runs this code in its own namespace, so each has its own classes
# and its own registry of contexts.
import inspect as _inspect
import weakref as _weakref


class _StoredCallback:
    """Holds one user callback without keeping a bound method's owner alive."""

    def __init__(self, cb):
        if _inspect.ismethod(cb):
            self._weak_cb = _weakref.WeakMethod(cb)
            self._strong_cb = None
        elif cb:
            self._weak_cb = _weakref.ref(cb)
            self._strong_cb = cb
        else:
            self._weak_cb = None
            self._strong_cb = None

    @property
    def cb(self):
        """The live callable, or a no-op once nothing live is left."""
        if self._weak_cb and self._weak_cb():
            return self._weak_cb()
        return lambda *args, **kwargs: None

    def __call__(self, *args, **kwargs):
        return self.cb(*args, **kwargs)

    def cleanup(self):
        """Drops the callback: the holder calls nothing from now on."""
        self._strong_cb = None
        self._weak_cb = None

    def __del__(self):
        self.cleanup()


class _ClientCallbackCtx:
    """The object whose address a native library gets as the user argument of its callbacks.

    It refers weakly to the client and is never freed, so a late callback always finds a valid
    context and learns from `obj` whether the client is still there.
    """

    _ref = None
    _strong_ref = None
    _instances = set()

    def __init__(self, obj, strong=False):
        self._ref = _weakref.ref(obj)
        if strong:
            self._strong_ref = obj
        self.__class__._instances.add(self)

    @property
    def obj(self):
        """The client, or None once it is gone or the context was cleaned up."""
        if not self._ref:
            return None
        return self._ref()

    @classmethod
    def remove_strong_ref(cls, obj):
        """Stops every context from keeping `obj` alive."""
        for ctx in cls._instances:
            if ctx._strong_ref is obj:
                ctx._strong_ref = None

    @classmethod
    def cleanup(cls, obj):
        """Detaches every context of `obj`; the contexts themselves stay registered."""
        for ctx in cls._instances:
            if ctx.obj is obj:
                ctx._ref = None
                ctx._strong_ref = None
