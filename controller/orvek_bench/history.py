"""The bench's history in SQLite: one row per job, its log line by line.

Every change of a job is one transaction, so a controller that dies loses nothing it had
seen; the journal is WAL so that the page's reads do not wait for the jobs' writes. The
changes are written in order by a thread of their own: another program that holds the file
(a backup, an sqlite3 shell) makes them wait, and they are retried until they are written,
while the bench, its page and the jobs' reports go on. The schema
is versioned with PRAGMA user_version: MIGRATIONS[n] takes a database from version n to n+1,
and a database is brought up to date when it is opened."""
import datetime
import queue
import sqlite3
import threading
import time

RESULTS = ("running", "success", "failed", "interrupted")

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


def iso_time(seconds):
    """A time stamp as the database keeps it: UTC, ISO 8601, milliseconds (sorts as text)."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


class History:
    def __init__(self, path):
        self._db = sqlite3.connect(path, isolation_level=None, timeout=BUSY_TIMEOUT_SECONDS,
                                   check_same_thread=False)
        self._use = threading.Lock()
        self._writes = queue.Queue()
        self._failing = None
        self._log_counts = {}
        self._retrying(lambda: self._db.execute("PRAGMA journal_mode=WAL"), opening=True)
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("PRAGMA foreign_keys=ON")
        self._retrying(self._migrate, opening=True)
        self._writer = threading.Thread(target=self._write_all, name="history", daemon=True)
        self._writer.start()

    def _retrying(self, change, opening=False):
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
                    self._failing = str(error)
                    print(f"controller: writing the history failed ({error}): trying again", flush=True)
                time.sleep(RETRY_SECONDS)
                continue
            except sqlite3.Error as error:
                if opening:
                    raise
                print(f"controller: a change of the history was refused and is lost: {error}", flush=True)
                return None
            if self._failing is not None:
                self._failing = None
                print("controller: the history is written again", flush=True)
            return result

    def _write_all(self):
        while True:
            change = self._writes.get()
            try:
                if change is None:
                    return
                self._retrying(change)
            finally:
                self._writes.task_done()

    def _later(self, change):
        self._writes.put(change)

    def flush(self, timeout=None):
        """Waits until the changes made so far are written; False when TIMEOUT passed first."""
        done = self._writes.all_tasks_done
        with done:
            return done.wait_for(lambda: self._writes.unfinished_tasks == 0, timeout)

    def _migrate(self):
        version = self._db.execute("PRAGMA user_version").fetchone()[0]
        if version > len(MIGRATIONS):
            raise RuntimeError(f"the database is of schema version {version}, newer than this controller "
                               f"({len(MIGRATIONS)})")
        for target in range(version, len(MIGRATIONS)):
            try:
                self._db.executescript(f"BEGIN; {MIGRATIONS[target]}; PRAGMA user_version = {target + 1}; COMMIT;")
            except sqlite3.Error:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise

    def _transaction(self):
        db = self._db

        class Transaction:
            def __enter__(self):
                if not db.in_transaction:
                    db.execute("BEGIN")

            def __exit__(self, kind, value, trace):
                if db.in_transaction:
                    db.execute("COMMIT" if kind is None else "ROLLBACK")

        return Transaction()

    def close(self):
        if not self.flush(CLOSE_WAIT_SECONDS):
            print(f"controller: {self._writes.unfinished_tasks} changes of the history could not be written",
                  flush=True)
        else:
            self._writes.put(None)
            self._writer.join()
        with self._use:
            self._db.close()

    def mark_interrupted(self):
        """Jobs left running by a controller that died: interrupted, now. Returns their ids."""
        self.flush()

        def change():
            with self._transaction():
                ids = [row[0] for row in self._db.execute("SELECT id FROM jobs WHERE result = 'running'")]
                self._db.execute("UPDATE jobs SET result = 'interrupted', ended_at = ?, error_text = ? "
                                 "WHERE result = 'running'", (iso_time(time.time()), INTERRUPTED_TEXT))
            return ids
        return self._retrying(change) or []

    # The changes of a job: made in order, later, by the writer thread.

    def start_job(self, job_id, port, serial, package, recipe_version, started_at):
        def change():
            with self._transaction():
                cursor = self._db.execute(
                    "INSERT INTO jobs (id, port, serial, package, recipe_version, started_at, result) "
                    "VALUES (?, ?, ?, ?, ?, ?, 'running')",
                    (job_id, port, serial, package, recipe_version, iso_time(started_at)))
            self._log_counts[job_id] = (cursor.lastrowid, 0)
        self._later(change)

    def add_log(self, job_id, at, kind, text):
        def change():
            if job_id not in self._log_counts:  # its job's row could not be written
                return
            seq, count = self._log_counts[job_id]
            with self._transaction():
                self._db.execute("INSERT INTO log_lines (job_seq, n, at, kind, text) VALUES (?, ?, ?, ?, ?)",
                                 (seq, count, iso_time(at), kind, text))
            self._log_counts[job_id] = (seq, count + 1)
        self._later(change)

    def end_job(self, job_id, ended_at, result, progress, exit_status, error_code, error_text):
        def change():
            with self._transaction():
                self._db.execute("UPDATE jobs SET ended_at = ?, result = ?, progress = ?, exit_status = ?, "
                                 "error_code = ?, error_text = ? WHERE id = ?",
                                 (iso_time(ended_at), result, progress, exit_status, error_code, error_text,
                                  job_id))
            self._log_counts.pop(job_id, None)
        self._later(change)

    # Reads: they see the changes made before them unless those wait for a lock for long.

    def _read(self, query):
        self.flush(READ_WAIT_SECONDS)
        with self._use:
            return query()

    def jobs(self, result=None, limit=500):
        """Newest first; only those with RESULT when given."""
        where, args = ("WHERE result = ?", (result,)) if result else ("", ())
        rows = self._read(lambda: self._db.execute(
            f"SELECT {', '.join(_JOB_COLUMNS)} FROM jobs {where} ORDER BY seq DESC LIMIT ?",
            args + (limit,)).fetchall())
        return [dict(zip(_JOB_COLUMNS, row)) for row in rows]

    def job(self, job_id):
        """The job with its whole log, or None."""
        def query():
            row = self._db.execute(f"SELECT seq, {', '.join(_JOB_COLUMNS)} FROM jobs WHERE id = ?",
                                   (job_id,)).fetchone()
            if row is None:
                return None
            job = dict(zip(_JOB_COLUMNS, row[1:]))
            job["log"] = [{"at": at, "kind": kind, "text": text} for at, kind, text in self._db.execute(
                "SELECT at, kind, text FROM log_lines WHERE job_seq = ? ORDER BY n", (row[0],))]
            return job
        return self._read(query)

    def last_per_port(self):
        """The newest job of each port."""
        rows = self._read(lambda: self._db.execute(f"SELECT {', '.join(_JOB_COLUMNS)} FROM jobs "
                                                   "WHERE seq IN (SELECT MAX(seq) FROM jobs GROUP BY port)").fetchall())
        return [dict(zip(_JOB_COLUMNS, row)) for row in rows]

    def last_finished_per_port(self):
        """For each port, the port and serial of its newest job when that one ended with a
        result of the device's own (success or failed)."""
        rows = self._read(lambda: self._db.execute(
            "SELECT port, serial, result FROM jobs WHERE seq IN (SELECT MAX(seq) FROM jobs GROUP BY port)").fetchall())
        return [(port, serial) for port, serial, result in rows if result in ("success", "failed")]
