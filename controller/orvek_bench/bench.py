"""The bench: which device sits at which port, which job runs where, and what each job said.

Rules that keep a bench safe:
- never two jobs on one port at once, and no job for a device (by serial) that a running job
  already has, wherever it sits now (a job follows its device across ports);
- a device whose job ended (either way) gets no new job until it has left the bus: its port
  and serial are remembered until a listing shows that port without that serial;
- a job is a success only when it reported "success" and its process exited 0; a process that
  ends without a result is a failure with a text that says so;
- a job during which another real serial took its device's place (the device left, another
  came to its port) is ended at once and recorded as failed with both serials, and the device
  now at the port gets no job until it has left (unless serials may change, for packages that
  write the serial);
- a job that reports nothing for a while says so on its tile; a person can stop it.

The bench holds the state and these rules; the bus is watched by bus.BusWatcher, the
processes run under jobs.JobSupervisor, and the reports go through reports.ReportRouter."""
from __future__ import annotations

import collections
import asyncio
import os
import re
import secrets
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Protocol, Set, Tuple

import yaml

from .history import INTERRUPTED_TEXT, History, iso_time
from .reports import TILE_LINE_CHARS, ReportRouter, clean_text

TILE_LOG_LINES = 8
# Consecutive listings without a device before it counts as gone.
ABSENT_LISTINGS = 2
# The least time without a report before a tile says "no news"; it is at least a minute
# longer than the longest step time limit of the package.
NO_NEWS_MIN_SECONDS = 180
STOPPED_TEXT = "stopped from the page or the API"
# The notes of a tile whose device waits for a reason that ends when the device leaves.
WAITS = "waits: "
Listing = List[Tuple[str, str, bool]]


def port_key(port: str) -> List[Any]:
    """Sort order of port texts: by their numbers (1-10 after 1-2)."""
    return [int(n) if n.isdigit() else n for n in port.split("-")]


def recipe_version(package: str) -> Optional[str]:
    """The "version" of the package's fastboot.yaml as written there, or None."""
    try:
        with open(os.path.join(package, "fastboot.yaml"), encoding="utf-8", errors="replace") as recipe:
            for line in recipe:
                match = re.match(r"version\s*:\s*(.*?)\s*(#.*)?$", line)
                if match:
                    return match.group(1).strip("'\"") or None
    except OSError:
        pass
    return None


def longest_step_limit(package: str) -> int:
    """The longest step time limit (seconds) the package's fastboot.yaml declares, 0 when it
    declares none or cannot be read."""
    try:
        with open(os.path.join(package, "fastboot.yaml"), encoding="utf-8", errors="replace") as recipe:
            document = yaml.safe_load(recipe)
    except (OSError, yaml.YAMLError):
        return 0
    longest = 0
    units = {"seconds": 1, "minutes": 60, "hours": 3600}

    def walk(node: Any) -> None:
        nonlocal longest
        if isinstance(node, dict):
            limit = node.get("timeout")
            if isinstance(limit, dict):
                for unit, factor in units.items():
                    value = limit.get(unit)
                    if isinstance(value, int) and not isinstance(value, bool) and 0 < value < 10**7:
                        longest = max(longest, value * factor)
            for child in node.values():
                walk(child)
        elif isinstance(node, list):
            for child in node:
                walk(child)
    walk(document)
    return longest


def default_no_news_seconds(package: str) -> int:
    return max(NO_NEWS_MIN_SECONDS, longest_step_limit(package) + 60)


class Job:
    def __init__(self, job_id: str, port: str, serial: str, started_at: float) -> None:
        self.id = job_id                      # public: the page, the API, the history
        self.secret = secrets.token_hex(16)   # the flasher's -id: only its own events carry it
        self.port = port
        self.serial = serial
        self.at_port = port                   # where the device is now
        self.ports_seen = {port}
        self.started_at = started_at
        self.ended_at: Optional[float] = None
        self.result = "running"
        self.reported: Optional[str] = None
        self.reported_by: Optional[str] = None
        self.connection: Optional[str] = None  # the Socket.IO connection whose events are this job's
        self.reported_event = asyncio.Event()
        self.progress = 0
        self.progress_by: Optional[str] = None
        self.last_lines: Deque[Dict[str, str]] = collections.deque(maxlen=TILE_LOG_LINES)
        self.error_code: Optional[int] = None
        self.error_text: Optional[str] = None
        self.exit_status: Optional[int] = None
        self.process: Any = None
        self.last_news = time.monotonic()
        self.refused: Set[str] = set()
        self.log_lines = 0
        self.log_chars = 0
        self.stop_requested = False
        self.changed_to: Optional[str] = None  # the serial that took the device's place
        self.changed_at: Optional[str] = None  # and the port where it sits
        # Ports where another device with this job's serial sat while the job's own device was
        # still at its port: the job never follows its serial there.
        self.twins: Set[str] = set()

    def saw_port(self, port: str) -> None:
        self.ports_seen.add(port)
        self.at_port = port

    def add_tile_line(self, kind: str, text: str) -> None:
        self.last_lines.append({"kind": kind, "text": clean_text(text, TILE_LINE_CHARS)})

    def got_result(self) -> None:
        self.reported_event.set()

    def view(self) -> Dict[str, Any]:
        return {"id": self.id, "serial": self.serial, "result": self.result, "progress": self.progress,
                "started_at": iso_time(self.started_at),
                "ended_at": iso_time(self.ended_at) if self.ended_at else None,
                "duration": round((self.ended_at or time.time()) - self.started_at, 1),
                "error_code": self.error_code, "error_text": clean_text(self.error_text or "", 2000) or None,
                "log": list(self.last_lines)}


class Port:
    def __init__(self, port: str) -> None:
        self.port = port
        self.job: Optional[Job] = None        # the running job, else the last one
        self.last: Optional[Dict[str, Any]] = None  # the last job from the history, before this run
        self.present: Optional[str] = None    # serial of the device at the port, None when empty
        self.online = True
        self.done_serial: Optional[str] = None  # its job ended: no new job until it leaves
        self.absent_count = 0
        self.note: Optional[str] = None
        self.no_news: Optional[int] = None
        self.held = False  # its hold is kept in the history (a phone that may be partly flashed)

    def state(self) -> str:
        if self.job is not None:
            return {"running": "flashing"}.get(self.job.result, self.job.result)
        if self.last is not None:
            return str(self.last["result"])
        return "waiting"

    def view(self) -> Dict[str, Any]:
        job: Optional[Dict[str, Any]]
        if self.job is not None:
            job = self.job.view()
        elif self.last is not None:
            job = dict(self.last, log=[])
            job["duration"] = None
        else:
            job = None
        running = self.job is not None and self.job.result == "running"
        return {"port": self.port, "state": self.state(), "present": self.present is not None,
                "serial": self.present if self.present is not None else (job or {}).get("serial"),
                "online": self.online, "note": self.note, "no_news_seconds": self.no_news if running else None,
                "job": job, "t": time.time() * 1000}


class Jobs(Protocol):
    """Runs the jobs' processes (jobs.JobSupervisor; a test's recorder)."""

    def launch(self, job: Job) -> None: ...

    def stop(self, job: Job) -> None: ...


class Bench:
    def __init__(self, options: Any, history: History, jobs: Jobs, address: Optional[str] = None,
                 say: Callable[[str], None] = lambda text: print(text, flush=True)) -> None:
        self.options = options
        self.history = history
        self.runner = jobs
        self.address = address
        self.say = say
        self.router = ReportRouter(self, say)
        self.ports: Dict[str, Port] = {}
        self.jobs: Dict[str, Job] = {}       # running jobs by public id
        self.listeners: Set[Callable[[Dict[str, Any]], None]] = set()
        self.listings = 0
        self.stopping = False
        self.serial_may_change = bool(getattr(options, "serial_may_change", False))
        self.no_news_seconds = float(getattr(options, "no_news_seconds", None)
                                     or default_no_news_seconds(options.package))
        for job_id in history.mark_interrupted():
            self.say(f"controller: job {job_id} was running when the controller stopped: interrupted")
        for last in history.last_per_port():
            self.port_entry(last["port"]).last = last
        for port, serial in history.last_finished_per_port():
            self.port_entry(port).done_serial = serial
        for port, serial, note in history.held():
            entry = self.port_entry(port)
            entry.done_serial, entry.note, entry.held = serial, note, True

    def port_entry(self, port: str) -> Port:
        if port not in self.ports:
            self.ports[port] = Port(port)
        return self.ports[port]

    def port_views(self) -> List[Dict[str, Any]]:
        return [self.ports[p].view() for p in sorted(self.ports, key=port_key)]

    def publish(self, message: Dict[str, Any]) -> None:
        for listener in list(self.listeners):
            listener(message)

    def publish_port(self, port: str) -> None:
        self.publish({"type": "port", "port": self.ports[port].view()})

    def set_note(self, entry: Port, note: Optional[str]) -> None:
        if entry.note != note:
            entry.note = note
            self.publish_port(entry.port)

    # The bus.

    def on_listing(self, devices: Listing) -> None:
        """One listing of the bus: [(port, serial, online)]. Starts the jobs it calls for."""
        self.listings += 1
        at_port: Dict[str, Tuple[Optional[str], bool]] = {port: (serial, online) for port, serial, online in devices}
        ports_of: Dict[str, List[str]] = collections.defaultdict(list)
        for port, found, _ in devices:
            if found:
                ports_of[found].append(port)
        for job in list(self.jobs.values()):
            self._follow(job, at_port, ports_of)
        busy = {job.serial: job for job in self.jobs.values() if job.serial}
        for port in sorted(set(at_port) | set(self.ports), key=port_key):
            entry = self.port_entry(port)
            serial, online = at_port.get(port, (None, True))
            changed = (serial, online) != (entry.present, entry.online)
            entry.present, entry.online = serial, online
            if entry.done_serial is not None:
                if serial == entry.done_serial:
                    entry.absent_count = 0
                elif serial is not None:  # another device sits there: the flashed one left
                    self.release(entry)
                elif port in self.options.adb_ports:
                    # An empty port here may hold the flashed device booted into its system
                    # with ADB, which the next --force would bring back: only another serial
                    # tells that it left.
                    pass
                else:
                    entry.absent_count += 1
                    if entry.absent_count >= ABSENT_LISTINGS:
                        self.release(entry)
            if serial is None and (entry.note or "").startswith(WAITS):  # what it waited for has left
                entry.note = None
                changed = True
            if serial is not None and self._may_start(entry, serial, online, busy):
                busy[serial] = self._start_job(entry, serial)
            elif changed:
                self.publish_port(port)
        for job in self.jobs.values():  # those started now too: a twin seen at their start
            seen = ports_of.get(job.serial, [])
            if job.at_port in seen:
                job.twins = set(seen) - {job.at_port}

    def hold(self, entry: Port) -> None:
        """ENTRY's device waits until it has left, also across a restart of the controller."""
        if entry.done_serial is not None:
            entry.held = True
            self.history.hold(entry.port, entry.done_serial, entry.note)

    def release(self, entry: Port) -> None:
        """The device ENTRY held has left."""
        entry.done_serial, entry.absent_count = None, 0
        if entry.held:
            entry.held = False
            self.history.release(entry.port)

    def moved(self, job: Job, port: str) -> None:
        """JOB's device shows at PORT alone (a listing, or the job's own note of the move):
        it moved there with its job, unless another device with its serial sat there while
        the job's own was still at its port; that is a device change."""
        if port == job.at_port:
            return
        if port in job.twins:
            self.serial_changed(job, job.serial, port)
            return
        job.saw_port(port)
        entry = self.port_entry(port)
        if entry.job is not job and port != job.port and (entry.job is None or entry.job.result != "running"):
            # The tile of the port shows the job of the device that sits there.
            entry.job, entry.note, entry.no_news = job, f"the device of the job at {job.port}, moved here", None
            self.publish_port(port)

    def _follow(self, job: Job, at_port: Dict[str, Tuple[Optional[str], bool]], ports_of: Dict[str, List[str]]) -> None:
        """Where the job's device is in this listing: still at its port, or moved (with its
        job) to the one port that shows its serial, as the flasher follows it; a device change
        when another real serial sits at its port and its own serial is nowhere. (A device
        with the serial that shows elsewhere while the job's port still has it is another
        device.)"""
        seen = ports_of.get(job.serial, [])
        if job.at_port in seen:
            job.twins = set(seen) - {job.at_port}
            return
        if len(seen) == 1:
            self.moved(job, seen[0])
            return
        there = at_port.get(job.at_port, (None, True))[0]
        if not seen and there and there != job.serial:
            self.serial_changed(job, there)

    def _may_start(self, entry: Port, serial: str, online: bool, busy: Dict[str, Job]) -> bool:
        if entry.job is not None and entry.job.result == "running":
            return False
        if entry.done_serial is not None:
            return False
        if serial and serial in busy:
            other = busy[serial]
            if other.at_port == entry.port:  # the job's own device, moved here
                return False
            self.set_note(entry, f"{WAITS}a running job at {other.at_port} has a device with the serial {serial}")
            return False
        if not online:
            self.set_note(entry, "device found, but its serial cannot be read (no permission?): not flashed")
            return False
        return True

    # Jobs.

    def _start_job(self, entry: Port, serial: str) -> Job:
        job = Job(f"{time.strftime('%Y%m%d-%H%M%S')}-{entry.port}-{secrets.token_hex(3)}", entry.port, serial,
                  time.time())
        self.release(entry)
        entry.job, entry.note, entry.no_news = job, None, None
        self.jobs[job.id] = job
        self.router.add(job)
        self.history.start_job(job.id, job.port, serial, self.options.package, recipe_version(self.options.package),
                               job.started_at)
        self.say(f"controller: {entry.port}: job {job.id} for {serial!r}")
        self.publish_port(entry.port)
        self.publish({"type": "history", "job": job.id, "result": job.result})
        self.runner.launch(job)
        return job

    def job_command(self, job: Job) -> List[str]:
        return [self.options.flasher, "-path", self.options.package, "-port", job.port, "-id", job.secret,
                "-address", str(self.address)] + list(self.options.flasher_args)

    # What the router and the supervisor hand over.

    def job_changed(self, job: Job) -> None:
        for port in sorted(job.ports_seen, key=port_key):
            entry = self.ports.get(port)
            if entry is not None and entry.job is job:
                if entry.no_news is not None:
                    entry.no_news = None
                self.publish_port(port)

    def write_log(self, job: Job, kind: str, text: str) -> None:
        self.history.add_log(job.id, time.time(), kind, text)

    def controller_line(self, job: Job, text: str) -> None:
        self.router.log(job, "controller", text)

    def console(self, job: Job, item: Any) -> None:
        self.router.console(job, item)

    def stderr(self, job: Job, line: str) -> None:
        self.router.stderr(job, line)

    def serial_changed(self, job: Job, serial: str, port: Optional[str] = None) -> None:
        """Another device took the place of JOB's device: another serial at its port (seen in
        a listing, or said by the job's own output), or, at PORT, another device with its
        serial."""
        if job.result != "running" or job.changed_to is not None or (serial == job.serial and port is None):
            return
        if job.reported == "success" and port is None:
            # The job is done with its device (its flasher pauses and flushes before it exits):
            # the device now at the port is a new one and gets its own job afterwards.
            self.router.log(job, "controller", f"{serial} came to the port after the job reported success")
            return
        if self.serial_may_change and port is None:
            self.router.log(job, "controller", f"the device's serial changed: {job.serial} → {serial}")
            job.serial = serial
            return
        job.changed_to, job.changed_at = serial, port or job.at_port
        change = self.change_text(job)
        self.router.log(job, "controller", f"{change}: the job is ended")
        self.say(f"controller: {job.port}: job {job.id}: {change}: ending it")
        self.runner.stop(job)

    @staticmethod
    def change_text(job: Job) -> str:
        if job.changed_to == job.serial:
            return (f"device changed during the job: {job.serial} at {job.at_port} → {job.changed_to} at "
                    f"{job.changed_at}")
        return f"device changed during the job: {job.serial} → {job.changed_to}"

    # The ends.

    def stop_job(self, job_id: str) -> bool:
        """A person stops a running job (by its public id); False when no such job runs."""
        job = self.jobs.get(job_id)
        if job is None:
            return False
        if not job.stop_requested:
            job.stop_requested = True
            self.router.log(job, "controller", "stopped from the page or the API")
            self.say(f"controller: {job.port}: job {job.id}: stopping it")
            self.runner.stop(job)
        return True

    def finish(self, job: Job, status: Optional[int]) -> None:
        job.exit_status = status
        job.ended_at = time.time()
        if self.stopping:
            job.result, job.error_text = "interrupted", INTERRUPTED_TEXT
        elif job.changed_to is not None:
            job.result, job.error_code = "failed", None
            job.error_text = f"{self.change_text(job)}; both may be partly flashed"
        elif job.stop_requested:
            job.result, job.error_text = "stopped", STOPPED_TEXT
        elif job.reported == "success" and status == 0:
            # (an error text from before is not the job's end)
            job.result, job.error_code, job.error_text = "success", None, None
        else:
            job.result = "failed"
            if job.reported is None:
                ending = (f"was killed by signal {-status}" if status is not None and status < 0
                          else f"exited with status {status}" if status is not None else "did not start")
                job.error_text = f"the flasher {ending} without reporting a result"
            elif job.reported == "success" and job.error_text is None:
                job.error_text = f"the flasher reported success but exited with status {status}"
            elif job.error_text is None:
                job.error_text = f"the flasher reported a failure without its message (exit status {status})"
        self.history.end_job(job.id, job.ended_at, job.result, job.progress, status, job.error_code,
                             job.error_text, serial=job.serial)
        del self.jobs[job.id]
        self.router.remove(job)
        # Every port the device went to during the job (it may not have shown in a listing
        # there yet) waits until it leaves.
        for port in job.ports_seen:
            entry = self.port_entry(port)
            if entry.present in (job.serial, None) or port == job.port:
                entry.done_serial, entry.absent_count = job.serial, 0
        for entry in self.ports.values():
            if entry.job is job and entry.note and not entry.note.startswith(WAITS):
                entry.note = None
        if job.changed_to is not None and job.changed_at is not None:
            # The device now at the port may be partly flashed: it waits until it has left.
            for entry in self.ports.values():
                if entry.present == job.changed_to and entry.port in job.ports_seen:
                    entry.done_serial, entry.absent_count = job.changed_to, 0
                    self.hold(entry)
            entry = self.port_entry(job.changed_at)
            entry.done_serial, entry.absent_count = job.changed_to, 0
            if job.changed_to == job.serial:
                entry.note = (f"{WAITS}{job.changed_to} here was seen with the device of the job at {job.port} "
                              "and may be partly flashed; unplug it")
            else:
                entry.note = (f"{WAITS}{job.changed_to} came here during the job of {job.serial} and may be "
                              "partly flashed; unplug it")
            self.hold(entry)
        self.port_entry(job.port).no_news = None
        details = " ".join(str(part) for part in (job.error_code, job.error_text) if part)
        self.say(f"controller: {job.port}: job {job.id} {job.result}"
                 + (f" ({details})" if job.result != "success" and details else ""))
        shown = {job.port, job.at_port} | job.ports_seen
        if job.changed_at is not None:
            shown.add(job.changed_at)
        for port in sorted(shown, key=port_key):
            if port in self.ports:
                self.publish_port(port)
        self.publish({"type": "history", "job": job.id, "result": job.result})

    def check_news(self, now: Optional[float] = None) -> None:
        """Tiles of jobs without a report for longer than the limit say for how long. The
        pages are sent the tile when it begins to say so (they count on by themselves); the
        API's figure is that of the last look, about once a second."""
        now = time.monotonic() if now is None else now
        for job in self.jobs.values():
            entry = self.ports.get(job.port)
            if entry is None or entry.job is not job:
                continue
            quiet = now - job.last_news
            no_news = int(quiet) if quiet >= self.no_news_seconds else None
            begins = (no_news is None) != (entry.no_news is None)
            entry.no_news = no_news
            if begins:
                self.publish_port(job.port)

    def connection_closed(self, connection: str) -> None:
        self.router.connection_closed(connection)

    def history_writable(self, writable: bool) -> None:
        """The history could not be written for a while, or is written again: the pages
        refresh theirs."""
        self.publish({"type": "history", "job": None, "result": None, "writable": writable})
