"""OrbinClient's lifecycle against the reference server: init, connect and disconnect with their
notifications and log lines, library errors, and clients that are gone or have no callbacks."""
import gc
import logging
import pathlib
import traceback
import weakref

import pytest

from mervo.kerrno import TalvoError
from mervo.orbin._cmn import requests as rq
from mervo.orbin._cmn._orbin_api import OrbinClient
from mervo.sim import ipc
from orbin_link import Recorder, run_python

CODE = 0x0BAD0001


def test_init_and_connect_notify_success_and_log_each_notification(link):
    assert link.seen.init_status == [{"exception": None}]
    assert link.seen.connected == [{"exception": None}]
    assert link.seen.log == ["Orbin Notif: <NotifType.INIT_STATUS: 0>", "Orbin Notif: <NotifType.CONNECT: 1>"]


def test_disconnect_notifies_reason_zero_and_connect_works_again(link):
    assert link.disconnect() == {"reason": 0}
    assert link.seen.log[-1] == "Orbin Notif: <NotifType.DISCONNECT: 2>"
    assert link.connect() == {"exception": None}


@pytest.mark.parametrize("reason", [ipc.PEER_CLOSED, 0])
def test_a_connection_closed_by_the_other_side_passes_the_raw_reason(link, reason):
    (handle,) = ipc.connections()
    count = len(link.seen.disconnected)
    ipc.drop_connection(handle, reason)
    link.wait(lambda: len(link.seen.disconnected) > count)
    assert link.seen.disconnected[-1] == {"reason": reason}
    assert link.connect() == {"exception": None}


@pytest.mark.parametrize(
    "call, method, text",
    [
        ("init", "init", "Client init failed"),
        ("connect", "connect", "Client connect failed"),
        ("disconnect", "disconnect", "Client disconnect failed"),
        ("send", "send_request", "Client send failed"),
    ],
)
def test_a_refused_library_call_raises_talvo_error_with_its_text(link, call, method, text):
    ipc.fail_next(call, CODE)
    args = (rq.AppStartRequest(request_id=1, app_id="app"),) if method == "send_request" else ()
    with pytest.raises(TalvoError) as raised:
        getattr(link.client, method)(*args)
    assert raised.value.args == (CODE, text)
    assert ipc.connections()  # still connected


def test_error_statuses_reach_the_callbacks_as_talvo_error_of_the_code(link):
    ipc.fail_next("zarq_init_status", CODE)
    failed_init = link.init()["exception"]
    assert type(failed_init) is TalvoError and failed_init.code == CODE and failed_init.message is None
    assert link.init() == {"exception": None}

    link.disconnect()
    ipc.fail_next("connect_status", CODE)
    failed_connect = link.connect()["exception"]
    assert type(failed_connect) is TalvoError and failed_connect.code == CODE
    assert link.connect() == {"exception": None}


def test_connect_before_init_raises_what_the_library_reports():
    out = run_python(
        "from mervo.event_manager import EventManager\n"
        "from mervo.kerrno import TalvoError\n"
        "from mervo.orbin._cmn._orbin_api import OrbinClient\n"
        "try:\n"
        "    OrbinClient(EventManager()).connect()\n"
        "except TalvoError as e:\n"
        "    print(e.code != 0, e.message)\n"
    )
    assert out == "True Client connect failed\n"


def test_re_initialising_replaces_instead_of_accumulating(platform_root):
    """One callback context per live client however often it re-initialises; a client initialised
    on an event manager of its own lets it go, with its descriptors, when it is gone (the library
    keeps the event manager of its last init() only). Counted in the registry and /proc/self/fd."""
    out = run_python(
        "import gc, os\n"
        "from mervo.event_manager import EventManager\n"
        "from mervo.orbin._cmn import _orbin_api as api\n"
        "contexts = api._ClientCallbackCtx._instances\n"
        "fds = lambda: len(os.listdir('/proc/self/fd'))\n"
        "evm = EventManager()\n"
        "client = api.OrbinClient(evm)\n"
        "for _ in range(200):\n"
        "    client.init()\n"
        "    evm.dispatch(0)\n"
        "print(len(contexts))\n"
        "del client, evm\n"
        "gc.collect()\n"
        "before = fds()\n"
        "for _ in range(200):\n"
        "    evm = EventManager()\n"
        "    client = api.OrbinClient(evm)\n"
        "    client.init()\n"
        "    evm.dispatch(0)\n"
        "    del client, evm\n"
        "gc.collect()\n"
        "print(len(contexts), fds() - before)\n"
    )
    # one event manager is the library's (its last init()), the one before it went with its client
    assert out == "1\n0 0\n"


def _another_client(link, **callbacks):
    """Another client of the library, once the link's client is gone: init() hands the library
    its context."""
    link.drop_client()
    inits = []
    client = OrbinClient(link.evm, init_status_cb=lambda **kw: inits.append(kw), **callbacks)
    client.init()
    link.wait(lambda: inits)
    return client


@pytest.fixture
def library_back_to_link(link):
    """Gives the library a client of the link again after a test that initialised another."""
    link.drop_client()
    yield
    link.renew_client()
    assert link.init() == {"exception": None}
    if not ipc.connections():
        assert link.connect() == {"exception": None}


@pytest.mark.usefixtures("library_back_to_link")
def test_a_deleted_client_receives_nothing(link):
    other = Recorder()
    client = _another_client(link, resp_cb=other.on_response, disconnected_cb=other.on_disconnected)
    received = link.messages_received()
    client.send_request(rq.AppStartRequest(request_id=2, app_id="app"))
    del client
    gc.collect()
    link.wait_for_messages(received + 1)  # the response was handed over, and went nowhere
    assert other.responses == [] and link.seen.responses == []


@pytest.mark.usefixtures("library_back_to_link")
def test_a_callback_bound_to_a_deleted_object_is_skipped(link):
    called = []

    class Owner:
        def on_response(self, **kwargs):
            called.append(kwargs)

    owner, logged = Owner(), Recorder()
    client = _another_client(link, resp_cb=owner.on_response, logger=logged)
    owner_gone = weakref.ref(owner)
    client.send_request(rq.AppStopRequest(request_id=3, app_id="app"))
    del owner
    gc.collect()
    assert owner_gone() is None  # the client's holder did not keep the method's owner alive
    link.wait(lambda: len(logged.log) == 2)  # the response reached this client...
    assert logged.log[-1] == "Orbin Response: <ResponseType.APP_STOP_RESP: 8>"
    assert called == [] and link.seen.responses == []  # ...and its callback was skipped


@pytest.mark.usefixtures("library_back_to_link")
def test_a_client_without_callbacks_takes_everything_quietly_through_the_dummy_logger(link):
    lines = []
    dummy = logging.getLogger("dummy")
    dummy.setLevel(logging.INFO)
    dummy.addFilter(lambda record: lines.append(record.getMessage()))
    try:
        client = OrbinClient(link.evm)
        client.init()
        link.wait(lambda: lines)
        client.send_request(rq.AppKillRequest(request_id=4, app_id="app"))
        link.wait(lambda: len(lines) == 2)
        client.disconnect()
        link.wait(lambda: len(lines) == 3)
    finally:
        dummy.filters.clear()
        dummy.setLevel(logging.NOTSET)
    assert lines == ["Orbin Notif: <NotifType.INIT_STATUS: 0>", "Orbin Response: <ResponseType.APP_KILL_RESP: 9>",
                     "Orbin Notif: <NotifType.DISCONNECT: 2>"]


@pytest.mark.usefixtures("library_back_to_link")
def test_an_exception_of_a_user_callback_surfaces_from_dispatch_with_its_entry_point(link):
    def fail(**kwargs):
        raise RuntimeError(sorted(kwargs))

    client = OrbinClient(link.evm, init_status_cb=fail, resp_cb=fail)
    client.init()
    raised = link.raised_by_dispatch(RuntimeError)
    assert raised.value.args == (["exception"],) and _entry_point_frame("notif_cb") in _frames(raised.value)
    client.send_request(rq.AppStartRequest(request_id=5, app_id="app"))
    raised = link.raised_by_dispatch(RuntimeError)
    assert raised.value.args == (["response"],) and _entry_point_frame("resp_cb") in _frames(raised.value)


def _frames(exc):
    return [(frame.filename, frame.name, frame.lineno) for frame in traceback.extract_tb(exc.__traceback__)]


def _entry_point_frame(name):
    """The traceback entry of an entry point: its source file, its name and the line that names it."""
    source = pathlib.Path(__file__).parent.parent / "entry_points.cpp"
    (line,) = [number for number, text in enumerate(source.read_text().splitlines(), 1)
               if f'"{name}", __LINE__' in text]
    return ("entry_points.cpp", name, line)


def test_a_second_client_cannot_take_the_library_from_a_live_one(link):
    other = Recorder()
    second = other.make_client(link.evm)
    with pytest.raises(RuntimeError, match="one client per process"):
        second.init()
    response = link.request(rq.AppStartRequest(request_id=6, app_id="app"))  # still the first client's
    assert response.request_id == 6 and other.responses == [] and other.init_status == []
    assert link.init() == {"exception": None}  # the client the library serves may initialise it again
