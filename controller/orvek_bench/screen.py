"""Read-only views for the bench's screen: the package at work (name, recipe version, a digest
of its files), the counters of the last hour, the history searched by serial and filtered by
port, result and time, the same as CSV, and a job's own page.

They read the history database through read-only connections of their own (the journal is
WAL, so they never wait for the jobs' writes), after the writes queued before them
(History.flush). A watcher notices every change written to the database, also those that
waited for another program's lock, and tells the pages, which then read the history again."""
from __future__ import annotations

import asyncio
import collections
import csv
import datetime
import hashlib
import io
import json
import os
import re
import sqlite3
import threading
import time
import typing
import urllib.parse
from typing import Any, Callable, Iterator

from aiohttp import web

from .bench import recipe_version
from .history import _JOB_COLUMNS as COLUMNS
from .history import READ_WAIT_SECONDS, RESULTS, iso_time

STATIC = os.path.join(os.path.dirname(__file__), "static")
HOUR_SECONDS = 3600
WATCH_SECONDS = 0.5
CSV_BATCH = 1000
SEARCH_LIMIT = 100000
PORT = re.compile(r"\d{1,3}(-\d{1,3}){0,7}")
# A spreadsheet takes a cell that starts with one of these as a formula (or, for tab and line
# ends, may shift it into one): such a cell gets a leading apostrophe, which shows it as text.
FORMULA_STARTS = ("=", "+", "-", "@", "|", "%", "\t", "\r", "\n", "\uff1d", "\uff0b", "\uff0d", "\uff20")


class BadQuery(ValueError):
    pass


def connect_read_only(path: str) -> sqlite3.Connection:
    db = sqlite3.connect(f"file:{urllib.parse.quote(os.path.abspath(path))}?mode=ro", uri=True,
                         timeout=READ_WAIT_SECONDS, check_same_thread=False)
    # A text that is not UTF-8 (written by another program) is read with replacements.
    db.text_factory = lambda raw: raw.decode("utf-8", "replace")
    return db


def parse_time(name: str, text: str) -> str:
    """An ISO 8601 time (UTC when it names no offset) as the database writes times."""
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        raise BadQuery(f"{name} must be a time such as 2027-01-04T08:00:00Z") from None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    try:
        return iso_time(moment.timestamp())
    except (OverflowError, ValueError, OSError):  # a year the offset takes out of range
        raise BadQuery(f"{name} must be a time from the years 1 to 9999 in UTC") from None


def history_filter(query: Any) -> tuple[str, list[Any], int | None]:
    """The WHERE clause, its arguments and the limit that the query parameters ask for:
    serial (a part of it, in any letter case), port (exact), result, from and to (started in [from, to)), limit."""
    where, args = [], []
    serial = query.get("serial", "")
    if serial:
        if len(serial) > 200:
            raise BadQuery("serial must be at most 200 characters")
        where.append("instr(upper(serial), upper(?)) > 0")  # letter case aside (ASCII)
        args.append(serial)
    port = query.get("port", "")
    if port:
        if not PORT.fullmatch(port):
            raise BadQuery("port must be a port path such as 1-4-2")
        where.append("port = ?")
        args.append(port)
    result = query.get("result", "")
    if result:
        if result not in RESULTS:
            raise BadQuery(f"result must be one of {', '.join(RESULTS)}")
        where.append("result = ?")
        args.append(result)
    for name, test in (("from", "started_at >= ?"), ("to", "started_at < ?")):
        if query.get(name, ""):
            where.append(test)
            args.append(parse_time(name, query[name]))
    limit = query.get("limit", "")
    if limit and (not (limit.isascii() and limit.isdigit()) or not 0 < int(limit) <= SEARCH_LIMIT):
        raise BadQuery(f"limit must be a whole number from 1 to {SEARCH_LIMIT}")
    return " AND ".join(where), args, int(limit) if limit else None


def csv_cell(value: Any) -> Any:
    """A value as a CSV cell that no spreadsheet runs: texts that would start a formula get a
    leading apostrophe (the numbers the controller wrote stay numbers)."""
    if isinstance(value, str) and value.lstrip(" ").startswith(FORMULA_STARTS):
        return "'" + value
    return value


def package_digest(package: str) -> str:
    """SHA-256 over the package's files, as `sha256sum` lists them, sorted by path:
        cd PACKAGE && find . \\( -type f -o -xtype f \\) -printf '%P\\0' | LC_ALL=C sort -z |
            xargs -0 sha256sum | sha256sum"""
    listing = hashlib.sha256()
    for relative in package_files(package):
        content = hashlib.sha256()
        with open(os.path.join(package, relative), "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                content.update(block)
        listing.update(f"{content.hexdigest()}  {relative}\n".encode("utf-8", "surrogateescape"))
    return listing.hexdigest()


def package_files(package: str) -> list[str]:
    """The package's regular files (and links to such), relative, in byte order of their paths."""
    found = []
    for folder, _, names in os.walk(package):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                found.append(os.path.relpath(path, package))
    return sorted(found, key=lambda p: p.encode("utf-8", "surrogateescape"))


def _files_signature(package: str) -> tuple[tuple[str, int, int], ...]:
    signature = []
    for relative in package_files(package):
        info = os.stat(os.path.join(package, relative))
        signature.append((relative, info.st_size, info.st_mtime_ns))
    return tuple(signature)


class PackageInfo:
    """The package's name, recipe version and digest; the digest is made again (in a thread of
    its own) when a file of the package changed, and is None meanwhile."""

    def __init__(self, package: str):
        self.package = package
        self._lock = threading.Lock()
        self._signature: tuple[tuple[str, int, int], ...] | None = None
        self._digest: str | None = None
        self._error: str | None = None
        self._making = False

    def view(self) -> dict[str, Any]:
        try:
            signature = _files_signature(self.package)
        except OSError as error:
            return {"name": os.path.basename(self.package), "path": self.package,
                    "recipe_version": None, "digest": None, "digest_error": str(error)}
        with self._lock:
            if signature != self._signature and not self._making:
                self._making = True
                threading.Thread(target=self._make, args=(signature,), daemon=True, name="digest").start()
            digest = self._digest if signature == self._signature else None
            failure = self._error if signature == self._signature else None
        return {"name": os.path.basename(self.package), "path": self.package,
                "recipe_version": recipe_version(self.package), "digest": digest, "digest_error": failure}

    def _make(self, signature: tuple[tuple[str, int, int], ...]) -> None:
        digest, error = None, None
        try:
            digest = package_digest(self.package)
        except OSError as failure:
            error = str(failure)
        with self._lock:
            self._signature, self._digest, self._error, self._making = signature, digest, error, False


def last_hour(db: sqlite3.Connection, now: float) -> dict[str, Any]:
    """What the jobs that ended in the hour before NOW did, counted in phones (distinct
    serials: a phone flashed twice counts once, two phones with one serial count as one):
    succeeded, the phones with a success; failed, those with a failed job and no success;
    stopped and interrupted likewise, without a success or failure; the yield, succeeded of
    succeeded and failed; phones per hour, succeeded. "jobs" counts the jobs by result."""
    span = (iso_time(now - HOUR_SECONDS), iso_time(now))
    jobs = dict(db.execute("SELECT result, COUNT(*) FROM jobs WHERE ended_at >= ? AND ended_at <= ? "
                           "GROUP BY result", span).fetchall())
    outcome: dict[str, str] = {}
    rank = {"success": 4, "failed": 3, "stopped": 2, "interrupted": 1}
    for serial, result in db.execute("SELECT serial, result FROM jobs WHERE ended_at >= ? AND ended_at <= ?", span):
        if rank.get(result, 0) > rank.get(outcome.get(serial, ""), 0):
            outcome[serial] = result
    counts = collections.Counter(outcome.values())
    succeeded, failed = counts["success"], counts["failed"]
    return {"succeeded": succeeded, "failed": failed, "stopped": counts["stopped"],
            "interrupted": counts["interrupted"],
            "yield": round(succeeded / (succeeded + failed), 4) if succeeded + failed else None,
            "phones_per_hour": succeeded, "jobs": {result: jobs.get(result, 0) for result in rank}}


def port_counts(views: list[dict[str, Any]]) -> dict[str, int]:
    """Flashing: running jobs (a phone that moved shows its job at both ports). Waiting: ports
    holding a phone that no job has had there yet (one about to start, or one held back: its
    note says why)."""
    flashing = len({(v.get("job") or {}).get("id") for v in views if v.get("state") == "flashing"})
    waiting = sum(1 for v in views if v.get("present") and v.get("state") != "flashing"
                  and (v.get("job") or {}).get("serial") != v.get("serial"))
    return {"flashing": flashing, "waiting": waiting}


class Screen:
    def __init__(self, bench: Any):
        self.bench = bench
        self.path = os.path.abspath(bench.options.db)
        self.package = PackageInfo(bench.options.package)

    def _reading(self, query: Callable[[sqlite3.Connection], Any], flush: bool = True) -> Any:
        if flush:
            self.bench.history.flush(READ_WAIT_SECONDS)
        db = connect_read_only(self.path)
        try:
            return query(db)
        finally:
            db.close()

    def search(self, where: str, args: list[Any], limit: int | None) -> list[dict[str, Any]]:
        sql = (f"SELECT {', '.join(COLUMNS)} FROM jobs {'WHERE ' + where if where else ''} "
               "ORDER BY seq DESC LIMIT ?")
        rows = self._reading(lambda db: db.execute(sql, args + [limit or 500]).fetchall())
        return [dict(zip(COLUMNS, row)) for row in rows]

    def csv_batches(self, where: str, args: list[Any], limit: int | None) -> Iterator[Callable[[], str]]:
        """The CSV text in pieces, newest job first; each piece is a call that reads it."""
        state: dict[str, Any] = {"before": None, "left": limit if limit is not None else -1, "header": True}

        def piece() -> str:
            out = io.StringIO()
            writer = csv.writer(out, lineterminator="\r\n")
            if state["header"]:
                state["header"] = False
                out.write("\ufeff")  # spreadsheets read the file as UTF-8 then
                writer.writerow(COLUMNS)
            tests = [where] if where else []
            batch_args = list(args)
            if state["before"] is not None:
                tests.append("seq < ?")
                batch_args.append(state["before"])
            size = CSV_BATCH if state["left"] < 0 else min(CSV_BATCH, state["left"])
            # The first piece waits for the writes before the export, the others do not.
            sql = (f"SELECT seq, {', '.join(COLUMNS)} FROM jobs {'WHERE ' + ' AND '.join(tests) if tests else ''} "
                   "ORDER BY seq DESC LIMIT ?")
            rows = self._reading(lambda db: db.execute(sql, batch_args + [size]).fetchall(),
                                 flush=state["before"] is None) if size else []
            for row in rows:
                writer.writerow([csv_cell(v) for v in row[1:]])
            if state["left"] > 0:
                state["left"] -= len(rows)
            state["before"] = rows[-1][0] if rows else None
            state["done"] = len(rows) < size or state["left"] == 0
            return out.getvalue()

        state["done"] = False
        while not state["done"]:
            yield piece

    def summary(self, views: list[dict[str, Any]]) -> dict[str, Any]:
        """VIEWS: the ports' views, taken where the bench runs (not on a thread of the reads)."""
        now = time.time()
        hour = self._reading(lambda db: last_hour(db, now))
        return {"package": self.package.view(), "ports": port_counts(views),
                "last_hour": hour, "at": iso_time(now)}

    def history_signature(self, db: sqlite3.Connection) -> tuple[Any, ...]:
        return tuple(db.execute("SELECT (SELECT MAX(seq) FROM jobs), "
                          "(SELECT COUNT(*) FROM jobs WHERE result = 'running')").fetchone())

    async def watch_history(self) -> None:
        """Publishes {"type": "history"} whenever a job was added to the database or ended
        there, whenever that was written (after a lock of another program, say)."""
        state: dict[str, Any] = {"db": None, "version": None, "signature": None}

        def look() -> bool:
            if state["db"] is None:
                state["db"] = connect_read_only(self.path)
            db = typing.cast(sqlite3.Connection, state["db"])
            version = db.execute("PRAGMA data_version").fetchone()[0]
            if version == state["version"]:
                return False
            state["version"] = version
            signature = self.history_signature(db)
            changed = state["signature"] is not None and signature != state["signature"]
            state["signature"] = signature
            return changed

        try:
            while True:
                try:
                    if await asyncio.to_thread(look):
                        self.bench.publish({"type": "history"})
                except sqlite3.Error as error:
                    print(f"controller: reading the history for the page failed ({error}): trying again",
                          flush=True)
                    if state["db"] is not None:
                        state["db"].close()
                    state["db"], state["version"] = None, None
                await asyncio.sleep(WATCH_SECONDS)
        finally:
            if state["db"] is not None:
                state["db"].close()


def _json(data: Any, status: int = 200) -> web.Response:
    return web.json_response(data, status=status, dumps=lambda d: json.dumps(d, ensure_ascii=False))


def add_routes(app: web.Application, bench: Any) -> None:
    """The screen's pages and read-only API: GET /jobs/ID (a job's page), /api/summary,
    /api/history (search) and /api/history.csv."""
    screen = Screen(bench)

    async def job_page(request: web.Request) -> web.StreamResponse:
        return web.FileResponse(os.path.join(STATIC, "job.html"))

    async def summary(request: web.Request) -> web.Response:
        return _json(await asyncio.to_thread(screen.summary, bench.port_views()))

    async def history(request: web.Request) -> web.Response:
        try:
            where, args, limit = history_filter(request.query)
        except BadQuery as error:
            return _json({"error": str(error)}, 400)
        return _json(await asyncio.to_thread(screen.search, where, args, limit))

    async def history_csv(request: web.Request) -> web.StreamResponse:
        try:
            where, args, limit = history_filter(request.query)
        except BadQuery as error:
            return _json({"error": str(error)}, 400)
        answer = web.StreamResponse(headers={
            "Content-Type": "text/csv; charset=utf-8",
            "Content-Disposition": f'attachment; filename="bench-history-{time.strftime("%Y%m%d-%H%M%S")}.csv"'})
        await answer.prepare(request)
        for piece in screen.csv_batches(where, args, limit):
            await answer.write((await asyncio.to_thread(piece)).encode("utf-8", "replace"))
        await answer.write_eof()
        return answer

    async def watching(app: web.Application) -> Any:
        task = asyncio.ensure_future(screen.watch_history())
        yield
        task.cancel()

    app.router.add_get("/jobs/{id}", job_page)
    app.router.add_get("/api/summary", summary)
    app.router.add_get("/api/history", history)
    app.router.add_get("/api/history.csv", history_csv)
    app.cleanup_ctx.append(watching)
