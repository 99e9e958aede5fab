"""The bench's rules for swapped phones, stopped and silent jobs, waiting duplicates; the host
check of the web server; the job supervisor with a launcher of fake processes; the history's
schema brought up from its first version."""
import asyncio
import ipaddress
import os
import sqlite3
import tempfile
import types
import unittest

from bench_rules_test import OPTIONS, RecordingBench, end, event
from orvek_bench.bench import Bench, default_no_news_seconds
from orvek_bench.bus import parse_listing
from orvek_bench.history import MIGRATIONS, History
from orvek_bench.jobs import JobSupervisor
from orvek_bench.web import HostCheck, host_addresses

CHANGED = "device changed during the job: H1 → H2; both may be partly flashed"


class SwappedPhones(unittest.TestCase):
    # (name, listings while the job at 1-2 runs (port: serial), its own console items (a text
    # is a note), the failure it is recorded with (None: its success))
    TWIN = "device changed during the job: H1 at 1-2 → H1 at 1-3; both may be partly flashed"
    MOVE_TO_1_3 = "refresh port path:  [1, 3] switch usb speed:  high"
    STORIES = [
        ("H1 leaves, H2 comes to its port", [{}, {"1-2": "H2"}], [], CHANGED),
        ("the job's own note of the new serial", [{}], ["refresh serial_number:  H1", "refresh serial_number:  H2"],
         CHANGED),
        ("H1 stays, H2 elsewhere", [{"1-2": "H1", "1-3": "H2"}], [], None),
        ("H1 moved to 2-5, H2 then at 1-2", [{"2-5": "H1"}, {"2-5": "H1", "1-2": "H2"}], [], None),
        ("a port left empty", [{}, {}], [], None),
        ("its note of its own serial", [{"1-2": "H1"}], ["refresh serial_number:  H1"], None),
        ("a serial that cannot be read", [{"1-2": ""}], [], None),
        ("another H1 held at 1-3, H1 leaves: not followed there", [{"1-2": "H1", "1-3": "H1"}, {"1-3": "H1"}], [],
         TWIN),
        ("another H1 held at 1-3, the flasher's note of a move there", [{"1-2": "H1", "1-3": "H1"}],
         [MOVE_TO_1_3], TWIN),
        ("the other H1 left before H1 moved there", [{"1-2": "H1", "1-3": "H1"}, {"1-2": "H1"}, {"1-3": "H1"}], [],
         None),
        ("H2 at the port after the job reported success", [], [("report", "result", "success"), "",
                                                              "refresh serial_number:  H2"], None),
        ("H2 in a listing after the job reported success", [{}], [("report", "result", "success")], None),
    ]

    def run_story(self, listings, notes, options=OPTIONS, first=None):
        bench = RecordingBench(options=options)
        bench.on_listing(first or [("1-2", "H1", True)])
        job = bench.ports["1-2"].job
        for listing in listings:
            bench.on_listing([(port, serial, bool(serial)) for port, serial in listing.items()])
        for note in notes:
            bench.router.console(job, ("note", note) if isinstance(note, str) else note)
        return bench, job

    def test_stories(self):
        for name, listings, notes, changed in self.STORIES:
            with self.subTest(name):
                bench, job = self.run_story(listings, notes)
                if name.startswith("H2 in a listing"):
                    bench.on_listing([("1-2", "H2", True)])
                self.assertEqual(bench.stopped, [job.id] if changed else [])
                end(bench, "1-2", "success", 0)
                bench.history.flush()
                row = [r for r in bench.history.jobs() if r["id"] == job.id][0]
                expected = ("failed", changed, "H1") if changed else ("success", None, "H1")
                self.assertEqual((row["result"], row["error_text"], row["serial"]), expected)

    def test_a_twin_of_the_serial_and_the_job_s_phone_are_both_held(self):
        # The twin was there when the job started, or came during it.
        for first, listings in (([("1-2", "H1", True), ("1-3", "H1", True)], [{"1-3": "H1"}]),
                                (None, [{"1-2": "H1", "1-3": "H1"}, {"1-3": "H1"}])):
            with self.subTest(first=first):
                bench, job = self.run_story(listings, [], first=first)
                self.assertEqual(bench.stopped, [job.id])
                self.assertEqual(job.at_port, "1-2")
                bench.finish(job, -15)
                for _ in range(3):
                    bench.on_listing([("1-3", "H1", True)])
                    bench.on_listing([("1-2", "H1", True), ("1-3", "H1", True)])
                self.assertEqual(bench.started, [("1-2", "H1")])
                self.assertEqual(bench.ports["1-3"].note, "waits: H1 here was seen with the device of the job at "
                                                          "1-2 and may be partly flashed; unplug it")

    def test_a_new_phone_after_the_success_gets_its_job_once_the_old_one_ended(self):
        bench, job = self.run_story([{}, {"1-2": "H2"}], [])
        self.assertEqual(bench.stopped, [job.id])  # without a result: a swap
        bench, job = self.run_story([], [("report", "result", "success")])
        bench.on_listing([("1-2", "H2", True)])
        self.assertEqual((bench.stopped, bench.started), ([], [("1-2", "H1")]))
        end(bench, "1-2", None, 0)
        bench.on_listing([("1-2", "H2", True)])
        self.assertEqual(bench.started, [("1-2", "H1"), ("1-2", "H2")])

    def test_a_serial_the_console_cannot_carry_is_trusted_to_the_listings(self):
        for serial, note in (("NL01\nX", "refresh serial_number:  NL01"), ("T\tX", "refresh serial_number:  T X"),
                             ("B\ufffd", "refresh serial_number:  B?")):
            with self.subTest(serial=serial):
                bench = RecordingBench()
                bench.on_listing([("1-2", serial, True)])
                job = bench.ports["1-2"].job
                bench.router.console(job, ("note", note))
                bench.on_listing([("1-2", serial, True)])
                self.assertEqual(bench.stopped, [])
                bench.on_listing([])
                bench.on_listing([("1-2", "OTHER", True)])
                self.assertEqual(bench.stopped, [job.id])  # a real swap is still one

    def test_a_phone_that_moved_with_its_job_is_not_a_waiting_phone(self):
        from orvek_bench.screen import port_counts
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True)])
        bench.on_listing([("1-3", "A", True)])
        views = {v["port"]: v for v in bench.port_views()}
        self.assertEqual((views["1-3"]["state"], views["1-3"]["note"]), ("flashing", "the device of the job at 1-2, moved here"))
        self.assertEqual(port_counts(bench.port_views()), {"flashing": 1, "waiting": 0})
        end(bench, "1-2", "success", 0)
        bench.on_listing([("1-3", "A", True)])
        views = {v["port"]: v for v in bench.port_views()}
        self.assertEqual((views["1-3"]["state"], views["1-3"]["note"]), ("success", None))
        self.assertEqual(port_counts(bench.port_views()), {"flashing": 0, "waiting": 0})
        self.assertEqual(bench.started, [("1-2", "A")])

    def test_a_move_onto_a_port_with_a_running_job_leaves_that_job_s_tile(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True), ("1-3", "B", True)])
        other = bench.ports["1-3"].job
        bench.on_listing([("1-3", "A", True)])  # B left, A came to its port
        self.assertIs(bench.ports["1-3"].job, other)
        self.assertEqual(bench.stopped, [other.id])  # B's job: a device change

    def test_the_tile_shows_the_latest_progress(self):
        # (channel, figure, shown): a retried download falls; a console line repeating an
        # event that did not arrive earlier does not pull the figure back.
        steps = [("socket.io", 10, 10), ("socket.io", 50, 50), ("socket.io", 20, 20), ("console", 15, 20),
                 ("console", 60, 60), ("socket.io", 30, 30), ("result", 0, 30), ("console", 90, 30),
                 ("socket.io", 10, 30)]
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True)])
        job = bench.ports["1-2"].job
        for channel, figure, shown in steps:
            if channel == "result":
                event(bench, job, "feedback_result", "result", "success")
            elif channel == "console":
                bench.router.console(job, ("report", "progress", str(figure)))
            else:
                event(bench, job, "feedback_progress", "progress", figure)
            self.assertEqual(bench.port_views()[0]["job"]["progress"], shown, (channel, figure))

    def test_held_phones_stay_held_across_a_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bench.sqlite3")
            # A swap at the job's port; a twin of the serial at another port.
            for listings, first, port, serial in (([{}, {"1-2": "H2"}], None, "1-2", "H2"),
                                                  ([{"1-3": "H1"}], [("1-2", "H1", True), ("1-3", "H1", True)],
                                                   "1-3", "H1")):
                with self.subTest(port=port):
                    history = History(path)
                    bench = RecordingBench(history)
                    bench.on_listing(first or [("1-2", "H1", True)])
                    job = bench.ports["1-2"].job
                    for listing in listings:
                        bench.on_listing([(p, s, True) for p, s in listing.items()])
                    bench.finish(job, -15)
                    note = bench.ports[port].note
                    history.close()
                    history = History(path)
                    bench = RecordingBench(history)
                    for _ in range(3):
                        bench.on_listing([(port, serial, True)])
                    self.assertEqual(bench.started, [])
                    self.assertEqual(bench.ports[port].note, note)
                    bench.on_listing([])
                    bench.on_listing([])
                    history.close()
                    history = History(path)  # it left: no more held
                    bench = RecordingBench(history)
                    self.assertEqual(history.held(), [])
                    bench.on_listing([(port, serial, True)])
                    self.assertEqual(bench.started, [(port, serial)])
                    bench.finish(bench.ports[port].job, 1)
                    history.close()
                    os.remove(path)

    def test_the_phone_at_the_port_waits_until_it_left(self):
        bench, job = self.run_story([{}, {"1-2": "H2"}], [])
        bench.finish(job, -15)
        for _ in range(3):
            bench.on_listing([("1-2", "H2", True)])
        self.assertEqual(bench.started, [("1-2", "H1")])
        self.assertEqual(bench.ports["1-2"].state(), "failed")
        self.assertEqual(bench.ports["1-2"].note,
                         "waits: H2 came here during the job of H1 and may be partly flashed; unplug it")
        bench.on_listing([])
        self.assertIsNone(bench.ports["1-2"].note)
        bench.on_listing([])
        bench.on_listing([("1-2", "H2", True)])
        self.assertEqual(bench.started, [("1-2", "H1"), ("1-2", "H2")])

    def test_serials_may_change_when_the_package_writes_them(self):
        options = types.SimpleNamespace(**dict(vars(OPTIONS), serial_may_change=True))
        bench, job = self.run_story([{}, {"1-2": "H2"}], [], options)
        self.assertEqual(bench.stopped, [])
        end(bench, "1-2", "success", 0)
        bench.history.flush()
        row = bench.history.jobs()[0]
        self.assertEqual((row["result"], row["serial"]), ("success", "H2"))
        bench.on_listing([("1-2", "H2", True)])
        self.assertEqual(len(bench.started), 1)  # the flashed phone, renamed, is left alone


class StoppedAndSilentJobs(unittest.TestCase):
    def test_stop(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True)])
        job = bench.ports["1-2"].job
        self.assertFalse(bench.stop_job("nothing"))
        self.assertFalse(bench.stop_job(job.secret))
        self.assertTrue(bench.stop_job(job.id))
        self.assertTrue(bench.stop_job(job.id))
        self.assertEqual(bench.stopped, [job.id])
        # It ends killed, or with its own failure: stopped either way.
        end(bench, "1-2", "fail", 1, "\n【Code】 20007\n【Reason】r")
        bench.history.flush()
        row = bench.history.jobs()[0]
        self.assertEqual(row["result"], "stopped")
        self.assertEqual(bench.history.jobs(result="stopped")[0]["id"], job.id)
        self.assertFalse(bench.stop_job(job.id))
        bench.on_listing([("1-2", "A", True)])
        self.assertEqual(len(bench.started), 1)

    def test_no_news(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "A", True)])
        job = bench.ports["1-2"].job
        seen = []
        bench.listeners.add(lambda message: seen.append(message))
        start = job.last_news
        for quiet, shown in ((10, None), (299, None), (300, 300), (301, 301), (301.5, 301)):
            bench.check_news(start + quiet)
            self.assertEqual(bench.port_views()[0]["no_news_seconds"], shown, quiet)
        self.assertEqual(len(seen), 1)  # when it begins to say so: the pages count on
        event(bench, job, "feedback_progress", "progress", 5)
        self.assertIsNone(bench.port_views()[0]["no_news_seconds"])
        bench.check_news(job.last_news + 1)
        self.assertIsNone(bench.port_views()[0]["no_news_seconds"])
        end(bench, "1-2", "success", 0)
        bench.check_news(start + 10_000)
        self.assertIsNone(bench.port_views()[0]["no_news_seconds"])

    def test_the_default_limit_outlasts_every_step_of_the_package(self):
        with tempfile.TemporaryDirectory() as package:
            cases = [("", 180), ("steps:\n  - {type: flash, timeout: {minutes: 5}}\n", 360),
                     ("steps:\n  - type: oem\n    timeout:\n      hours: 1\n  - {timeout: {seconds: 10}}\n", 3660),
                     ("[unclosed", 180)]
            for recipe, seconds in cases:
                with open(os.path.join(package, "fastboot.yaml"), "w") as file:
                    file.write(recipe)
                self.assertEqual(default_no_news_seconds(package), seconds, recipe)

    def test_a_duplicate_serial_waits_with_a_note(self):
        bench = RecordingBench()
        bench.on_listing([("1-2", "D", True)])
        bench.on_listing([("1-2", "D", True), ("1-3", "D", True)])
        self.assertEqual(bench.started, [("1-2", "D")])
        self.assertEqual(bench.ports["1-3"].note, "waits: a running job at 1-2 has a device with the serial D")
        end(bench, "1-2", "success", 0)
        bench.on_listing([("1-2", "D", True), ("1-3", "D", True)])
        self.assertEqual(bench.started, [("1-2", "D"), ("1-3", "D")])
        self.assertIsNone(bench.ports["1-3"].note)

    def test_the_controller_says_no_empty_parenthesis(self):
        said = []
        bench = RecordingBench(said=said)
        bench.on_listing([("1-2", "A", True)])
        bench.stopping = True
        bench.finish(bench.ports["1-2"].job, -9)
        self.assertTrue(said[-1].endswith("interrupted (the controller stopped while this job ran)"), said[-1])
        self.assertNotIn("( ", said[-1])


class Hosts(unittest.TestCase):
    # (listen host, --allow-host names, Host or Origin header, accepted)
    CASES = [
        ("127.0.0.1", [], "127.0.0.1:8080", True),
        ("127.0.0.1", [], "localhost:8080", True),
        ("127.0.0.1", [], "LOCALHOST:8080", True),
        ("127.0.0.1", [], "127.0.0.1:8081", False),
        ("127.0.0.1", [], "127.0.0.1", False),
        ("127.0.0.1", [], "evil.example:8080", False),
        ("127.0.0.1", [], "10.0.0.5:8080", False),
        ("127.0.0.1", [], "", False),
        ("127.0.0.1", [], "user@127.0.0.1:8080", False),
        ("127.0.0.1", [], "127.0.0.1:8080/x", False),
        ("0.0.0.0", [], "10.0.0.5:8080", True),           # an address of the host's own
        ("0.0.0.0", [], "[::1]:8080", True),
        ("0.0.0.0", [], "[fd00::5]:8080", True),
        ("0.0.0.0", [], "localhost:8080", True),
        ("0.0.0.0", [], "203.0.113.7:8080", False),       # any other address is not this bench
        ("0.0.0.0", [], "10.0.0.6:8080", False),
        ("0.0.0.0", [], "[fd00::6]:8080", False),
        ("0.0.0.0", [], "rebind.example:8080", False),
        ("0.0.0.0", ["bench-3.lan"], "bench-3.lan:8080", True),
        ("0.0.0.0", ["bench-3.lan"], "bench-3.lan.:8080", True),
        ("10.0.0.5", [], "10.0.0.5:8080", True),
        ("10.0.0.5", [], "10.0.0.6:8080", False),
        ("10.0.0.5", [], "localhost:8080", False),
    ]

    def test_hosts(self):
        for listen, names, host, accepted in self.CASES:
            with self.subTest(listen=listen, host=host):
                check = HostCheck(listen, 8080, names, addresses=lambda: {"127.0.0.1", "::1", "10.0.0.5", "fd00::5"})
                self.assertEqual(check.host_ok(host), accepted)
                if host:
                    self.assertEqual(check.origin_ok("http://" + host), accepted)
                    self.assertFalse(check.origin_ok("https://" + host))

    def test_an_address_given_later_counts_once_read_again(self):
        given = {"127.0.0.1"}
        check = HostCheck("0.0.0.0", 8080, addresses=lambda: set(given))
        self.assertFalse(check.host_ok("10.0.0.7:8080"))
        given.add("10.0.0.7")
        check.REREAD_SECONDS = 0
        self.assertTrue(check.origin_ok("http://10.0.0.7:8080"))

    def test_the_host_s_own_addresses(self):
        addresses = host_addresses()
        self.assertIn("127.0.0.1", addresses)
        for address in addresses:
            ipaddress.ip_address(address)  # each one an address
        self.assertNotIn("203.0.113.7", addresses)

    def test_origins(self):
        check = HostCheck("127.0.0.1", 8080)
        self.assertTrue(check.origin_ok(None))
        for origin in ("null", "http://evil.example:8080", "file://", "http://127.0.0.1:9", ""):
            self.assertFalse(check.origin_ok(origin), origin)


class FakeProcess:
    """A flasher: its output as given, its exit when the test says."""

    def __init__(self, stdout_lines, stderr_lines):
        self.stdout = asyncio.StreamReader()
        self.stderr = asyncio.StreamReader()
        for line in stdout_lines:
            self.stdout.feed_data(line.encode("utf-8", "surrogatepass") + b"\n")
        for line in stderr_lines:
            self.stderr.feed_data(line.encode() + b"\n")
        self.returncode = None
        self.signals = []
        self._exited = asyncio.Event()

    def exit(self, status):
        self.stdout.feed_eof()
        self.stderr.feed_eof()
        self.returncode = status
        self._exited.set()

    async def wait(self):
        await self._exited.wait()
        return self.returncode

    def terminate(self):
        self.signals.append("TERM")
        self.exit(-15)

    def kill(self):
        self.signals.append("KILL")
        self.exit(-9)


class FakeLauncher:
    def __init__(self, outputs):
        self.outputs = outputs
        self.commands = []
        self.processes = []

    async def start(self, command):
        self.commands.append(command)
        if not self.outputs:
            raise OSError(2, "No such file")
        process = FakeProcess(*self.outputs.pop(0))
        self.processes.append(process)
        return process


class Supervision(unittest.IsolatedAsyncioTestCase):
    async def run_jobs(self, outputs, exits, stop=False):
        launcher = FakeLauncher(list(outputs))
        supervisor = JobSupervisor(launcher, say=lambda text: None)
        bench = Bench(OPTIONS, History(":memory:"), supervisor, "127.0.0.1:1", say=lambda text: None)
        supervisor.ends = bench
        bench.on_listing([(f"1-{n}", f"S{n}", True) for n in range(1, len(outputs) + 2)])
        jobs = [bench.ports[f"1-{n}"].job for n in range(1, len(outputs) + 2)]
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        if stop:
            bench.stop_job(jobs[0].id)
        for process, status in zip(launcher.processes, exits):
            if process.returncode is None:
                process.exit(status)
        await supervisor.wait_all(10)
        bench.history.flush()
        return bench, launcher, jobs

    async def test_console_lines_stderr_and_the_end(self):
        ok = (["plain", "$$progress$$100$$", "refresh serial_number:  S1", "$$result$$success$$"], ["warn \x00"])
        bad = (["$$error$$", "【Code】 20007", "【Reason】x$$", "$$result$$fail$$", "\ud800 text"], [])
        bench, launcher, jobs = await self.run_jobs([ok, bad], [0, 1])
        rows = {row["port"]: row for row in bench.history.jobs()}
        self.assertEqual((rows["1-1"]["result"], rows["1-1"]["progress"]), ("success", 100))
        self.assertEqual((rows["1-2"]["result"], rows["1-2"]["error_code"]), ("failed", 20007))
        self.assertEqual(rows["1-3"]["result"], "failed")  # its flasher could not start
        self.assertIn("could not start", [l["text"] for l in bench.history.job(jobs[2].id)["log"]][0])
        self.assertIn(jobs[0].secret, launcher.commands[0])
        log = [(l["kind"], l["text"]) for l in bench.history.job(jobs[0].id)["log"]]
        self.assertIn(("stderr", "warn \ufffd"), log)
        self.assertEqual(bench.jobs, {})

    async def test_a_stopped_job(self):
        bench, launcher, jobs = await self.run_jobs([([], [])], [0], stop=True)
        self.assertEqual(launcher.processes[0].signals, ["TERM"])
        row = [r for r in bench.history.jobs() if r["port"] == "1-1"][0]
        self.assertEqual((row["result"], row["exit_status"]), ("stopped", -15))


class Listings(unittest.TestCase):
    CASES = [
        ('{"all": []}', []),
        ('{"all": [{"portPath": [1, 2], "serial": "A", "online": true}]}', [("1-2", "A", True)]),
        ('{"all": [{"portPath": [1, 4, 2], "online": false}]}', [("1-4-2", "", False)]),
        ("[]", ValueError),
        ('{"all": [5]}', ValueError),
        ('{"all": [{"serial": "A"}]}', ValueError),
        ("not json", ValueError),
    ]

    def test_cases(self):
        for text, expected in self.CASES:
            with self.subTest(text):
                if expected is ValueError:
                    with self.assertRaises(ValueError):
                        parse_listing(text.encode())
                else:
                    self.assertEqual(parse_listing(text.encode()), expected)


class Schema(unittest.TestCase):
    def test_a_first_version_database_is_brought_up_to_date(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "old.sqlite3")
            old = sqlite3.connect(path)
            old.executescript(MIGRATIONS[0] + "; PRAGMA user_version = 1;")
            old.execute("INSERT INTO jobs (id, port, serial, package, started_at, result) "
                        "VALUES ('j1', '1-2', 'A', '/p', '2027-01-01T00:00:00.000Z', 'success')")
            old.execute("INSERT INTO log_lines VALUES (1, 0, '2027-01-01T00:00:00.000Z', 'info', 'hello')")
            old.commit()
            old.close()
            history = History(path)
            self.assertEqual(history.job("j1")["log"], [{"at": "2027-01-01T00:00:00.000Z", "kind": "info",
                                                         "text": "hello"}])
            history.start_job("j2", "1-3", "B", "/p", None, 0)
            history.end_job("j2", 1, "stopped", 5, -15, None, "stopped")
            history.flush()
            self.assertEqual([(j["id"], j["result"]) for j in history.jobs()], [("j2", "stopped"), ("j1", "success")])
            history.close()
            check = sqlite3.connect(path)
            self.assertEqual(check.execute("PRAGMA user_version").fetchone()[0], len(MIGRATIONS))
            self.assertEqual(check.execute("PRAGMA foreign_key_check").fetchall(), [])

    def test_no_change_ends_the_writer(self):
        history = History(":memory:")
        history.start_job("j", "1-2", "A", "/p", None, 0)
        history.add_log("j", 0, "info", "bad \ud800")
        history.add_log("j", 1e20, "info", "a time no calendar has")  # OverflowError, not an sqlite3.Error
        history.end_job("j", 1, "success", 10**30, 0, 10**30, "ok")
        self.assertTrue(history.flush(10))
        self.assertEqual(history.jobs()[0]["result"], "success")
        self.assertEqual(history.job("j")["log"][0]["text"], "bad \ufffd")


if __name__ == "__main__":
    unittest.main()
