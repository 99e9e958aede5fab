#!/usr/bin/python3
"""Test peer for the feedback client: Debian's python3-socketio in its threading mode, on a
threaded WSGI server of the standard library, recording what it sees as server.js does.

    /usr/bin/python3 server.py --record FILE [--port N] [--ping-interval S] [--ping-timeout S]
                               [--kill-after N]

Prints "listening <port>" once it accepts clients; --kill-after as in server.js. This server takes long-polling only: the
threading mode needs a WebSocket package that Debian 12 lacks, so its handshake offers no
upgrade. Records as server.js: connect, event (with "transport"), disconnect with the reason
"client namespace disconnect" when the client left the namespace itself ("transport close"
otherwise). Ping times are whole seconds (the server rounds them down).
"""
import argparse
import json
import os
import signal
import socketserver
import sys
import threading
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import socketio


class ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ping-interval", type=int, default=25)
    parser.add_argument("--ping-timeout", type=int, default=20)
    parser.add_argument("--kill-after", type=int, default=0)
    options = parser.parse_args()

    open(options.record, "w").close()
    lock = threading.Lock()

    def record(entry):
        # Written and flushed at once, so that nothing recorded is lost when the server is killed.
        with lock, open(options.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n")

    left = set()
    events = [0]

    class RecordingServer(socketio.Server):
        # The disconnect handler of this version is not told why; a "41" from the client is
        # the client leaving the namespace itself.
        def _handle_eio_message(self, eio_sid, data):
            if isinstance(data, str) and data.startswith("1"):
                left.add(eio_sid)
            return super()._handle_eio_message(eio_sid, data)

    # Handlers run in turn on the request's thread: with the default (a thread per event)
    # two events of one client can overtake each other.
    sio = RecordingServer(async_mode="threading", async_handlers=False, ping_interval=options.ping_interval,
                          ping_timeout=options.ping_timeout)
    sids = {}

    def transport(sid):
        # (This version's Server.transport() wants the Engine.IO session's id.)
        return sio.eio.transport(sids[sid])

    @sio.event
    def connect(sid, environ):
        sids[sid] = sio.manager.eio_sid_from_sid(sid, "/")
        record({"type": "connect", "sid": sid, "transport": transport(sid)})

    @sio.on("*")
    def any_event(event, sid, *args):
        record({"type": "event", "sid": sid, "event": event, "args": list(args), "transport": transport(sid)})
        events[0] += 1
        if events[0] == options.kill_after:
            # A moment later, so that the answer to the POST that carried it goes out.
            threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGKILL)).start()

    @sio.event
    def disconnect(sid):
        reason = "client namespace disconnect" if sids.get(sid) in left else "transport close"
        record({"type": "disconnect", "sid": sid, "reason": reason})

    server = make_server("127.0.0.1", options.port, socketio.WSGIApp(sio), server_class=ThreadingWSGIServer,
                         handler_class=QuietHandler)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(f"listening {server.server_port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
