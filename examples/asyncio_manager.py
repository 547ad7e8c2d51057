"""Driving OrbinClient from asyncio.

The platform calls the client back only from its event manager's dispatch(), on the thread that
dispatches, and the client library keeps no lock: so the event manager, the client and every
call of the client belong to one thread of their own. asyncio talks to that thread through the
two doors that are safe across threads, EventManager.post() one way and
loop.call_soon_threadsafe() the other. Each request gets the next request id and an asyncio
future, which its response completes.

When the server goes away, the requests in flight fail with ConnectionError and the client
connects again every RETRY seconds until the server is back; a request made meanwhile waits for
the connection (within its time-out). When the server ends the connection, the library gives
every request still waiting for its answer a SEND_FAILED response before the DISCONNECT
notification (after a disconnect of our own they end with it), so nothing is left waiting
past it: _on_disconnected fails every request in flight (the SEND_FAILED responses themselves
reach Python as ValueError raised out of dispatch(), without the request's id, and are only
logged). Two failures cannot be told apart by request while connected: a response that the
library cannot decode is raised out of dispatch() as TalvoError without the request's id, and a
send that fails after it was accepted as ValueError; both are logged here, and the request they
belong to ends by its time-out.

Run it with orbin-server running (see the README):
    PYTHONPATH=build/python /usr/bin/python3 examples/asyncio_manager.py
"""
import asyncio
import itertools
import logging
import threading
from typing import Any, Dict, Optional

from mervo.event_manager import EventManager
from mervo.kerrno import TalvoError
from mervo.orbin._cmn import requests
from mervo.orbin._cmn._orbin_api import OrbinClient

log = logging.getLogger("asyncio_manager")


class AsyncOrbinClient:
    """An OrbinClient on a dispatch thread of its own, with coroutines for asyncio code.

    Made with `await AsyncOrbinClient.start()` (returns once connected), used with
    `await client.request(requests.AppActivateRequest, app_id="webapp")`, ended with
    `await client.close()`.
    """

    RETRY = 0.2  # seconds between connection attempts
    TIMEOUT = 5.0  # seconds a request may take, waiting for the connection included

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._ids = itertools.count(1)
        self._pending: Dict[int, "asyncio.Future[Any]"] = {}  # asyncio thread only
        self._connected = asyncio.Event()
        self._started: "asyncio.Future[None]" = loop.create_future()
        # Dispatch thread only:
        self._evm: Optional[EventManager] = None
        self._client: Optional[OrbinClient] = None
        self._stopping = False
        self._done = False
        self._thread = threading.Thread(target=self._run, name="orbin-client", daemon=True)

    @classmethod
    async def start(cls) -> "AsyncOrbinClient":
        self = cls(asyncio.get_running_loop())
        self._thread.start()
        try:
            await self._started  # the library is initialised, or its TalvoError is raised here
            await asyncio.wait_for(self._connected.wait(), cls.TIMEOUT)
        except BaseException:
            await self.close()
            raise
        return self

    async def request(self, record_type: Any, **fields: Any) -> Any:
        """Sends record_type(request_id=<next id>, **fields); returns its response."""
        request_id = next(self._ids)
        record = record_type(request_id=request_id, **fields)
        future: "asyncio.Future[Any]" = self._loop.create_future()

        async def exchange() -> Any:
            await self._connected.wait()
            self._pending[request_id] = future  # in flight: a lost connection fails it
            self._post(lambda: self._send(request_id, record))
            return await future

        try:
            return await asyncio.wait_for(exchange(), self.TIMEOUT)
        finally:
            self._pending.pop(request_id, None)

    async def close(self) -> None:
        """Disconnects and ends the dispatch thread."""
        self._post(self._shut_down)
        await asyncio.get_running_loop().run_in_executor(None, self._thread.join)

    # -- asyncio thread: what the dispatch thread hands over ----------------------------------

    def _resolve(self, response: Any) -> None:
        future = self._pending.get(response.request_id)
        if future and not future.done():
            future.set_result(response)

    def _refuse(self, request_id: int, error: Exception) -> None:
        future = self._pending.get(request_id)
        if future and not future.done():
            future.set_exception(error)

    def _lost(self, reason: int) -> None:
        self._connected.clear()
        for future in self._pending.values():
            if not future.done():
                future.set_exception(ConnectionError(f"connection to the server lost (reason 0x{reason:08x})"))

    def _to_asyncio(self, fn: Any, *args: Any) -> None:
        self._loop.call_soon_threadsafe(fn, *args)

    # -- dispatch thread ----------------------------------------------------------------------

    def _post(self, fn: Any) -> None:
        assert self._evm is not None
        self._evm.post(fn)

    def _run(self) -> None:
        self._evm = EventManager()
        self._client = OrbinClient(self._evm, init_status_cb=self._on_init_status, connected_cb=self._on_connected,
                                   disconnected_cb=self._on_disconnected, resp_cb=self._on_response, logger=log)
        try:
            self._client.init()  # its outcome arrives in _on_init_status
        except TalvoError as error:
            self._to_asyncio(self._started.set_exception, error)
            self._done = True
        while not self._done:
            try:
                self._evm.dispatch(0.1)
            except (TalvoError, ValueError) as error:  # not tied to a request id: see above
                log.warning("orbin client: %s", error)
        self._client = None  # the library is free for another client once this one is gone

    def _connect(self) -> None:
        assert self._client is not None
        if self._stopping:
            self._done = True
            return
        try:
            self._client.connect()  # its outcome arrives in _on_connected
        except TalvoError as error:  # the server is not registered
            log.info("orbin client: connect: %s", error)
            self._retry()

    def _retry(self) -> None:
        assert self._evm is not None
        self._evm.call_later(self.RETRY, self._connect)

    def _send(self, request_id: int, record: Any) -> None:
        assert self._client is not None
        try:
            self._client.send_request(record)
        except TalvoError as error:  # refused at once, e.g. not connected
            self._to_asyncio(self._refuse, request_id, error)

    def _shut_down(self) -> None:
        assert self._client is not None
        self._stopping = True
        try:
            self._client.disconnect()  # DISCONNECT follows
        except TalvoError:  # not connected
            self._done = True

    def _on_init_status(self, exception: Optional[TalvoError]) -> None:
        if exception is None:
            self._to_asyncio(self._started.set_result, None)
            self._connect()
        else:
            self._to_asyncio(self._started.set_exception, exception)
            self._done = True

    def _on_connected(self, exception: Optional[TalvoError]) -> None:
        if exception is None:
            self._to_asyncio(self._connected.set)
        else:  # a registration left behind by a server that is gone
            log.info("orbin client: connection: %s", exception)
            self._retry()

    def _on_disconnected(self, reason: int) -> None:
        # Every request in flight has had its SEND_FAILED (or ended with our own disconnect):
        # none can be answered any more.
        self._to_asyncio(self._lost, reason)
        if self._stopping:
            self._done = True
        else:
            self._retry()

    def _on_response(self, response: Any) -> None:
        self._to_asyncio(self._resolve, response)


async def main() -> None:
    client = await AsyncOrbinClient.start()
    try:
        responses = await asyncio.gather(
            client.request(requests.ClientRegisterRequest, client_id="asyncio-manager"),
            *(client.request(requests.AppActivateRequest, app_id=app) for app in ("web", "db")))
        for response in responses:
            print(response)
    finally:
        await client.close()


if __name__ == "__main__":
    asyncio.run(main())
