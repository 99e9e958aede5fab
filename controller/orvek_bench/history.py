"""The bench's history in SQLite: one row per job, its log line by line.

Every change of a job is one transaction, so a controller that dies loses nothing it had
seen; the journal is WAL so that the page's reads do not wait for the jobs' writes. The
changes are written in order by a thread of their own: another program that holds the file
(a backup, an sqlite3 shell) makes them wait, and they are retried until they are written,
while the bench, its page and the jobs' reports go on. The schema
is versioned with PRAGMA user_version: MIGRATIONS[n] takes a database from version n to n+1,
and a database is brought up to date when it is opened."""
from __future__ import annotations

import datetime
import queue
import sqlite3
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

RESULTS = ("running", "success", "failed", "interrupted", "stopped")

MIGRATIONS = [
    """
    CREATE TABLE jobs (
        seq            INTEGER PRIMARY KEY AUTOINCREMENT,
        id             TEXT NOT NULL UNIQUE,
        port           TEXT NOT NULL,
        serial         TEXT NOT NULL,
        package        TEXT NOT NULL,
        recipe_version TEXT,
        started_at     TEXT NOT NULL,
        ended_at       TEXT,
        result         TEXT NOT NULL CHECK (result IN ('running', 'success', 'failed', 'interrupted')),
        progress       INTEGER NOT NULL DEFAULT 0,
        exit_status    INTEGER,
        error_code     INTEGER,
        error_text     TEXT
    );
    CREATE INDEX jobs_by_result ON jobs (result, seq);
    CREATE TABLE log_lines (
        job_seq INTEGER NOT NULL REFERENCES jobs (seq),
        n       INTEGER NOT NULL,
        at      TEXT NOT NULL,
        kind    TEXT NOT NULL,
        text    TEXT NOT NULL,
        PRIMARY KEY (job_seq, n)
    );
    """,
    # A job a person stopped: "stopped". (SQLite changes a CHECK only by making the table anew.)
    """
    CREATE TABLE jobs_new (
        seq            INTEGER PRIMARY KEY AUTOINCREMENT,
        id             TEXT NOT NULL UNIQUE,
        port           TEXT NOT NULL,
        serial         TEXT NOT NULL,
        package        TEXT NOT NULL,
        recipe_version TEXT,
        started_at     TEXT NOT NULL,
        ended_at       TEXT,
        result         TEXT NOT NULL CHECK (result IN ('running', 'success', 'failed', 'interrupted', 'stopped')),
        progress       INTEGER NOT NULL DEFAULT 0,
        exit_status    INTEGER,
        error_code     INTEGER,
        error_text     TEXT
    );
    INSERT INTO jobs_new SELECT * FROM jobs;
    DROP TABLE jobs;
    ALTER TABLE jobs_new RENAME TO jobs;
    CREATE INDEX jobs_by_result ON jobs (result, seq);
    CREATE INDEX jobs_by_serial ON jobs (serial);
    """,
    # The phones held back because they may be partly flashed: they wait until they have left,
    # also across a restart.
    """
    CREATE TABLE held (
        port   TEXT PRIMARY KEY,
        serial TEXT NOT NULL,
        note   TEXT
    );
    """,
]

INTERRUPTED_TEXT = "the controller stopped while this job ran"
# How long one statement waits for a lock held by another program before it is tried again
# (the lock on the connection is held meanwhile, so the page's reads wait at most this long).
BUSY_TIMEOUT_SECONDS = 0.5
RETRY_SECONDS = 0.5
# A read of the API waits this long for the writes made before it.
READ_WAIT_SECONDS = 2.0
# At the end, the writes left are given this long.
CLOSE_WAIT_SECONDS = 30.0

_JOB_COLUMNS = ("id", "port", "serial", "package", "recipe_version", "started_at", "ended_at", "result",
                "progress", "exit_status", "error_code", "error_text")


def iso_time(seconds: float) -> str:
    """A time stamp as the database keeps it: UTC, ISO 8601, milliseconds (sorts as text)."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def _text(value: Optional[str]) -> Optional[str]:
    """VALUE as SQLite takes it: valid Unicode (a lone surrogate cannot be written)."""
    if value is None:
        return None
    try:
        value.encode("utf-8")
        return value
    except UnicodeEncodeError:
        return value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")


def _integer(value: Optional[int]) -> Optional[int]:
    """VALUE as SQLite takes it (64 bits), else None."""
    return value if value is None or -(1 << 63) <= value < (1 << 63) else None


class History:
    def __init__(self, path: str) -> None:
        self._db = sqlite3.connect(path, isolation_level=None, timeout=BUSY_TIMEOUT_SECONDS,
                                   check_same_thread=False)
        self._use = threading.Lock()
        self._writes: "queue.Queue[Optional[Callable[[], Any]]]" = queue.Queue()
        self._failing: Optional[str] = None
        self._log_counts: Dict[str, Tuple[int, int]] = {}
        # Called (on the writer thread) with False when changes begin to wait, True when they
        # are written again.
        self.on_writable: Callable[[bool], None] = lambda writable: None
        self._retrying(lambda: self._db.execute("PRAGMA journal_mode=WAL"), opening=True)
        self._db.execute("PRAGMA synchronous=NORMAL")
        # The migrations make tables anew: the references are checked once they are done.
        self._retrying(self._migrate, opening=True)
        self._db.execute("PRAGMA foreign_keys=ON")
        self._writer = threading.Thread(target=self._write_all, name="history", daemon=True)
        self._writer.start()

    def _retrying(self, change: Callable[[], Any], opening: bool = False) -> Any:
        """Makes CHANGE, again and again while the database is locked or cannot be written,
        saying so once; other errors are said and the change is dropped. While OPENING, only a
        lock is waited for: any other error is raised."""
        while True:
            try:
                with self._use:
                    result = change()
            except sqlite3.OperationalError as error:
                if opening and "locked" not in str(error) and "busy" not in str(error):
                    raise
                if self._failing != str(error):
                    first = self._failing is None
                    self._failing = str(error)
                    print(f"controller: writing the history failed ({error}): trying again", flush=True)
                    if first and not opening:
                        self._tell(False)
                time.sleep(RETRY_SECONDS)
                continue
            except Exception as error:  # noqa: BLE001 - no change may end the writer
                if opening:
                    raise
                print(f"controller: a change of the history was refused and is lost: {error!r}", flush=True)
                return None
            if self._failing is not None:
                self._failing = None
                print("controller: the history is written again", flush=True)
                self._tell(True)
            return result

    def _tell(self, writable: bool) -> None:
        try:
            self.on_writable(writable)
        except Exception as error:  # noqa: BLE001
            print(f"controller: telling the pages of the history failed: {error!r}", flush=True)

    def _write_all(self) -> None:
        while True:
            change = self._writes.get()
            try:
                if change is None:
                    return
                self._retrying(change)
            finally:
                self._writes.task_done()

    def _later(self, change: Callable[[], Any]) -> None:
        self._writes.put(change)

    def flush(self, timeout: Optional[float] = None) -> bool:
        """Waits until the changes made so far are written; False when TIMEOUT passed first."""
        done = self._writes.all_tasks_done
        with done:
            return done.wait_for(lambda: self._writes.unfinished_tasks == 0, timeout)

    def _migrate(self) -> None:
        version = self._db.execute("PRAGMA user_version").fetchone()[0]
        if version > len(MIGRATIONS):
            raise RuntimeError(f"the database is of schema version {version}, newer than this controller "
                               f"({len(MIGRATIONS)})")
        self._db.execute("PRAGMA foreign_keys=OFF")
        for target in range(version, len(MIGRATIONS)):
            try:
                self._db.executescript(f"BEGIN; {MIGRATIONS[target]}; PRAGMA user_version = {target + 1}; COMMIT;")
            except sqlite3.Error:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise

    def _transaction(self) -> Any:
        db = self._db

        class Transaction:
            def __enter__(self) -> None:
                if not db.in_transaction:
                    db.execute("BEGIN")

            def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
                if db.in_transaction:
                    db.execute("COMMIT" if kind is None else "ROLLBACK")

        return Transaction()

    def close(self) -> None:
        if not self.flush(CLOSE_WAIT_SECONDS):
            print(f"controller: {self._writes.unfinished_tasks} changes of the history could not be written",
                  flush=True)
        else:
            self._writes.put(None)
            self._writer.join()
        with self._use:
            self._db.close()

    def mark_interrupted(self) -> List[str]:
        """Jobs left running by a controller that died: interrupted, now. Returns their ids."""
        self.flush()

        def change() -> List[str]:
            with self._transaction():
                ids = [row[0] for row in self._db.execute("SELECT id FROM jobs WHERE result = 'running'")]
                self._db.execute("UPDATE jobs SET result = 'interrupted', ended_at = ?, error_text = ? "
                                 "WHERE result = 'running'", (iso_time(time.time()), INTERRUPTED_TEXT))
            return ids
        return self._retrying(change) or []

    # The changes of a job: made in order, later, by the writer thread.

    def start_job(self, job_id: str, port: str, serial: str, package: str, recipe_version: Optional[str],
                  started_at: float) -> None:
        def change() -> None:
            with self._transaction():
                cursor = self._db.execute(
                    "INSERT INTO jobs (id, port, serial, package, recipe_version, started_at, result) "
                    "VALUES (?, ?, ?, ?, ?, ?, 'running')",
                    (job_id, _text(port), _text(serial), _text(package), _text(recipe_version),
                     iso_time(started_at)))
            self._log_counts[job_id] = (int(cursor.lastrowid or 0), 0)
        self._later(change)

    def add_log(self, job_id: str, at: float, kind: str, text: str) -> None:
        def change() -> None:
            if job_id not in self._log_counts:  # its job's row could not be written
                return
            seq, count = self._log_counts[job_id]
            with self._transaction():
                self._db.execute("INSERT INTO log_lines (job_seq, n, at, kind, text) VALUES (?, ?, ?, ?, ?)",
                                 (seq, count, iso_time(at), kind, _text(text)))
            self._log_counts[job_id] = (seq, count + 1)
        self._later(change)

    def end_job(self, job_id: str, ended_at: float, result: str, progress: int, exit_status: Optional[int],
                error_code: Optional[int], error_text: Optional[str], serial: Optional[str] = None) -> None:
        def change() -> None:
            with self._transaction():
                self._db.execute("UPDATE jobs SET ended_at = ?, result = ?, progress = ?, exit_status = ?, "
                                 "error_code = ?, error_text = ?, serial = COALESCE(?, serial) WHERE id = ?",
                                 (iso_time(ended_at), result, progress if 0 <= progress <= 100 else 0, _integer(exit_status),
                                  _integer(error_code), _text(error_text), _text(serial), job_id))
            self._log_counts.pop(job_id, None)
        self._later(change)

    def hold(self, port: str, serial: str, note: Optional[str]) -> None:
        def change() -> None:
            with self._transaction():
                self._db.execute("INSERT OR REPLACE INTO held (port, serial, note) VALUES (?, ?, ?)",
                                 (_text(port), _text(serial), _text(note)))
        self._later(change)

    def release(self, port: str) -> None:
        def change() -> None:
            with self._transaction():
                self._db.execute("DELETE FROM held WHERE port = ?", (_text(port),))
        self._later(change)

    # Reads: they see the changes made before them unless those wait for a lock for long.

    def _read(self, query: Callable[[], Any]) -> Any:
        self.flush(READ_WAIT_SECONDS)
        with self._use:
            return query()

    def jobs(self, result: Optional[str] = None, limit: int = 500) -> List[Dict[str, Any]]:
        """Newest first; only those with RESULT when given."""
        where, args = ("WHERE result = ?", (result,)) if result else ("", ())
        rows = self._read(lambda: self._db.execute(
            f"SELECT {', '.join(_JOB_COLUMNS)} FROM jobs {where} ORDER BY seq DESC LIMIT ?",
            args + (limit,)).fetchall())
        return [dict(zip(_JOB_COLUMNS, row)) for row in rows]

    def job_exists(self, job_id: str) -> bool:
        return bool(self._read(lambda: self._db.execute("SELECT 1 FROM jobs WHERE id = ?", (job_id,)).fetchone()))

    def job(self, job_id: str) -> Optional[Dict[str, Any]]:
        """The job with its whole log, or None."""
        def query() -> Optional[Dict[str, Any]]:
            row = self._db.execute(f"SELECT seq, {', '.join(_JOB_COLUMNS)} FROM jobs WHERE id = ?",
                                   (job_id,)).fetchone()
            if row is None:
                return None
            job = dict(zip(_JOB_COLUMNS, row[1:]))
            job["log"] = [{"at": at, "kind": kind, "text": text} for at, kind, text in self._db.execute(
                "SELECT at, kind, text FROM log_lines WHERE job_seq = ? ORDER BY n", (row[0],))]
            return job
        found: Optional[Dict[str, Any]] = self._read(query)
        return found

    def last_per_port(self) -> List[Dict[str, Any]]:
        """The newest job of each port."""
        rows = self._read(lambda: self._db.execute(f"SELECT {', '.join(_JOB_COLUMNS)} FROM jobs "
                                                   "WHERE seq IN (SELECT MAX(seq) FROM jobs GROUP BY port)").fetchall())
        return [dict(zip(_JOB_COLUMNS, row)) for row in rows]

    def held(self) -> List[Tuple[str, str, Optional[str]]]:
        """The ports holding a phone that may be partly flashed: (port, serial, note)."""
        rows = self._read(lambda: self._db.execute("SELECT port, serial, note FROM held ORDER BY port").fetchall())
        return [(str(port), str(serial), note) for port, serial, note in rows]

    def last_finished_per_port(self) -> List[Tuple[str, str]]:
        """For each port, the port and serial of its newest job when that one ended with a
        result of the device's own (success or failed) or was stopped by a person (its phone
        waits until it has left, as after any job); an interrupted one is flashed anew."""
        rows = self._read(lambda: self._db.execute(
            "SELECT port, serial, result FROM jobs WHERE seq IN (SELECT MAX(seq) FROM jobs GROUP BY port)").fetchall())
        return [(port, serial) for port, serial, result in rows if result in ("success", "failed", "stopped")]
