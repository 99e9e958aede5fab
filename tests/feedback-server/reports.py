#!/usr/bin/env python3
"""Prints what the recording server saw from one flash process as report lines.

    reports.py RECORD-FILE JOB-ID PORT-PATH [--killed]

One line per event, in the order received: "info|LOG", "error|LOG", "progress|N" or
"result|TEXT", line breaks within a text written as \\n. Checks on the way, each printed as a
line starting with "BAD" so that a comparison with the expected lines shows it: one
connection, the disconnect of the client itself at the end, each event's members in the order
(value, "id", "portPath") with the given job id and port path (for example 1-2). With
--killed the server was killed during the job: no disconnect is expected.
"""
import json
import sys

KINDS = {"feedback_log": ("info", "log"), "feedback_error_log": ("error", "log"),
         "feedback_progress": ("progress", "progress"), "feedback_result": ("result", "result")}


def main():
    records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
    job_id, port_path = sys.argv[2], [int(n) for n in sys.argv[3].split("-")]
    killed = sys.argv[4:] == ["--killed"]
    connections = [r for r in records if r["type"] == "connect"]
    if len(connections) != 1:
        print(f"BAD {len(connections)} connections")
    ends = [r for r in records if r["type"] == "disconnect"]
    if killed:
        if ends:
            print(f"BAD disconnects {[r.get('reason') for r in ends]} from a killed server")
    elif [r.get("reason") for r in ends] != ["client namespace disconnect"] or records[-1] is not ends[-1]:
        print(f"BAD disconnects {[r.get('reason') for r in ends]}")
    for record in records:
        if record["type"] != "event":
            continue
        kind, member = KINDS.get(record["event"], ("BAD event " + record["event"], None))
        (arg,) = record["args"]
        if list(arg) != [member, "id", "portPath"] or arg["id"] != job_id or arg["portPath"] != port_path:
            print(f"BAD members {json.dumps(arg, ensure_ascii=False)}")
        print(f"{kind}|{str(arg.get(member)).replace(chr(10), chr(92) + 'n')}")


main()
