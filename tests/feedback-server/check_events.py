#!/usr/bin/env python3
"""Checks what the recording server saw from feedback_probe processes.

    check_events.py [--logs N] RECORD-FILE ID:PORT-PATH...

Every named job must have connected once, sent exactly the probe's events in the probe's
order (with N log lines before its progress when the probes were given N), each carrying its own "id" and "portPath", and left the namespace itself. Nothing else
may have been recorded. Prints what differs and exits 1 on any difference.
"""
import json
import sys


def expected_events(job_id, port_path, logs=0):
    def tagged(key, value):
        return {key: value, "id": job_id, "portPath": port_path}

    events = [["feedback_log", tagged("log", "---》Start flashing the device")]]
    events += [["feedback_log", tagged("log", f"line {n}")] for n in range(1, logs + 1)]
    events += [["feedback_progress", tagged("progress", p)] for p in range(1, 101)]
    events.append(["feedback_log", tagged("log", "---》Successful flashing!")])
    events.append(["feedback_result", tagged("result", "success")])
    # Member order matters, so the objects are compared as their JSON texts.
    return [f"{name} {json.dumps([arg], ensure_ascii=False)}" for name, arg in events]


def main():
    args = sys.argv[1:]
    logs = 0
    if args[:1] == ["--logs"]:
        logs, args = int(args[1]), args[2:]
    records = [json.loads(line) for line in open(args[0], encoding="utf-8") if line.strip()]
    jobs = {}
    for described in args[1:]:
        job_id, port_text = described.split(":")
        jobs[job_id] = [int(n) for n in port_text.split("-")]

    by_sid = {}
    for record in records:
        by_sid.setdefault(record.get("sid"), []).append(record)
    failures = []
    seen_ids = []
    for sid, of_sid in by_sid.items():
        types = [r["type"] for r in of_sid]
        if types[0] != "connect" or types[-1] != "disconnect" or types.count("connect") != 1:
            failures.append(f"{sid}: connection records {types[:2]}...{types[-2:]}")
        if of_sid[-1].get("reason") != "client namespace disconnect":
            failures.append(f"{sid}: disconnect reason {of_sid[-1].get('reason')!r}")
        events = [r for r in of_sid if r["type"] == "event"]
        if not events:
            failures.append(f"{sid}: no events")
            continue
        job_id = events[0]["args"][0].get("id")
        seen_ids.append(job_id)
        if job_id not in jobs:
            failures.append(f"{sid}: unknown id {job_id!r}")
            continue
        got = [f"{r['event']} {json.dumps(r['args'], ensure_ascii=False)}" for r in events]
        want = expected_events(job_id, jobs[job_id], logs)
        if got != want:
            first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            failures.append(f"{job_id}: {len(got)} events, {len(want)} expected; first difference at "
                            f"{first}: got {got[first:first + 1]} want {want[first:first + 1]}")
    if sorted(seen_ids) != sorted(jobs):
        failures.append(f"jobs seen {sorted(seen_ids)}, expected {sorted(jobs)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
