"""One aiohttp server for everything: the Socket.IO server the flash jobs report to, the JSON
API, the page and its live feed (a WebSocket of its own: a snapshot of the tiles, then every
change as it happens).

Every request names a host this bench answers for (its listen address, an IP address of it
when it listens on every one, the names given with --allow-host), and a browser's request
comes from a page of that origin: so a page of another site can neither read the live feed
nor reach the API through a name of its own that points here (DNS rebinding). A request that
changes something (stopping a job) must also be JSON, which no other site's page can send
without asking first."""
from __future__ import annotations

import asyncio
import fcntl
import ipaddress
import json
import logging
import os
import socket
import struct
import time
from typing import Any, Awaitable, Callable, Dict, Iterable, Optional, Set, Tuple
from urllib.parse import urlsplit

import socketio
from aiohttp import WSCloseCode, web

from . import screen
from .bench import Bench
from .history import RESULTS
from .reports import EVENTS

STATIC = os.path.join(os.path.dirname(__file__), "static")
# A page that does not keep up with the bench is dropped; it reconnects and gets a snapshot.
LIVE_QUEUE_LIMIT = 2000
# At the end, a page's feed is given this long to close.
LIVE_CLOSE_SECONDS = 2.0
Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


class OneLine(logging.Handler):
    """Says a record of the web and Socket.IO libraries in one line of the controller's output:
    a packet that cannot be read is an outsider's, not a fault of the controller to trace."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = record.getMessage()
            if record.exc_info and record.exc_info[1] is not None:
                text += f": {record.exc_info[1]!r}"
            text = "".join(c if c.isprintable() else "?" for c in " ".join(text.split()))
            print(f"controller: {record.name}: {text[:300]}", flush=True)
        except Exception:  # noqa: BLE001 - saying it must not fail the request
            pass


def one_line_logger(name: str) -> logging.Logger:
    logger = logging.getLogger(name)
    if not any(isinstance(h, OneLine) for h in logger.handlers):
        logger.addHandler(OneLine())
    logger.setLevel(logging.WARNING)
    logger.propagate = False
    return logger


def feedback_server(bench: Bench) -> socketio.AsyncServer:
    # One event at a time, in the order they came: with handlers on tasks of their own two
    # events of one job could overtake each other. Hosts and origins are checked for every
    # request, this server's too, before it sees them.
    sio = socketio.AsyncServer(async_mode="aiohttp", async_handlers=False, cors_allowed_origins=[],
                               logger=one_line_logger("socketio"), engineio_logger=one_line_logger("engineio"))

    def handler(name: str) -> Callable[[str, Any], Awaitable[None]]:
        async def on_event(sid: str, report: Any = None, *_: Any) -> None:
            try:
                bench.router.event(name, report, sid)
            except Exception as error:  # noqa: BLE001 - no event may end the connection's handling
                print(f"controller: an event {name} could not be handled: {error!r}", flush=True)
        return on_event

    for name in EVENTS:
        sio.on(name, handler(name))

    async def on_disconnect(sid: str) -> None:
        bench.connection_closed(sid)
    sio.on("disconnect", on_disconnect)
    return sio


def dumps(data: Any) -> str:
    """JSON as the pages read it; texts that are not valid Unicode as escapes."""
    text = json.dumps(data, ensure_ascii=False)
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return json.dumps(data)


def _json(data: Any, status: int = 200) -> web.Response:
    return web.json_response(data, status=status, dumps=dumps)


def host_addresses() -> Set[str]:
    """The IP addresses of this host's interfaces as they are now (IPv4 by the kernel's
    SIOCGIFADDR, IPv6 from /proc/net/if_inet6), the loopback ones included."""
    found = {"127.0.0.1", "::1"}
    SIOCGIFADDR = 0x8915
    try:
        names = [name for _, name in socket.if_nameindex()]
    except OSError:
        names = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        for name in names:
            try:
                answer = fcntl.ioctl(probe.fileno(), SIOCGIFADDR, struct.pack("256s", name.encode()[:15]))
            except OSError:  # no IPv4 address
                continue
            found.add(socket.inet_ntoa(answer[20:24]))
    try:
        with open("/proc/net/if_inet6", encoding="ascii") as table:
            for line in table:
                digits = line.split()[0] if line.split() else ""
                if len(digits) == 32:
                    found.add(str(ipaddress.IPv6Address(bytes.fromhex(digits))))
    except (OSError, ValueError):
        pass
    return found


class HostCheck:
    """Which Host and Origin headers name this bench. Listening on every address, an IP
    address counts when it is one of the host's own (read again, at most every few seconds,
    when a request names one that is not: an address may have been given since)."""

    REREAD_SECONDS = 5.0

    def __init__(self, listen_host: str, port: int, names: Iterable[str] = (),
                 addresses: Callable[[], Set[str]] = host_addresses) -> None:
        self.port = port
        self.any_address = listen_host in ("0.0.0.0", "")
        self.names: Set[str] = {n.lower().rstrip(".") for n in names if n}
        self.names.add(listen_host.lower())
        if self.any_address or self._loopback(listen_host):
            self.names.update({"localhost", "127.0.0.1"})
        if self.any_address:
            self.names.update({socket.gethostname().lower(), socket.getfqdn().lower()})
        self._read_addresses = addresses
        self._addresses: Set[str] = set()
        self._read_at = -1e9

    def _own_address(self, address: str) -> bool:
        if address in self._addresses:
            return True
        if time.monotonic() - self._read_at >= self.REREAD_SECONDS:
            self._read_at = time.monotonic()
            self._addresses = {str(ipaddress.ip_address(a)) for a in self._read_addresses()}
        return address in self._addresses

    @staticmethod
    def _loopback(host: str) -> bool:
        try:
            return ipaddress.ip_address(host).is_loopback
        except ValueError:
            return host == "localhost"

    @staticmethod
    def _split(host: str) -> Optional[Tuple[str, int]]:
        try:
            parts = urlsplit("//" + host)
            port = parts.port
        except ValueError:
            return None
        if parts.hostname is None or parts.username is not None or parts.path or parts.query:
            return None
        return parts.hostname.lower().rstrip("."), port if port is not None else 80

    def host_ok(self, host: Optional[str]) -> bool:
        if not host:
            return False
        split = self._split(host)
        if split is None or split[1] != self.port:
            return False
        name = split[0]
        if name in self.names:
            return True
        if self.any_address:
            # A name may be made to point here by anyone (DNS rebinding); an address of the
            # host's own cannot. Any other address is not this bench's (a page of another
            # machine, or a proxy that sends its own).
            try:
                address = str(ipaddress.ip_address(name))
            except ValueError:
                return False
            return self._own_address(address)
        return False

    def origin_ok(self, origin: Optional[str]) -> bool:
        if origin is None:
            return True  # not a browser's page: curl, the flasher
        if not origin.startswith("http://"):
            return False
        return self.host_ok(origin[len("http://"):])


def make_app(bench: Bench, check: HostCheck) -> web.Application:
    """The application; CHECK's port may be set once the server listens."""

    @web.middleware
    async def same_bench(request: web.Request, handler: Handler) -> web.StreamResponse:
        if not check.host_ok(request.headers.get("Host")):
            return _json({"error": "this bench does not answer for that host name (see --allow-host)"}, 403)
        if not check.origin_ok(request.headers.get("Origin")):
            return _json({"error": "requests from pages of another origin are refused"}, 403)
        return await handler(request)

    one_line_logger("aiohttp.server")  # a request that failed: one line, no trace
    app = web.Application(middlewares=[same_bench])
    feedback_server(bench).attach(app)
    history = bench.history

    async def page(request: web.Request) -> web.StreamResponse:
        return web.FileResponse(os.path.join(STATIC, "index.html"))

    async def jobs(request: web.Request) -> web.Response:
        result = request.query.get("result")
        if result is not None and result not in RESULTS:
            return _json({"error": f"result must be one of {', '.join(RESULTS)}"}, 400)
        limit = request.query.get("limit", "500")
        if not (limit.isascii() and limit.isdigit()) or not 0 < int(limit) <= 100000:
            return _json({"error": "limit must be a whole number from 1 to 100000"}, 400)
        # Reads wait for the writes before them, which may wait for another program's lock.
        return _json(await asyncio.to_thread(history.jobs, result or None, int(limit)))

    async def job(request: web.Request) -> web.Response:
        found = await asyncio.to_thread(history.job, request.match_info["id"])
        return _json(found) if found is not None else _json({"error": "no such job"}, 404)

    async def stop(request: web.Request) -> web.Response:
        if request.content_type != "application/json":
            return _json({"error": "send it as application/json"}, 415)
        job_id = request.match_info["id"]
        if bench.stop_job(job_id):
            return _json({"stopping": job_id}, 202)
        if await asyncio.to_thread(history.job_exists, job_id):
            return _json({"error": "the job is not running"}, 409)
        return _json({"error": "no such job"}, 404)

    async def ports(request: web.Request) -> web.Response:
        return _json(bench.port_views())

    async def live(request: web.Request) -> web.WebSocketResponse:
        socket_ = web.WebSocketResponse(heartbeat=20)
        await socket_.prepare(request)
        queue: "asyncio.Queue[Optional[Dict[str, Any]]]" = asyncio.Queue()

        def listener(message: Dict[str, Any]) -> None:
            if queue.qsize() > LIVE_QUEUE_LIMIT:
                bench.listeners.discard(listener)
                queue.put_nowait(None)
            else:
                queue.put_nowait(message)

        queue.put_nowait({"type": "snapshot", "ports": bench.port_views()})
        bench.listeners.add(listener)
        live_sockets.add(socket_)
        sender = asyncio.ensure_future(_send_live(socket_, queue))
        try:
            async for _ in socket_:  # the page sends nothing; this waits for it to leave
                pass
        finally:
            live_sockets.discard(socket_)
            bench.listeners.discard(listener)
            sender.cancel()
        return socket_

    live_sockets: Set[web.WebSocketResponse] = set()

    async def close_live(app: web.Application) -> None:
        """At the end, the pages' feeds are closed (they would keep the server waiting for
        them): a page says it lost the bench and tries again."""
        closing = [socket_.close(code=WSCloseCode.GOING_AWAY, message=b"the controller stops")
                   for socket_ in list(live_sockets)]
        if closing:
            await asyncio.wait([asyncio.ensure_future(c) for c in closing], timeout=LIVE_CLOSE_SECONDS)
    app.on_shutdown.append(close_live)

    app.router.add_get("/", page)
    app.router.add_get("/api/jobs", jobs)
    app.router.add_get("/api/jobs/{id}", job)
    app.router.add_post("/api/jobs/{id}/stop", stop)
    app.router.add_get("/api/ports", ports)
    app.router.add_get("/api/live", live)
    app.router.add_static("/static/", STATIC)
    screen.add_routes(app, bench)
    return app


async def _send_live(socket_: web.WebSocketResponse, queue: "asyncio.Queue[Optional[Dict[str, Any]]]") -> None:
    try:
        while True:
            message = await queue.get()
            if message is None:
                await socket_.close()
                return
            await socket_.send_str(dumps(message))
    except (ConnectionError, RuntimeError):
        pass
    except Exception as error:  # noqa: BLE001 - a page that gets no more is told so: it reconnects
        print(f"controller: the live feed of a page failed: {error!r}", flush=True)
        await socket_.close()
