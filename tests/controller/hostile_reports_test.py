"""Reports from outside, value by value: hostile values are refused on their own (said once per
job and kind), texts are made valid Unicode and bounded, outsiders without the job's secret
change nothing, and after any of it later jobs are recorded and the tiles can be sent."""
import json
import random
import unittest

from bench_rules_test import RecordingBench, end, event
from orvek_bench import reports
from orvek_bench.web import dumps

NAMES = ("feedback_log", "feedback_error_log", "feedback_progress", "feedback_result")
MEMBERS = {"feedback_log": "log", "feedback_error_log": "log", "feedback_progress": "progress",
           "feedback_result": "result"}


def started(bench, port="1-2", serial="A"):
    bench.on_listing([(port, serial, True)])
    return bench.ports[port].job


class HostileValues(unittest.TestCase):
    # (name, event, member value, what the job then shows: progress, tile texts, log texts)
    CASES = [
        ("progress past every number", "feedback_progress", 10**30, 0, None),
        ("progress of 101", "feedback_progress", 101, 0, None),
        ("negative progress", "feedback_progress", -5, 0, None),
        ("progress true", "feedback_progress", True, 0, None),
        ("progress as a float", "feedback_progress", 50.5, 0, None),
        ("progress as a list", "feedback_progress", [50], 0, None),
        ("progress in other digits", "feedback_progress", "٥٠", 0, None),
        ("a lone surrogate", "feedback_log", "boot \ud800 done", 0, "boot \ufffd done"),
        ("a NUL", "feedback_log", "a\x00b", 0, "a\ufffdb"),
        ("a log that is a number", "feedback_log", 12, 0, None),
        ("a log that is an object", "feedback_log", {"a": 1}, 0, None),
        ("a result of another word", "feedback_result", "maybe", 0, None),
        ("a result that is null", "feedback_result", None, 0, None),
    ]

    def test_each_value_is_refused_or_cleaned_on_its_own(self):
        for name, kind, value, progress, text in self.CASES:
            with self.subTest(name):
                said = []
                bench = RecordingBench(said=said)
                job = started(bench)
                for _ in range(3):
                    event(bench, job, kind, MEMBERS[kind], value)
                event(bench, job, "feedback_progress", "progress", 40)
                self.assertEqual(job.progress, 40)
                dumps(bench.port_views()).encode("utf-8")
                bench.history.flush()
                lines = [(line["kind"], line["text"]) for line in bench.history.job(job.id)["log"]]
                if text is None:
                    refusals = [t for k, t in lines if k == "controller"]
                    self.assertEqual(len(refusals), 1, lines)  # once per job and kind
                    self.assertIn(f"refused {kind}", refusals[0])
                    self.assertEqual(len([s for s in said if "refused" in s]), 1)
                else:
                    self.assertEqual([t for k, t in lines if k == "info"], [text] * 3)
                end(bench, "1-2", "success", 0)
                bench.history.flush()
                self.assertEqual(bench.history.jobs()[0]["result"], "success")

    def test_a_code_too_long_for_the_database_is_no_code(self):
        bench = RecordingBench()
        job = started(bench)
        end(bench, "1-2", "fail", 1, "\n【Code】 " + "9" * 40 + "\n【Reason】x")
        bench.history.flush()
        self.assertEqual((bench.history.jobs()[0]["error_code"], bench.history.jobs()[0]["result"]), (None, "failed"))
        bench2 = RecordingBench()
        started(bench2)
        end(bench2, "1-2", "fail", 1, "\n【Code】 20007\n【Detail】 quoting 【Code】 99999999999")
        bench2.history.flush()
        self.assertEqual(bench2.history.jobs()[0]["error_code"], 20007)
        self.assertIsNotNone(job)

    def test_texts_are_bounded_per_line_per_tile_and_per_job(self):
        bench = RecordingBench()
        job = started(bench)
        for _ in range(8):
            event(bench, job, "feedback_log", "log", "x" * 900_000)
        for n in range(99):
            event(bench, job, "feedback_progress", "progress", n + 1)
        view = dumps(bench.port_views())
        self.assertLess(len(view), 8 * (reports.TILE_LINE_CHARS + 100) + 2000)
        bench.history.flush()
        stored = bench.history.job(job.id)["log"]
        self.assertEqual(len(stored), 8)
        self.assertTrue(all(len(line["text"]) < reports.MAX_LINE_CHARS + 100 for line in stored))
        self.assertTrue(stored[0]["text"].endswith(f"({900_000 - reports.MAX_LINE_CHARS} characters cut)"))
        # Past the job's bound lines are counted, not kept; the result still counts.
        for _ in range(reports.MAX_JOB_LOG_LINES + 10):
            event(bench, job, "feedback_log", "log", "line")
        end(bench, "1-2", "success", 0)
        bench.history.flush()
        stored = bench.history.job(job.id)["log"]
        self.assertEqual(len([line for line in stored if line["kind"] != "controller"]), reports.MAX_JOB_LOG_LINES)
        self.assertEqual(len([line for line in stored if "reached its limit" in line["text"]]), 1)
        self.assertEqual(bench.history.jobs()[0]["result"], "success")


class Outsiders(unittest.TestCase):
    def test_the_public_id_speaks_for_no_job(self):
        said = []
        bench = RecordingBench(said=said)
        job = started(bench)
        self.assertNotEqual(job.id, job.secret)
        self.assertNotIn(job.secret, dumps(bench.port_views()))
        # An outsider knows what the page shows: the public id; it connects first.
        for name, value in (("feedback_error_log", "\n【Code】 20099\n【Reason】FORGED reason"),
                            ("feedback_result", "fail"), ("feedback_progress", 7)):
            bench.router.event(name, {MEMBERS[name]: value, "id": job.id}, "outsider")
        event(bench, job, "feedback_progress", "progress", 50, connection="job")
        self.assertEqual((job.progress, job.reported, job.connection), (50, None, "job"))
        end(bench, "1-2", "success", 0)
        bench.history.flush()
        row = bench.history.jobs()[0]
        self.assertEqual((row["result"], row["error_code"], row["error_text"]), ("success", None, None))
        self.assertNotIn("FORGED", json.dumps(bench.history.job(job.id)))
        self.assertEqual(len([s for s in said if "for no job" in s]), 1)  # once per connection

    def test_the_secret_is_what_the_flasher_is_given(self):
        bench = RecordingBench()
        job = started(bench)
        command = bench.job_command(job)
        self.assertEqual(command[command.index("-id") + 1], job.secret)
        self.assertNotIn(job.id, command)


class FuzzedStream(unittest.TestCase):
    """Random events of every kind, with values of every type, for running jobs and for none;
    then honest jobs: they are recorded as they ended and the tiles can still be sent."""

    VALUES = [None, True, False, 0, -1, 101, 10**30, 2**63, 1.5, float("nan"), "", "50", "x" * 70_000,
              "\ud800", "\udfff\ud800", "\x00", "【Code】 " + "1" * 30, [], [1, 2], {"id": 1}, "success", "fail"]

    def random_value(self, rng):
        if rng.random() < 0.3:
            return "".join(chr(rng.choice([rng.randrange(0, 0x80), rng.randrange(0xd800, 0xe000),
                                           rng.randrange(0x80, 0x110000)])) for _ in range(rng.randrange(0, 40)))
        return rng.choice(self.VALUES)

    def test_fuzzed_events_then_honest_jobs(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                bench = RecordingBench()
                jobs = [started(bench, f"1-{n}", f"S{n}") for n in (1, 2, 3)]
                for _ in range(300):
                    job = rng.choice(jobs)
                    name = rng.choice(NAMES + ("connect", "feedback_other"))
                    report = rng.choice([
                        {MEMBERS.get(name, "log"): self.random_value(rng), "id": job.secret,
                         "portPath": rng.choice([[1, 2], [10**30], "1-2", None, [True], list(range(20))])},
                        {MEMBERS.get(name, "log"): self.random_value(rng), "id": rng.choice([job.id, 5, None])},
                        self.random_value(rng),
                    ])
                    bench.router.event(name, report, rng.choice(["a", "b"]))
                    if rng.random() < 0.05:
                        bench.router.console(job, ("report", rng.choice(["info", "progress", "x"]),
                                                   str(self.random_value(rng))))
                    dumps(bench.port_views()).encode("utf-8")
                for job in jobs:
                    bench.finish(job, 1)
                bench.history.flush()
                self.assertTrue(all(row["result"] == "failed" for row in bench.history.jobs()))
                # Later honest jobs are recorded truly.
                for n in (1, 2, 3):
                    bench.on_listing([])
                    bench.on_listing([])
                honest = started(bench, "1-1", "H")
                event(bench, honest, "feedback_progress", "progress", 100)
                end(bench, "1-1", "success", 0)
                failed = started(bench, "1-2", "F")
                end(bench, "1-2", "fail", 1, "\n【Code】 20007\n【Reason】r")
                bench.history.flush()
                rows = {row["serial"]: row for row in bench.history.jobs()}
                self.assertEqual((rows["H"]["result"], rows["H"]["progress"]), ("success", 100))
                self.assertEqual((rows["F"]["result"], rows["F"]["error_code"]), ("failed", 20007))
                for row in bench.history.jobs():
                    json.dumps(bench.history.job(row["id"])).encode("utf-8")
                bench.history.close()


if __name__ == "__main__":
    unittest.main()
