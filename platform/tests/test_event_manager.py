import os
import threading
import time

import pytest

from mervo.event_manager import EventManager, SigEvent


def test_native_handle_is_a_stable_nonzero_address(evm):
    assert isinstance(evm._native_handle, int) and evm._native_handle != 0
    assert evm._native_handle == evm._native_handle
    assert EventManager()._native_handle != evm._native_handle


def test_reader_runs_on_readiness_and_stops_when_removed(evm):
    r, w = os.pipe()
    got = []
    evm.add_reader(r, lambda: got.append(os.read(r, 10)))
    assert evm.dispatch(0) == 0
    os.write(w, b"hi")
    assert evm.run_until(lambda: got, 2.0)
    assert got == [b"hi"]
    evm.remove_reader(r)
    os.write(w, b"again")
    evm.dispatch(0.02)
    assert got == [b"hi"]
    os.close(r)
    os.close(w)


def test_timers_one_shot_repeating_and_cancelled(evm):
    fired = []
    evm.call_later(0.03, lambda: fired.append("once"))
    tick = evm.call_later(0.005, lambda: fired.append("tick"), interval=0.005)
    gone = evm.call_later(0.01, lambda: fired.append("cancelled"))
    assert evm.cancel(gone)
    assert not evm.cancel(gone)
    assert evm.run_until(lambda: "once" in fired, 2.0)
    assert fired.count("tick") >= 2 and fired[0] == "tick"
    assert "cancelled" not in fired
    evm.cancel(tick)
    count = len(fired)
    evm.dispatch(0.03)
    assert len(fired) == count


def test_call_posted_from_a_callback_runs_on_a_later_dispatch(evm):
    order = []

    def outer():
        order.append("outer")
        evm.post(lambda: order.append("inner"))

    evm.post(outer)
    evm.dispatch(0)
    assert order == ["outer"]
    evm.dispatch(0)
    assert order == ["outer", "inner"]


def test_exception_from_a_callback_surfaces_from_dispatch_and_the_rest_still_runs(evm):
    ran = []

    def bad():
        raise KeyError("from callback")

    evm.post(bad)
    evm.post(lambda: ran.append(1))
    with pytest.raises(KeyError, match="from callback"):
        evm.dispatch(0)
    assert ran == []
    evm.dispatch(0)
    assert ran == [1]


def test_other_python_threads_run_while_dispatch_waits(evm):
    progress = []
    done = threading.Event()

    def worker():
        for i in range(5):
            progress.append(i)
            time.sleep(0.001)
        evm.post(done.set)  # the one method any thread may call; wakes the wait

    t = threading.Thread(target=worker)
    t.start()
    evm.dispatch(5.0)  # returns once the posted call ran
    t.join(2.0)
    assert done.is_set()
    assert progress == [0, 1, 2, 3, 4]


def test_calls_from_another_thread_than_post_are_refused(evm):
    errors = []

    def worker():
        try:
            evm.call_later(0, lambda: None)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=worker)
    t.start()
    t.join(2.0)
    assert errors and "post()" in errors[0]


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_bad_timeouts_are_refused(evm, timeout):
    with pytest.raises(ValueError):
        evm.dispatch(timeout)


def test_run_until_gives_up_after_its_timeout(evm):
    start = time.monotonic()
    assert evm.run_until(lambda: False, 0.05) is False
    assert time.monotonic() - start < 2.0


def test_sig_event_delivers_the_signal_through_dispatch(evm):
    import signal

    got = []
    sig = SigEvent(evm, signal.SIGUSR1, got.append)
    try:
        os.kill(os.getpid(), signal.SIGUSR1)
        assert evm.run_until(lambda: got, 2.0)
        assert got == [signal.SIGUSR1]
    finally:
        sig.close()


def test_callbacks_may_remove_their_own_watch_or_timer(evm):
    # The event manager holds the only reference to each callback, so removing the watch or
    # cancelling the timer from inside drops the callback while it runs.
    r, w = os.pipe()
    fired = []
    timer = []

    def reader():
        def on_read():
            os.read(r, 10)
            evm.remove_reader(r)
            fired.append("reader")
        return on_read

    def ticker():
        def on_tick():
            evm.cancel(timer[0])
            fired.append("timer")
        return on_tick

    evm.add_reader(r, reader())
    timer.append(evm.call_later(0, ticker(), interval=0.001))
    os.write(w, b"x")
    assert evm.run_until(lambda: len(fired) == 2, 2.0)
    evm.dispatch(0.01)
    assert sorted(fired) == ["reader", "timer"]
    os.close(r)
    os.close(w)
