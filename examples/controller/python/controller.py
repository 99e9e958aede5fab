#!/usr/bin/python3
"""A small controlling application on Debian's python3-socketio (threading mode): a
Socket.IO server that starts one orvek-flasher per USB port it is given and prints every
report of those jobs as it comes, then one summary line per job. Reports that the server
did not receive come from the job's standard output as console lines and are printed the
same way, marked "console".

    /usr/bin/python3 controller.py --package DIR [--flasher PATH] [--listen PORT] PORT...

Output as the Node example's (examples/controller/node/controller.js). Debian's package has
no WebSocket server for the threading mode, so the jobs report over HTTP long-polling.
"""
import argparse
import json
import re
import socketserver
import subprocess
import sys
import threading
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import socketio

EVENTS = ("feedback_log", "feedback_error_log", "feedback_progress", "feedback_result")
UNESCAPE = re.compile(r"\$\\")


class ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    # Long-polling holds one request per client open while the next one comes in.
    daemon_threads = True


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def read_console_lines(stream, on_report):
    """Console lines "$$key$$value$$": a value may span lines and ends at the first "$$"
    that ends a line. Other lines are the job's own notes."""
    key, value = None, ""
    for raw in stream:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if key is None:
            if not line.startswith("$$") or line.find("$$", 2) < 0:
                continue
            key_end = line.find("$$", 2)
            key, value = line[2:key_end], line[key_end + 2:]
        else:
            value += "\n" + line
        if value.endswith("$$"):
            on_report(key, UNESCAPE.sub("$", value[:-2]))
            key = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--flasher", default="orvek-flasher")
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("ports", nargs="+")
    options = parser.parse_args()

    lock = threading.Lock()
    results = {}

    def show(job_id, kind, name, value):
        with lock:
            print(f"{job_id} {kind} {name} {json.dumps(value, ensure_ascii=False, separators=(',', ':'))}",
                  flush=True)

    # One handler at a time per request: with the default, each event runs on a thread of its
    # own and two events of one job can overtake each other.
    sio = socketio.Server(async_mode="threading", async_handlers=False)

    def handler(name):
        def on_event(sid, report):
            if name == "feedback_result":
                results[report["id"]] = report["result"]
            show(report["id"], "event", name, report)
        return on_event

    for name in EVENTS:
        sio.on(name, handler(name))

    server = make_server("127.0.0.1", options.listen, socketio.WSGIApp(sio), server_class=ThreadingWSGIServer,
                         handler_class=QuietHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"127.0.0.1:{server.server_port}"

    jobs = []
    for port in options.ports:
        job_id = f"job-{port}"
        results[job_id] = "none"
        process = subprocess.Popen([options.flasher, "-path", options.package, "-port", port, "-id", job_id,
                                    "-address", address], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)

        def on_console(key, value, job_id=job_id):
            if key == "result":
                results[job_id] = value
            show(job_id, "console", key, value)

        reader = threading.Thread(target=read_console_lines, args=(process.stdout, on_console))
        reader.start()
        jobs.append((job_id, process, reader))

    ok = True
    for job_id, process, reader in jobs:
        status = process.wait()
        reader.join()
        print(f"{job_id} exit {status} result {results[job_id]}", flush=True)
        ok = ok and status == 0 and results[job_id] == "success"
    server.shutdown()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
