"""The bench's history in SQLite: one row per job, its log line by line.

Every change of a job is one transaction, so a controller that dies loses nothing it had
seen; the journal is WAL so that the page's reads do not wait for the jobs' writes. The schema
is versioned with PRAGMA user_version: MIGRATIONS[n] takes a database from version n to n+1,
and a database is brought up to date when it is opened."""
import datetime
import sqlite3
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

_JOB_COLUMNS = ("id", "port", "serial", "package", "recipe_version", "started_at", "ended_at", "result",
                "progress", "exit_status", "error_code", "error_text")


def iso_time(seconds):
    """A time stamp as the database keeps it: UTC, ISO 8601, milliseconds (sorts as text)."""
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


class History:
    def __init__(self, path):
        self._db = sqlite3.connect(path, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.execute("PRAGMA foreign_keys=ON")
        self._migrate()
        self._log_counts = {}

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
        self._db.close()

    def mark_interrupted(self):
        """Jobs left running by a controller that died: interrupted, now. Returns their ids."""
        with self._transaction():
            ids = [row[0] for row in self._db.execute("SELECT id FROM jobs WHERE result = 'running'")]
            self._db.execute("UPDATE jobs SET result = 'interrupted', ended_at = ?, error_text = ? "
                             "WHERE result = 'running'", (iso_time(time.time()), INTERRUPTED_TEXT))
        return ids

    def start_job(self, job_id, port, serial, package, recipe_version, started_at):
        with self._transaction():
            cursor = self._db.execute(
                "INSERT INTO jobs (id, port, serial, package, recipe_version, started_at, result) "
                "VALUES (?, ?, ?, ?, ?, ?, 'running')", (job_id, port, serial, package, recipe_version, iso_time(started_at)))
        self._log_counts[job_id] = (cursor.lastrowid, 0)

    def add_log(self, job_id, at, kind, text):
        seq, count = self._log_counts[job_id]
        with self._transaction():
            self._db.execute("INSERT INTO log_lines (job_seq, n, at, kind, text) VALUES (?, ?, ?, ?, ?)",
                             (seq, count, iso_time(at), kind, text))
        self._log_counts[job_id] = (seq, count + 1)

    def end_job(self, job_id, ended_at, result, progress, exit_status, error_code, error_text):
        with self._transaction():
            self._db.execute("UPDATE jobs SET ended_at = ?, result = ?, progress = ?, exit_status = ?, "
                             "error_code = ?, error_text = ? WHERE id = ?",
                             (iso_time(ended_at), result, progress, exit_status, error_code, error_text, job_id))
        self._log_counts.pop(job_id, None)

    def jobs(self, result=None, limit=500):
        """Newest first; only those with RESULT when given."""
        where, args = ("WHERE result = ?", (result,)) if result else ("", ())
        rows = self._db.execute(f"SELECT {', '.join(_JOB_COLUMNS)} FROM jobs {where} ORDER BY seq DESC LIMIT ?",
                                args + (limit,))
        return [dict(zip(_JOB_COLUMNS, row)) for row in rows]

    def job(self, job_id):
        """The job with its whole log, or None."""
        row = self._db.execute(f"SELECT seq, {', '.join(_JOB_COLUMNS)} FROM jobs WHERE id = ?", (job_id,)).fetchone()
        if row is None:
            return None
        job = dict(zip(_JOB_COLUMNS, row[1:]))
        job["log"] = [{"at": at, "kind": kind, "text": text} for at, kind, text in self._db.execute(
            "SELECT at, kind, text FROM log_lines WHERE job_seq = ? ORDER BY n", (row[0],))]
        return job

    def last_per_port(self):
        """The newest job of each port."""
        rows = self._db.execute(f"SELECT {', '.join(_JOB_COLUMNS)} FROM jobs "
                                "WHERE seq IN (SELECT MAX(seq) FROM jobs GROUP BY port)")
        return [dict(zip(_JOB_COLUMNS, row)) for row in rows]

    def last_finished_per_port(self):
        """For each port, the port and serial of its newest job when that one ended with a
        result of the device's own (success or failed)."""
        rows = self._db.execute(
            "SELECT port, serial, result FROM jobs WHERE seq IN (SELECT MAX(seq) FROM jobs GROUP BY port)")
        return [(port, serial) for port, serial, result in rows if result in ("success", "failed")]
