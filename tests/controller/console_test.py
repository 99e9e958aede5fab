"""The console-line reader against the forms a job writes: values over several lines, the
escaping of "$" in outside text, plain lines between reports."""
import unittest

from orvek_bench.console import ConsoleReader

CASES = [
    ("one-line report", ["$$info$$hello$$"], [("report", "info", "hello")]),
    ("empty value", ["$$info$$$$"], [("report", "info", "")]),
    ("error over four lines", ["$$error$$", "【Code】 20007", "【Reason】Fastboot execution failed", "【Detail】x$$"],
     [None, None, None, ("report", "error", "\n【Code】 20007\n【Reason】Fastboot execution failed\n【Detail】x")]),
    ("escaped $$ inside", ["$$info$$a$\\$b$$"], [("report", "info", "a$$b")]),
    ("escaped final $", ["$$info$$5$\\$$"], [("report", "info", "5$")]),
    ("escaped $\\", ["$$info$$a$\\\\b$$"], [("report", "info", "a$\\b")]),
    ("value line that looks like a report", ["$$info$$first", "$\\$info$\\$x$$"],
     [None, ("report", "info", "first\n$$info$$x")]),
    ("plain lines around", ["max-download-size:  4194304", "$$progress$$4$$", "download over"],
     [("note", "max-download-size:  4194304"), ("report", "progress", "4"), ("note", "download over")]),
    ("$$ without a key end is a plain line", ["$$nothing"], [("note", "$$nothing")]),
    ("escaped $$ in a plain line", ["serial S$\\$info$\\$x: 5$\\"], [("note", "serial S$$info$$x: 5$")]),
]


class ConsoleReaderTest(unittest.TestCase):
    def test_cases(self):
        for name, lines, expected in CASES:
            with self.subTest(name):
                reader = ConsoleReader()
                self.assertEqual([reader.feed(line) for line in lines], expected)
                self.assertIsNone(reader.pending())

    def test_unfinished_report_is_pending(self):
        reader = ConsoleReader()
        reader.feed("$$error$$")
        reader.feed("cut off")
        self.assertEqual(reader.pending(), "$$error$$\ncut off")


if __name__ == "__main__":
    unittest.main()
