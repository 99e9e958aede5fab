#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal as a person would: waits for each prompt, types a line,
and at the end of the script closes the input (Ctrl-D). Prints what the terminal showed
(carriage returns removed) and exits with the command's exit status.

usage: pty_dialogue.py PROMPT LINE... -- COMMAND...
Each LINE is typed after the next PROMPT appears; the special LINE @EOF sends end of input.
"""
import os
import pty
import select
import sys
import time

TIMEOUT_S = 20


def read_until(fd, shown, needle, count):
    deadline = time.monotonic() + TIMEOUT_S
    while shown.count(needle) < count:
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for prompt %d; shown so far:\n%s" % (count, shown.decode(errors="replace")))
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                raise SystemExit("terminal closed before prompt %d:\n%s" % (count, shown.decode(errors="replace")))
            if not chunk:
                raise SystemExit("terminal closed before prompt %d" % count)
            shown += chunk
    return shown


def main():
    split = sys.argv.index("--")
    prompt = sys.argv[1].encode()
    lines = sys.argv[2:split]
    command = sys.argv[split + 1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)
    # The terminal echoes what is typed; the comparison wants only what the program wrote.
    import termios
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    shown = b""
    for number, line in enumerate(lines, start=1):
        shown = read_until(fd, shown, prompt, number)
        if line == "@EOF":
            os.write(fd, b"\x04")
        else:
            os.write(fd, line.encode() + b"\n")
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(shown.decode(errors="replace").replace("\r", ""))
    sys.exit(os.waitstatus_to_exitcode(status))


main()
