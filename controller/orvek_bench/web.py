"""One aiohttp server for everything: the Socket.IO server the flash jobs report to, the JSON
API, the page and its live feed (a WebSocket of its own: a snapshot of the tiles, then every
change as it happens)."""
import asyncio
import json
import os

import socketio
from aiohttp import web

from . import screen
from .history import RESULTS

STATIC = os.path.join(os.path.dirname(__file__), "static")
EVENTS = {"feedback_log": ("info", "log"), "feedback_error_log": ("error", "log"),
          "feedback_progress": ("progress", "progress"), "feedback_result": ("result", "result")}
# A page that does not keep up with the bench is dropped; it reconnects and gets a snapshot.
LIVE_QUEUE_LIMIT = 10000


def feedback_server(bench):
    # One event at a time, in the order they came: with handlers on tasks of their own two
    # events of one job could overtake each other.
    sio = socketio.AsyncServer(async_mode="aiohttp", async_handlers=False)

    def handler(kind, member):
        async def on_event(sid, report):
            if isinstance(report, dict) and isinstance(report.get("id"), str) and member in report:
                port_path = report.get("portPath")
                bench.report(report["id"], kind, report[member], channel="socket.io",
                             port_path=port_path if isinstance(port_path, list) else None, connection=sid)
        return on_event

    for name, (kind, member) in EVENTS.items():
        sio.on(name, handler(kind, member))

    async def on_disconnect(sid):
        bench.connection_closed(sid)
    sio.on("disconnect", on_disconnect)
    return sio


def _json(data, status=200):
    return web.json_response(data, status=status, dumps=lambda d: json.dumps(d, ensure_ascii=False))


def make_app(bench):
    app = web.Application()
    feedback_server(bench).attach(app)
    history = bench.history

    async def page(request):
        return web.FileResponse(os.path.join(STATIC, "index.html"))

    async def jobs(request):
        result = request.query.get("result")
        if result is not None and result not in RESULTS:
            return _json({"error": f"result must be one of {', '.join(RESULTS)}"}, 400)
        limit = request.query.get("limit", "500")
        if not (limit.isascii() and limit.isdigit()) or not 0 < int(limit) <= 100000:
            return _json({"error": "limit must be a whole number from 1 to 100000"}, 400)
        # Reads wait for the writes before them, which may wait for another program's lock.
        return _json(await asyncio.to_thread(history.jobs, result or None, int(limit)))

    async def job(request):
        found = await asyncio.to_thread(history.job, request.match_info["id"])
        return _json(found) if found is not None else _json({"error": "no such job"}, 404)

    async def ports(request):
        return _json(bench.port_views())

    async def live(request):
        socket = web.WebSocketResponse(heartbeat=20)
        await socket.prepare(request)
        queue = asyncio.Queue()

        def listener(message):
            if queue.qsize() > LIVE_QUEUE_LIMIT:
                bench.listeners.discard(listener)
                queue.put_nowait(None)
            else:
                queue.put_nowait(message)

        queue.put_nowait({"type": "snapshot", "ports": bench.port_views()})
        bench.listeners.add(listener)
        sender = asyncio.ensure_future(_send_live(socket, queue))
        try:
            async for _ in socket:  # the page sends nothing; this waits for it to leave
                pass
        finally:
            bench.listeners.discard(listener)
            sender.cancel()
        return socket

    app.router.add_get("/", page)
    app.router.add_get("/api/jobs", jobs)
    app.router.add_get("/api/jobs/{id}", job)
    app.router.add_get("/api/ports", ports)
    app.router.add_get("/api/live", live)
    app.router.add_static("/static/", STATIC)
    screen.add_routes(app, bench)
    return app


async def _send_live(socket, queue):
    try:
        while True:
            message = await queue.get()
            if message is None:
                await socket.close()
                return
            await socket.send_str(json.dumps(message, ensure_ascii=False))
    except (ConnectionError, RuntimeError):
        pass
