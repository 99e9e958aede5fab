"""The bench's rules on listings and job ends, without processes: which listing starts a job,
which must not, and what a job's end is recorded as."""
import os
import sqlite3
import tempfile
import types
import unittest

from orvek_bench.bench import Bench
from orvek_bench.bus import BusWatcher
from orvek_bench.history import History

OPTIONS = types.SimpleNamespace(package="/pkg", flasher="/bin/false", flasher_args=[], adb_ports=[], interval=1.0,
                                no_news_seconds=300)


class Recorder:
    """The bench's runner of jobs, recording what it is asked."""

    def __init__(self):
        self.started = []
        self.stopped = []

    def launch(self, job):
        self.started.append((job.port, job.serial))

    def stop(self, job):
        self.stopped.append(job.id)


def RecordingBench(history=None, options=OPTIONS, said=None):
    """A bench whose jobs are not started but recorded (.started, .stopped)."""
    recorder = Recorder()
    bench = Bench(options, history or History(":memory:"), recorder, "127.0.0.1:1",
                  say=(said.append if said is not None else lambda text: None))
    bench.started, bench.stopped, bench.recorder = recorder.started, recorder.stopped, recorder
    bench.end = lambda port, reported, status, error=None: end(bench, port, reported, status, error)
    return bench


def event(bench, job, name, member, value, connection="job"):
    bench.router.event(name, {member: value, "id": job.secret, "portPath": [int(n) for n in job.port.split("-")]},
                       connection)


def end(bench, port, reported, status, error=None):
    job = bench.ports[port].job
    if error is not None:
        event(bench, job, "feedback_error_log", "log", error)
    if reported is not None:
        event(bench, job, "feedback_result", "result", reported)
    bench.finish(job, status)
    return job


class ListingRules(unittest.TestCase):
    def test_one_job_per_port_while_it_runs(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True)])
        bench.on_listing([("1-2", "A", True)])
        self.assertEqual(bench.started, [("1-2", "A")])

    def test_a_job_follows_its_device_to_another_port(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True)])
        bench.on_listing([("2-5", "A", True)])
        self.assertEqual(bench.started, [("1-2", "A")])

    def test_flashed_device_waits_until_it_left(self):
        # Each story: listings after the job at 1-2 ended (None: the port empty); the number
        # of jobs then.
        stories = [
            ("stays", ["A", "A", "A"], 0),
            ("one empty listing is not leaving", ["A", None, "A"], 0),
            ("gone for two listings, back", ["A", None, None, "A"], 1),
            ("replaced by another phone", ["B"], 1),
        ]
        for name, listings, jobs_after in stories:
            for reported, status in (("success", 0), ("fail", 1)):
                with self.subTest(name, result=reported):
                    bench = RecordingBench()
                    bench.on_listing([("1-2", "A", True)])
                    bench.end("1-2", reported, status)
                    for serial in listings:
                        bench.on_listing([("1-2", serial, True)] if serial else [])
                    self.assertEqual(len(bench.started) - 1, jobs_after)

    def test_on_an_adb_port_only_another_serial_ends_the_wait(self):
        # A flashed phone that boots with ADB leaves the fastboot listing; --force brings it
        # back with its serial, and it must not be flashed again.
        bench = RecordingBench(options=types.SimpleNamespace(**dict(vars(OPTIONS), adb_ports=["1-2"])))
        bench.on_listing([("1-2", "A", True)])
        bench.end("1-2", "success", 0)
        for listing in ([], [], [], [("1-2", "A", True)], [], [("1-2", "B", True)]):
            bench.on_listing(listing)
        self.assertEqual(bench.started, [("1-2", "A"), ("1-2", "B")])

    def test_a_device_that_moved_during_its_job_is_not_flashed_again(self):
        # How the job learnt of the move: a listing while it ran, its own note of the move
        # (the last listing was before it), or both.
        moves = [
            ("listing", [("2-5", "A", True)], None),
            ("note", [], "refresh port path:  [2, 5] switch usb speed:  high"),
            ("both", [("2-5", "A", True)], "refresh port path:  [2, 5] switch usb speed:  high"),
        ]
        for name, listing, note in moves:
            with self.subTest(name):
                bench = RecordingBench()
                bench.on_listing([("1-2", "A", True)])
                bench.on_listing(listing)
                if note:
                    bench.router.console(bench.ports["1-2"].job, ("note", note))
                bench.end("1-2", "success", 0)
                for _ in range(3):
                    bench.on_listing([("2-5", "A", True)])
                self.assertEqual(bench.started, [("1-2", "A")])
                bench.on_listing([])
                bench.on_listing([])
                bench.on_listing([("2-5", "A", True)])
                self.assertEqual(bench.started, [("1-2", "A"), ("2-5", "A")])

    def test_same_serial_already_at_another_port_is_another_device(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "D", True), ("1-3", "D", True)])
        bench.end("1-2", "success", 0)
        bench.on_listing([("1-2", "D", True), ("1-3", "D", True)])
        self.assertEqual(bench.started, [("1-2", "D"), ("1-3", "D")])

    def test_a_flashed_phone_booted_with_adb_is_not_sent_back_to_its_bootloader(self):
        # Each story: what the kernel shows at 1-2 after A's job ended there (None: it knows
        # nothing of the bus; "": the port empty; else that serial), round by round, and the
        # fastboot listing of each round; whether 1-2 may then be sent a --force.
        stories = [
            ("the kernel cannot tell", [None, None, None], [[], [], []], False),
            # (one whose serial cannot be read, so that it gets no job of its own)
            ("another phone shows in the listing", [None, None], [[("1-2", "B", False)], []], True),
            ("the kernel shows A there", ["A", "A"], [[], []], False),
            ("the kernel shows the port empty", ["A", ""], [[], []], True),
            ("the kernel shows another phone", ["A", "C"], [[], []], True),
        ]
        for name, kernel, listings, wakes in stories:
            with self.subTest(name), tempfile.TemporaryDirectory() as sysfs:
                options = types.SimpleNamespace(**dict(vars(OPTIONS), adb_ports=["1-2"]))
                bench = RecordingBench(options=options)
                watcher = BusWatcher(bench, options, sysfs_usb=sysfs)
                self.assertEqual(watcher.adb_ports_to_wake(), ["1-2"])
                bench.on_listing([("1-2", "A", True)])
                self.assertEqual(watcher.adb_ports_to_wake(), [])
                bench.end("1-2", "success", 0)
                for seen, listing in zip(kernel, listings):
                    if seen is not None:
                        os.makedirs(os.path.join(sysfs, "usb1"), exist_ok=True)
                        device = os.path.join(sysfs, "1-2")
                        if seen:
                            os.makedirs(device, exist_ok=True)
                            with open(os.path.join(device, "serial"), "w") as serial:
                                serial.write(seen + "\n")
                        elif os.path.isdir(device):
                            os.remove(os.path.join(device, "serial"))
                            os.rmdir(device)
                    bench.on_listing(listing)
                    woken = watcher.adb_ports_to_wake()
                self.assertEqual(woken, ["1-2"] if wakes else [], name)

    def test_device_without_readable_serial_is_not_flashed(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "", False)])
        self.assertEqual(bench.started, [])
        self.assertIn("cannot be read", bench.ports["1-2"].note)

    def test_restart_leaves_a_flashed_device_alone_and_flashes_an_interrupted_one(self):
        history = History(":memory:")
        first = RecordingBench(history)
        first.on_listing([("1-1", "A", True), ("1-2", "B", True), ("1-3", "C", True)])
        first.end("1-1", "success", 0)
        first.stop_job(first.ports["1-3"].job.id)  # a person stopped it
        first.finish(first.ports["1-3"].job, -15)
        second = RecordingBench(history)  # 1-2's job was still running
        second.on_listing([("1-1", "A", True), ("1-2", "B", True), ("1-3", "C", True)])
        self.assertEqual(second.started, [("1-2", "B")])
        history.flush()
        self.assertEqual(sorted(j["result"] for j in history.jobs()), ["interrupted", "running", "stopped", "success"])


class JobEnds(unittest.TestCase):
    ERROR = "\n【Code】 20007\n【Reason】Fastboot execution failed\n【Detail】Fastboot Exception quoting 【Code】 20011"
    CASES = [
        ("reported success, exit 0", "success", 0, None, "success", None, None),
        ("reported failure", "fail", 1, ERROR, "failed", 20007, ERROR.strip("\n")),
        ("no result, exit 1", None, 1, None, "failed", None,
         "the flasher exited with status 1 without reporting a result"),
        ("no result, killed", None, -9, None, "failed", None,
         "the flasher was killed by signal 9 without reporting a result"),
        ("no result, exit 0", None, 0, None, "failed", None,
         "the flasher exited with status 0 without reporting a result"),
        ("success but exit 1", "success", 1, None, "failed", None,
         "the flasher reported success but exited with status 1"),
    ]

    def test_cases(self):
        for name, reported, status, error, result, code, text in self.CASES:
            with self.subTest(name):
                bench = RecordingBench()
                bench.on_listing([("1-2", "A", True)])
                job = bench.end("1-2", reported, status, error)
                bench.history.flush()
                row = bench.history.jobs()[0]
                self.assertEqual((row["result"], row["error_code"], row["error_text"], row["exit_status"]),
                                 (result, code, text, status))
                self.assertEqual(bench.ports["1-2"].state(), result)
                self.assertNotIn(job.id, bench.jobs)


class ForeignEvents(unittest.TestCase):
    """Events for a running job from a connection other than the job's own."""
    FORGED = "\n【Code】 99999\n【Reason】forged"
    # (name, reports as (connection or "console", kind, value) / ("closed", connection), exit
    # status, the row's result, code and text)
    STORIES = [
        ("a failure is not made a success",
         [("job", "error", JobEnds.ERROR), ("job", "result", "fail"), ("other", "result", "success")],
         1, ("failed", 20007, JobEnds.ERROR.strip("\n"))),
        ("a success is not made a failure",
         [("job", "info", "ok"), ("job", "result", "success"), ("other", "error", FORGED), ("other", "result", "fail")],
         0, ("success", None, None)),
        ("the job's connection comes back after a drop",
         [("job", "info", "ok"), ("closed", "job"), ("job2", "result", "success"), ("other", "result", "fail")],
         0, ("success", None, None)),
        ("the console outweighs an event",
         [("job", "result", "success"), ("console", "error", JobEnds.ERROR), ("console", "result", "fail")],
         1, ("failed", 20007, JobEnds.ERROR.strip("\n"))),
    ]

    def test_stories(self):
        for name, reports, status, row in self.STORIES:
            with self.subTest(name):
                bench = RecordingBench()
                bench.on_listing([("1-2", "A", True)])
                job = bench.ports["1-2"].job
                names = {"info": ("feedback_log", "log"), "error": ("feedback_error_log", "log"),
                         "result": ("feedback_result", "result")}
                for source, *report in reports:
                    if source == "closed":
                        bench.connection_closed(report[0])
                    elif source == "console":
                        bench.router.console(job, ("report", *report))
                    else:
                        event(bench, job, *names[report[0]], report[1], connection=source)
                bench.finish(job, status)
                bench.history.flush()
                found = bench.history.jobs()[0]
                self.assertEqual((found["result"], found["error_code"], found["error_text"]), row)


class BusyDatabase(unittest.TestCase):
    """Another program holds the history file while jobs start, report and end."""

    def test_jobs_go_on_and_are_written_once_the_lock_is_gone(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "history.sqlite3")
            bench = RecordingBench(History(path))
            told = []
            bench.history.on_writable = told.append
            bench.listeners.add(lambda message: told.append(message) if message.get("writable") else None)
            other = sqlite3.connect(path, isolation_level=None)
            other.execute("BEGIN EXCLUSIVE")
            bench.on_listing([("1-1", "A", True), ("1-2", "B", True)])
            first = bench.ports["1-1"].job
            event(bench, first, "feedback_log", "log", "flashing boot")
            bench.end("1-1", "success", 0)
            bench.end("1-2", "fail", 1, JobEnds.ERROR)
            bench.on_listing([("1-1", "A", True), ("1-3", "C", True)])
            self.assertEqual(bench.started, [("1-1", "A"), ("1-2", "B"), ("1-3", "C")])
            self.assertEqual([bench.ports[p].state() for p in ("1-1", "1-2", "1-3")],
                             ["success", "failed", "flashing"])
            self.assertFalse(bench.history.flush(1.5))  # nothing could be written yet (one try waits 0.5 s)
            other.execute("COMMIT")
            self.assertTrue(bench.history.flush(10))
            self.assertEqual(told, [False, True])  # the pages are told so, and read the history anew
            bench.history_writable(True)
            self.assertEqual(told[-1], {"type": "history", "job": None, "result": None, "writable": True})
            rows = {row["port"]: row for row in bench.history.jobs()}
            self.assertEqual({p: (r["result"], r["error_code"]) for p, r in rows.items()},
                             {"1-1": ("success", None), "1-2": ("failed", 20007), "1-3": ("running", None)})
            self.assertEqual([line["text"] for line in bench.history.job(first.id)["log"]][:1], ["flashing boot"])
            other.close()
            bench.history.close()


if __name__ == "__main__":
    unittest.main()
