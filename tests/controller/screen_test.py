"""The screen's read-only views: the CSV cells a spreadsheet must not run, the history's
query parameters, the package's digest (as sha256sum makes it) and the last hour's counts."""
import csv
import io
import os
import subprocess
import tempfile
import types
import unittest

from orvek_bench import screen
from orvek_bench.history import History


class CsvCells(unittest.TestCase):
    def test_texts_that_start_a_formula_get_an_apostrophe(self):
        cases = [
            ("=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"),
            ("+1+1", "'+1+1"), ("-2", "'-2"), ("@SUM(A1)", "'@SUM(A1)"), ("|cmd", "'|cmd"), ("%1", "'%1"),
            ("\t=1", "'\t=1"), ("\r=1", "'\r=1"), ("\n=1", "'\n=1"), ("  =1", "'  =1"), ("＝1", "'＝1"),
            ("ORV0101", "ORV0101"), ("a=b", "a=b"), ("【Code】 20007", "【Code】 20007"), ("", ""),
            (-9, -9), (20007, 20007), (None, None),
        ]
        for value, cell in cases:
            with self.subTest(value=value):
                self.assertEqual(screen.csv_cell(value), cell)


class HistoryQueries(unittest.TestCase):
    def test_filters(self):
        cases = [
            ({}, ("", [], None)),
            ({"serial": "Q7"}, ("instr(upper(serial), upper(?)) > 0", ["Q7"], None)),
            ({"serial": "%_"}, ("instr(upper(serial), upper(?)) > 0", ["%_"], None)),  # taken as it is, no pattern
            ({"port": "1-4-2", "result": "failed", "limit": "20"}, ("port = ? AND result = ?", ["1-4-2", "failed"], 20)),
            ({"result": "stopped"}, ("result = ?", ["stopped"], None)),
            ({"from": "2027-01-04T08:00:00Z", "to": "2027-01-04T10:30:00+02:00"},
             ("started_at >= ? AND started_at < ?", ["2027-01-04T08:00:00.000Z", "2027-01-04T08:30:00.000Z"], None)),
            ({"from": "2027-01-04T08:00:00.5"}, ("started_at >= ?", ["2027-01-04T08:00:00.500Z"], None)),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(screen.history_filter(query), expected)

    def test_refused(self):
        for query in ({"port": "1-x"}, {"port": "1-2; DROP"}, {"result": "great"}, {"from": "yesterday"},
                      {"to": "2027-13-01"}, {"limit": "0"}, {"limit": "100001"}, {"limit": "-1"}, {"limit": "٣"},
                      {"serial": "x" * 201}, {"from": "0001-01-01T00:00:00+14:00"},
                      {"to": "9999-12-31T23:59:59-14:00"}):
            with self.subTest(query=query), self.assertRaises(screen.BadQuery):
                screen.history_filter(query)


class PackageDigest(unittest.TestCase):
    def test_as_sha256sum_lists_the_files(self):
        with tempfile.TemporaryDirectory() as package:
            os.makedirs(os.path.join(package, "img", "sub dir"))
            for name, content in (("fastboot.yaml", b"version: 1.0\n"), ("img/boot.img", b"\x00" * 5000),
                                  ("img/sub dir/a b.img", b"abc"), ("Z.txt", b"z"), ("a.txt", b"a")):
                with open(os.path.join(package, name), "wb") as file:
                    file.write(content)
            os.symlink("boot.img", os.path.join(package, "img", "link.img"))
            shell = subprocess.run(
                "find . \\( -type f -o -xtype f \\) -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum",
                shell=True, cwd=package, capture_output=True, text=True, check=True).stdout.split()[0]
            digest = screen.package_digest(package)
            self.assertEqual(digest, shell)
            with open(os.path.join(package, "img", "boot.img"), "r+b") as file:
                file.write(b"\x01")
            self.assertNotEqual(screen.package_digest(package), digest)


class LastHour(unittest.TestCase):
    def test_counts_the_jobs_that_ended_in_the_hour(self):
        now = 1_800_000_000.0
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bench.sqlite3")
            history = History(path)
            # (job, serial, result, seconds before now that it ended): phones are counted
            # by serial, with the best result each had in the hour.
            ended = [("a", "Sa", "success", 10), ("b", "Sb", "success", 3599), ("c", "Sc", "failed", 60),
                     ("d", "Sd", "success", 3601), ("e", "Se", "failed", 7200), ("f", "Sf", "interrupted", 5),
                     ("g", "Sg", "success", -5),
                     ("a2", "Sa", "success", 20), ("a3", "Sa", "success", 30),  # flashed again and again
                     ("b2", "Sb", "failed", 40),                                # failed once, succeeded once
                     ("c2", "Sc", "failed", 50), ("c3", "Sc", "stopped", 55)]
            for job_id, serial, result, ago in ended:
                history.start_job(job_id, "1-1", serial, "/pkg", "1.0", now - ago - 30)
                history.end_job(job_id, now - ago, result, 100, 0, None, None)
            history.start_job("h", "1-2", "Sh", "/pkg", "1.0", now - 20)  # still running
            history.flush()
            db = screen.connect_read_only(path)
            self.assertEqual(screen.last_hour(db, now), {
                "succeeded": 2, "failed": 1, "stopped": 0, "interrupted": 1, "yield": round(2 / 3, 4),
                "phones_per_hour": 2, "jobs": {"success": 4, "failed": 3, "stopped": 1, "interrupted": 1}})
            self.assertEqual(screen.last_hour(db, now + 7200)["yield"], None)
            db.close()
            history.close()

    def test_ports_counted(self):
        views = [{"state": "flashing", "present": True, "serial": "A", "job": {"serial": "A"}},
                 {"state": "waiting", "present": True, "serial": "B", "job": None},            # about to start
                 {"state": "success", "present": True, "serial": "C", "job": {"serial": "X"}},  # a new phone
                 {"state": "success", "present": True, "serial": "D", "job": {"serial": "D"}},  # done, still there
                 {"state": "failed", "present": False, "serial": "E", "job": {"serial": "E"}},
                 # a phone that moved with its job shows the job at both ports
                 {"state": "flashing", "present": True, "serial": "F", "job": {"id": "j6", "serial": "F"}},
                 {"state": "flashing", "present": False, "serial": "F", "job": {"id": "j6", "serial": "F"}}]
        self.assertEqual(screen.port_counts(views), {"flashing": 2, "waiting": 2})


class CsvExport(unittest.TestCase):
    def test_every_match_in_pieces_newest_first(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bench.sqlite3")
            history = History(path)
            for n in range(20):
                history.start_job(f"j{n}", f"1-{n % 3}", f"=S{n}", "/pkg", "1.0", 1_800_000_000.0 + n)
                history.end_job(f"j{n}", 1_800_000_001.0 + n, "success" if n % 4 else "failed", 100, 0, None, None)
            history.flush()
            bench = types.SimpleNamespace(options=types.SimpleNamespace(db=path, package=folder), history=history)
            board = screen.Screen(bench)
            batch, screen.CSV_BATCH = screen.CSV_BATCH, 7
            try:
                cases = [({}, list(range(19, -1, -1))), ({"limit": "9"}, list(range(19, 10, -1))),
                         ({"port": "1-1"}, [19, 16, 13, 10, 7, 4, 1]), ({"port": "1-1", "limit": "7"}, [19, 16, 13, 10, 7, 4, 1]),
                         ({"result": "failed", "port": "1-0"}, [12, 0]), ({"serial": "nothing"}, [])]
                for query, numbers in cases:
                    with self.subTest(query=query):
                        text = "".join(piece() for piece in board.csv_batches(*screen.history_filter(query)))
                        self.assertTrue(text.startswith("\ufeff"))
                        table = list(csv.reader(io.StringIO(text[1:], newline="")))
                        self.assertEqual(table[0], list(screen.COLUMNS))
                        self.assertEqual([row[0] for row in table[1:]], [f"j{n}" for n in numbers])
                        self.assertEqual([row[2] for row in table[1:]], [f"'=S{n}" for n in numbers])
            finally:
                screen.CSV_BATCH = batch
                history.close()


if __name__ == "__main__":
    unittest.main()
