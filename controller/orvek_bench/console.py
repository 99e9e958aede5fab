"""The console-line fallback of a flash job's standard output, read as it comes.

A report is "$$key$$value$$": it begins at a line that starts with "$$", its key runs to the
next "$$", its value to the first "$$" that ends a line (so a value can span lines), and every
"\\" right after a "$" is an escape to delete. Other lines are the job's plain notes, escaped
the same way."""
from __future__ import annotations

import re
from typing import Optional, Tuple

_UNESCAPE = re.compile(r"\$\\")


def unescape(text: str) -> str:
    return _UNESCAPE.sub("$", text)


class ConsoleReader:
    """Fed one line at a time (without its line break); returns what the line completed:
    ("report", key, value), ("note", text) for a plain line, or None while a value is open."""

    def __init__(self) -> None:
        self._key: Optional[str] = None
        self._value = ""

    def feed(self, line: str) -> Optional[Tuple[str, ...]]:
        if self._key is None:
            key_end = line.find("$$", 2) if line.startswith("$$") else -1
            if key_end < 0:
                return ("note", unescape(line))
            self._key, self._value = line[2:key_end], line[key_end + 2:]
        else:
            self._value += "\n" + line
        if not self._value.endswith("$$"):
            return None
        key, value = self._key, unescape(self._value[:-2])
        self._key, self._value = None, ""
        return ("report", key, value)

    def drop(self) -> None:
        """Forgets the report left open."""
        self._key, self._value = None, ""

    def pending(self) -> Optional[str]:
        """The text of a report that the output left unfinished, or None."""
        if self._key is None:
            return None
        return f"$${self._key}$${self._value}"
