"""Report routing: what a job said, from its Socket.IO events or its own standard output, checked
value by value and applied to the job it belongs to.

A job's flasher is given a secret id on its command line (never shown on the page, in the API
or in the history); its events carry that id, and events with any other id belong to no job.
The page and the API know a job by its public id alone. So an outsider who follows the page
cannot speak for a job; of the Socket.IO connections that know the secret, the first that
speaks for a job is taken as the job's until it closes; its console lines always count, and a
result there outweighs one in an event.

Every value from outside is checked on its own: a value of the wrong type or out of its range
is refused (said once per job and kind of event, in the controller's output and in the job's
log), texts are made valid Unicode and cut to a length, and a job's log is bounded. Nothing a
report holds can end a thread, a request or the page."""
from __future__ import annotations

import re
import time
from typing import Any, Callable, Dict, Optional, Protocol, Set, Tuple

# A line of a job's log is cut after this many characters (a phone's longest real line, a
# partition table, is a few kilobytes).
MAX_LINE_CHARS = 64 * 1024
# A job's log keeps at most this many lines and characters (a real job writes a few hundred
# lines, some tens of kilobytes); the rest is counted, not kept.
MAX_JOB_LOG_LINES = 20_000
MAX_JOB_LOG_CHARS = 8 * 1024 * 1024
# A tile shows its job's last lines, each cut to this many characters.
TILE_LINE_CHARS = 300
# The failure codes the flasher reports have five digits; a longer number is no code.
CODE = re.compile(r"【Code】 ([0-9]{1,9})(?![0-9])")
# The flasher's note when it follows its device to another port; the events keep the port the
# job was started for, so this line is the only word of the move.
MOVED = re.compile(r"refresh port path:\s*\[([0-9,\s]{1,64})\]")
# The flasher's note of the serial it works with (at its first connection, and when it takes
# a new serial at its port).
SERIAL_NOTE = re.compile(r"^refresh serial_number:\s*(\S.*?)\s*$")
EVENTS = {"feedback_log": ("info", "log"), "feedback_error_log": ("error", "log"),
          "feedback_progress": ("progress", "progress"), "feedback_result": ("result", "result")}
MAX_PORT_PATH = 8


def clean_text(value: str, limit: int = MAX_LINE_CHARS) -> str:
    """VALUE as valid Unicode (lone surrogates and NUL replaced), cut after LIMIT characters
    with a note of how much was cut."""
    if len(value) > limit:
        value = value[:limit] + f" … ({len(value) - limit} characters cut)"
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        value = value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    return value.replace("\x00", "\ufffd")


def trusted_on_console(serial: str) -> bool:
    """Whether a console line names SERIAL as it is (no line break, control character or
    replacement)."""
    return serial.isprintable() and "\ufffd" not in serial


def clean_progress(value: Any) -> Optional[int]:
    """A percentage from 0 to 100 as an event or a console line gives it, else None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        number = value
    elif isinstance(value, str) and 0 < len(value) <= 3 and value.isascii() and value.isdigit():
        number = int(value)
    else:
        return None
    return number if 0 <= number <= 100 else None


def clean_port_path(value: Any) -> Optional[str]:
    """A port path of an event ([1, 4, 2]) as port text ("1-4-2"), else None."""
    if not isinstance(value, list) or not 0 < len(value) <= MAX_PORT_PATH:
        return None
    if not all(isinstance(n, int) and not isinstance(n, bool) and 0 <= n <= 255 for n in value):
        return None
    return "-".join(str(n) for n in value)


class JobLike(Protocol):
    """What the router needs of a job (bench.Job)."""
    id: str
    secret: str
    serial: str
    progress: int
    progress_by: Optional[str]
    reported: Optional[str]
    reported_by: Optional[str]
    connection: Optional[str]
    error_code: Optional[int]
    error_text: Optional[str]
    last_news: float
    refused: Set[str]
    log_lines: int
    log_chars: int
    ports_seen: Set[str]

    def add_tile_line(self, kind: str, text: str) -> None: ...

    def got_result(self) -> None: ...


class Sink(Protocol):
    """Where the router's findings go (the bench)."""

    def job_changed(self, job: Any) -> None: ...

    def serial_changed(self, job: Any, serial: str) -> None: ...

    def moved(self, job: Any, port: str) -> None: ...

    def write_log(self, job: Any, kind: str, text: str) -> None: ...


class ReportRouter:
    def __init__(self, sink: Sink, say: Callable[[str], None] = lambda text: print(text, flush=True),
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.sink = sink
        self.say = say
        self.clock = clock
        self._by_secret: Dict[str, Any] = {}
        self._unknown_told: Set[str] = set()

    def add(self, job: Any) -> None:
        self._by_secret[job.secret] = job

    def remove(self, job: Any) -> None:
        self._by_secret.pop(job.secret, None)

    # From outside: the Socket.IO events.

    def event(self, name: str, report: Any, connection: str) -> None:
        """One Socket.IO event NAME with its argument REPORT, from CONNECTION."""
        if name not in EVENTS:
            return
        kind, member = EVENTS[name]
        if not isinstance(report, dict) or not isinstance(report.get("id"), str):
            self._unknown(connection, name)
            return
        job = self._by_secret.get(report["id"])
        if job is None:
            self._unknown(connection, name)
            return
        if job.connection is None:
            job.connection = connection
        elif connection != job.connection:
            return
        port = clean_port_path(report.get("portPath")) if "portPath" in report else None
        if "portPath" in report and port is None:
            self.refuse(job, name, "its portPath is not a list of port numbers")
        elif port is not None:
            job.ports_seen.add(port)
        self.apply(job, kind, report.get(member), "socket.io", name)

    def connection_closed(self, connection: str) -> None:
        """A Socket.IO connection closed: the jobs it spoke for take the next that speaks."""
        for job in self._by_secret.values():
            if job.connection == connection:
                job.connection = None
        self._unknown_told.discard(connection)

    def _unknown(self, connection: str, name: str) -> None:
        if connection not in self._unknown_told:
            self._unknown_told.add(connection)
            self.say(f"controller: a Socket.IO connection sent {name} for no job of this bench: "
                     "ignored (said once per connection)")

    # From the job itself: its standard output and error.

    def console(self, job: Any, item: Tuple[str, ...]) -> None:
        """One item of the job's console reader: ("note", text) or ("report", key, value)."""
        job.last_news = self.clock()
        if item[0] == "note":
            note = clean_text(item[1])
            moved = MOVED.search(note)
            if moved:
                self.sink.moved(job, "-".join(n.strip() for n in moved.group(1).split(",")))
            serial = SERIAL_NOTE.match(note)
            # A serial with a line break or another character the console does not carry
            # as it is shows cut or changed in this line: only the listings speak for it.
            if serial and trusted_on_console(job.serial) and serial.group(1) != job.serial.strip():
                self.sink.serial_changed(job, serial.group(1))
            if note.strip():
                self.log(job, "note", note, publish=False)
        elif item[1] in ("info", "error", "progress", "result"):
            self.apply(job, item[1], item[2], "console", "console " + item[1])
        else:
            self.refuse(job, "console " + clean_text(item[1], 40), "no such report")

    def stderr(self, job: Any, line: str) -> None:
        job.last_news = self.clock()
        if line.strip():
            self.log(job, "stderr", clean_text(line))

    # The reports.

    def apply(self, job: Any, kind: str, value: Any, channel: str, name: str) -> None:
        """One report of JOB: KIND is info, error, progress or result; NAME the event's kind
        as the refusals say it."""
        job.last_news = self.clock()
        if kind in ("info", "error"):
            if not isinstance(value, str):
                self.refuse(job, name, f"its text is a {type(value).__name__}")
                return
            text = clean_text(value)
            if kind == "error":
                match = CODE.search(text)
                if match and job.error_code is None:
                    job.error_code = int(match.group(1))
                job.error_text = text.strip("\n")
            self.log(job, kind, text)
        elif kind == "progress":
            progress = clean_progress(value)
            if progress is None:
                self.refuse(job, name, "its progress is not a whole number from 0 to 100")
                return
            # The tile shows the latest figure (a retried download starts over). Console
            # lines may repeat events that did not reach the server earlier, after the live
            # ones: once the job's events gave a figure, a console figure counts only when
            # it is higher.
            # Once the result is in, the figures that still come are repeats.
            if job.reported is not None:
                return
            if channel == "console" and job.progress_by == "socket.io" and progress <= job.progress:
                return
            if channel != "console":
                job.progress_by = channel
            elif job.progress_by is None:
                job.progress_by = channel
            if progress != job.progress:
                job.progress = progress
                self.sink.job_changed(job)
        elif kind == "result":
            if value not in ("success", "fail"):
                self.refuse(job, name, "its result is neither success nor fail")
                return
            # The first result stands, unless the job's console says otherwise.
            if job.reported is None or (channel == "console" and job.reported_by != "console"):
                job.reported, job.reported_by = value, channel
                job.got_result()
                self.log(job, "result", f"{value} (by {channel})", publish=False)

    def refuse(self, job: Any, name: str, why: str) -> None:
        """Says once per job and kind of event that such an event was refused."""
        if name in job.refused:
            return
        job.refused.add(name)
        text = f"refused {name}: {why} (said once per job)"
        self.say(f"controller: job {job.id}: {text}")
        self.log(job, "controller", text)

    def log(self, job: Any, kind: str, text: str, publish: bool = True) -> None:
        """A line of JOB's log, kept while the job's log is within its bounds."""
        if job.log_lines >= MAX_JOB_LOG_LINES or job.log_chars + len(text) > MAX_JOB_LOG_CHARS:
            if "log limit" not in job.refused:
                job.refused.add("log limit")
                note = (f"the job's log reached its limit ({MAX_JOB_LOG_LINES} lines, "
                        f"{MAX_JOB_LOG_CHARS} characters): later lines are not kept")
                self.say(f"controller: job {job.id}: {note}")
                self.sink.write_log(job, "controller", note)
            return
        job.log_lines += 1
        job.log_chars += len(text)
        self.sink.write_log(job, kind, text)
        # The tile shows what a person reads: no empty answers, notes or result lines.
        if kind in ("info", "error", "stderr", "controller") and text.strip():
            job.add_tile_line(kind, text.strip("\n"))
        if publish:
            self.sink.job_changed(job)
