"""controller/run.sh --package DIR [--listen HOST:PORT] [--db FILE] [--flasher PATH] ...

Prints "controller: listening on http://HOST:PORT/" once the page and the feedback server
take connections (with --listen HOST:0 the port is one the system chose)."""
from __future__ import annotations

import argparse
import asyncio
import fcntl
import os
import shutil
import signal
import sqlite3
import sys
from typing import IO, Any, List, Optional, Tuple

from aiohttp import web

from .bench import Bench, default_no_news_seconds
from .bus import BusWatcher
from .history import History
from .jobs import JobSupervisor, ProcessLauncher
from .web import HostCheck, make_app

HERE = os.path.dirname(os.path.abspath(__file__))


def default_flasher() -> str:
    found = shutil.which("orvek-flasher")
    return found or os.path.join(HERE, "..", "..", "build", "orvek-flasher")


def parse_listen(text: str) -> Tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host or not (port.isascii() and port.isdigit()) or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"not HOST:PORT: {text!r}")
    # The jobs are given this address, and a job takes a host name or an IPv4 address only.
    if ":" in host or host.startswith("["):
        raise argparse.ArgumentTypeError(f"{text!r}: an IPv6 address cannot be given to the jobs; "
                                         "listen on an IPv4 address or a host name (0.0.0.0 for every one)")
    return host, int(port)


def positive_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 < seconds < 10**7:
        raise argparse.ArgumentTypeError(f"seconds must be more than 0: {text!r}")
    return seconds


def parse_options(argv: List[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="controller/run.sh", description=__doc__.split("\n\n")[1])
    parser.add_argument("--package", required=True, metavar="DIR", help="the flash package every device gets")
    parser.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 8080), metavar="HOST:PORT",
                        help="HOST:PORT of the page, the API and the feedback server (default 127.0.0.1:8080)")
    parser.add_argument("--db", default="orvek-bench.sqlite3", metavar="FILE",
                        help="the history database (default orvek-bench.sqlite3 in the working directory)")
    parser.add_argument("--flasher", default=None, metavar="PATH",
                        help="orvek-flasher to run (default: the one on PATH, else the project's build/orvek-flasher)")
    parser.add_argument("--adb-ports", default="", metavar="PORT,...",
                        help="ports, comma-separated, where a device in ADB mode is sent to its bootloader "
                             "(orvek-flasher --force) before it is flashed")
    parser.add_argument("--interval", type=float, default=1.0, metavar="SECONDS", help="seconds between two listings of the bus")
    parser.add_argument("--flasher-arg", action="append", default=[], dest="flasher_args", metavar="ARG",
                        help="one more argument for every job (repeat it; write --flasher-arg=-gzip_cache_dir)")
    parser.add_argument("--allow-host", action="append", default=[], dest="allow_hosts", metavar="NAME",
                        help="one more host name the page and the API answer for (repeat it), "
                             "for example the bench host's name on its network")
    parser.add_argument("--no-news-seconds", type=positive_seconds, default=None, metavar="SECONDS",
                        help="a job that reports nothing for this long says so on its tile "
                             "(default: the package's longest step time limit + 60 s, at least 180 s)")
    parser.add_argument("--serial-may-change", action="store_true",
                        help="for packages that write the device's serial: a new serial at a job's port "
                             "is its device renamed, not another device (by default the job is ended "
                             "and recorded as a device change)")
    options = parser.parse_args(argv)
    options.package = os.path.abspath(options.package)
    if not os.path.isfile(os.path.join(options.package, "fastboot.yaml")):
        parser.error(f"no fastboot.yaml in {options.package}")
    options.flasher = os.path.abspath(options.flasher) if options.flasher else os.path.abspath(default_flasher())
    if not os.access(options.flasher, os.X_OK):
        parser.error(f"cannot run the flasher {options.flasher}")
    options.adb_ports = [p for p in options.adb_ports.split(",") if p]
    options.adb_interval = 5.0
    if options.no_news_seconds is None:
        options.no_news_seconds = default_no_news_seconds(options.package)
    return options


def lock_database(path: str) -> Optional[IO[bytes]]:
    """Takes the lock file next to the history database, for as long as this process lives;
    None when another controller holds it. Two controllers on one database would each mark
    the other's running jobs interrupted, and, on one bus, flash one device twice at once."""
    lock = open(path + ".lock", "a+b")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.close()
        return None
    return lock


async def serve(options: argparse.Namespace, history: History) -> None:
    host, port = options.listen
    # The jobs run here, so they reach the feedback server on the loopback when it listens
    # on every address.
    job_host = "127.0.0.1" if host in ("0.0.0.0", "") else host
    supervisor = JobSupervisor(ProcessLauncher())
    bench = Bench(options, history, supervisor)
    supervisor.ends = bench
    loop = asyncio.get_running_loop()

    def on_writable(writable: bool) -> None:  # on the history's writer thread
        loop.call_soon_threadsafe(bench.history_writable, writable)
    history.on_writable = on_writable
    check = HostCheck(host, port, options.allow_hosts)
    runner = web.AppRunner(make_app(bench, check), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    server: Any = site._server
    bound = int(server.sockets[0].getsockname()[1])
    check.port = bound
    bench.address = f"{job_host}:{bound}"
    print(f"controller: listening on http://{host}:{bound}/", flush=True)

    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    watcher = asyncio.ensure_future(BusWatcher(bench, options).watch())
    await stop.wait()
    watcher.cancel()
    bench.stopping = True
    supervisor.kill_all(list(bench.jobs.values()))
    await supervisor.wait_all(10)
    await runner.cleanup()
    history.close()
    print("controller: stopped", flush=True)


def main(argv: Optional[List[str]] = None) -> int:
    options = parse_options(sys.argv[1:] if argv is None else argv)
    try:
        lock = lock_database(options.db)
    except OSError as error:
        print(f"controller: cannot make the lock file {options.db}.lock: {error.strerror}", file=sys.stderr)
        return 1
    if lock is None:
        print(f"controller: another controller uses the database {options.db} (it holds {options.db}.lock): "
              "not starting", file=sys.stderr)
        return 1
    try:
        history = History(options.db)
    except (sqlite3.Error, RuntimeError) as error:
        print(f"controller: cannot use the database {options.db}: {error}", file=sys.stderr)
        return 1
    asyncio.run(serve(options, history))
    return 0


if __name__ == "__main__":
    sys.exit(main())
