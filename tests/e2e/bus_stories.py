#!/usr/bin/env python3
"""Seeded bus stories around one real job: the job's device leaves and comes back at other
ports and speeds while bystanders come and go, with the job's serial, another serial, no
serial, "dfu-device" or a serial that cannot be read, some in ADB mode at first. Whatever the story, either the job
fails, or it succeeded with every partition equal to its image; and no bystander ever
receives a command.

    bus_stories.py check SEED...     one bus per seed; prints a line per story and a verdict

A failing seed is a reproducible case: `bus_stories.py check 17` replays story 17.

Left out, because no USB bus can tell them apart from the job's own device, so that a
session that follows its device at all must take them for it:
- the job's device gone, and a device with another serial at the job's port (the session
  takes it for its device with a new serial, as a device leaving its download mode does);
- the job's device away, and a device with the job's serial at the job's port (it looks
  like the job's device re-enumerating in place) or, as the only one with that serial,
  elsewhere (it looks like the job's device having moved there).
So bystanders with the job's serial are on the bus from the start (the job's first step
sees them beside its device), never at a port the job's device uses; other bystanders
come to the job's old port only once the job's device is back elsewhere for good.
"""
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.environ["ORVEK_SOURCE_DIR"]
FLASHER = os.environ["ORVEK_FLASHER"]
WITH_VUSB = os.path.join(SOURCE, "tools/vusb/with-vusb")
JOB_TIME_LIMIT = 150  # seconds; a job still running then has hung

HOME = "1-2"
JOB_PORTS = ["2-5", "2-6", "1-7", HOME]
BYSTANDER_PORTS = ["1-3", "1-4", "1-5", "2-1", "2-2", "2-3"]
SPEEDS = ["full", "high", "super", "super_plus"]
COMMON_SERIAL = "0123456789ABCDEF"
PARTITIONS = ["p1", "p2", "p3"]
IMAGE_SIZE = 300_000
# The job's steps; a move of the job's device is triggered by one of these commands.
TRIGGERS = ["getvar:product", "flash:p1", "flash:p2", "oem device-info"]


def make_story(seed):
    rng = random.Random(seed)
    story = {"seed": seed, "events": []}
    job_serial = rng.choice(["JOB%d" % seed] * 3 + [COMMON_SERIAL] * 3 + ["dfu-device", None])
    job = {"name": "job", "port": HOME, "speed": "high", "serial": job_serial,
           "partitions": {p: "1M" for p in PARTITIONS},
           "oem": {"device-info": {"info": ["unlocked"], "okay": ""}}, "faults": []}

    moves = rng.choice([0, 1, 1, 2])
    triggers = sorted(rng.sample(range(len(TRIGGERS)), moves))
    where = HOME
    for trigger in triggers:
        port = rng.choice([p for p in JOB_PORTS if p != where])
        where = port
        job["faults"].append({"type": "replug", "command": TRIGGERS[trigger],
                              "return": {"port": port, "speed": rng.choice(SPEEDS),
                                         "delay_ms": rng.choice([0, 300, 1500, 4000])}})
    story["job_ports"] = [HOME] + [f["return"]["port"] for f in job["faults"]]

    devices = [job]
    free = BYSTANDER_PORTS[:]
    rng.shuffle(free)
    for index in range(rng.randint(0, 3)):
        kind = rng.choice(["same", "same", "same_adb", "other", "none", "unreadable", "dfu"])
        bystander = {"name": "by%d" % index, "port": free.pop(), "speed": rng.choice(SPEEDS),
                     "mode": "fastboot",
                     "partitions": {p: "1M" for p in PARTITIONS}}
        bystander["serial"] = {"same": job_serial, "same_adb": job_serial, "other": "BY%d-%d" % (seed, index),
                               "none": None, "unreadable": "UNREAD%d" % index, "dfu": "dfu-device"}[kind]
        if kind == "unreadable":
            bystander["serial_readable"] = False
        if kind == "same_adb":  # in its running system; later rebooted to its bootloader
            bystander["mode"] = "adb"
            story["events"].append({"at": rng.uniform(0.5, 6), "replug": bystander["name"],
                                    "port": bystander["port"], "mode": "fastboot", "delay_ms": 300})
        arrival = rng.uniform(0.2, 4) if not kind.startswith("same") and rng.random() < 0.5 else 0
        if arrival:
            story["events"].append({"at": arrival, "add": bystander})
        else:
            devices.append(bystander)
        if kind == "unreadable":  # every walk fails on it while it is there
            story["events"].append({"at": arrival + rng.uniform(1, 4), "unplug": bystander["name"]})
        elif kind != "same_adb" and rng.random() < 0.3:
            story["events"].append({"at": rng.uniform(0.5, 6), "replug": bystander["name"],
                                    "port": free.pop(), "delay_ms": rng.choice([0, 500, 2000])})

    newcomer_serials = {"other": "NEW%d" % seed, "none": None, "dfu": "dfu-device",
                        "unreadable": "UNREADNEW"}
    kinds = [kind for kind, serial in newcomer_serials.items() if serial != job_serial]
    if moves == 1 and rng.random() < 0.5:
        kind = rng.choice(kinds)
        newcomer = {"name": "oldport", "port": HOME, "speed": "high",
                    "serial": newcomer_serials[kind],
                    "partitions": {p: "1M" for p in PARTITIONS}}
        if kind == "unreadable":
            newcomer["serial_readable"] = False
            story["events"].append({"after_job_at": where, "add": newcomer, "then_unplug_after": 3})
        else:
            story["events"].append({"after_job_at": where, "add": newcomer})
    story["scenario"] = {"devices": devices}
    return story


def describe(story):
    job = story["scenario"]["devices"][0]
    parts = ["serial=%s" % job["serial"], "moves=" + ">".join(
        "%s@%s/%dms" % (f["return"]["port"], f["command"], f["return"]["delay_ms"]) for f in job["faults"])]
    for device in story["scenario"]["devices"][1:]:
        parts.append("%s:%s@%s" % (device["name"], device["serial"], device["port"]))
    for event in story["events"]:
        if "add" in event:
            when = "after job at %s" % event["after_job_at"] if "after_job_at" in event else "%.1fs" % event["at"]
            parts.append("+%s:%s@%s(%s)" % (event["add"]["name"], event["add"]["serial"], event["add"]["port"], when))
        elif "unplug" in event:
            parts.append("-%s(%.1fs)" % (event["unplug"], event["at"]))
        else:
            parts.append("%s>%s%s(%.1fs)" % (event["replug"], event["port"],
                                              "/" + event["mode"] if "mode" in event else "", event["at"]))
    return " ".join(parts)


def make_package(work):
    os.makedirs(os.path.join(work, "img"))
    steps = ["getvar: {args: product, timeout: {seconds: 10}}"]
    for partition in PARTITIONS:
        with open(os.path.join(work, "img", partition + ".img"), "wb") as image:
            image.write(os.urandom(IMAGE_SIZE))
    flash = "flash: {partition: %s, file: %s, timeout: {seconds: 30}}"
    steps += [flash % ("p1", os.path.join(work, "img/p1.img")),
              flash % ("p2", os.path.join(work, "img/p2.img")),
              "oem: {args: device-info, timeout: {seconds: 10}}",
              flash % ("p3", os.path.join(work, "img/p3.img"))]
    with open(os.path.join(work, "fastboot.yaml"), "w") as recipe:
        recipe.write("version: 1.0\nsupport: [lab]\nactions:\n" + "".join("  - %s\n" % s for s in steps))


def vusbctl(*args):
    command = os.environ["VUSBCTL"].split() + list(args)
    return subprocess.run(command, capture_output=True, text=True).stdout


def job_port():
    state = json.loads(vusbctl("state", "job") or "{}")
    return state.get("port") if state.get("present") else None


def play(story_file, package):
    """On the bus of the story: runs the job and the story's events beside it."""
    with open(story_file) as f:
        story = json.load(f)
    with open(os.path.join(os.path.dirname(story_file), "out"), "w") as out:
        job = subprocess.Popen([FLASHER, "-path", package, "-port", HOME, "-id", "story"],
                               stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        start = time.monotonic()
        pending = sorted(story["events"], key=lambda e: e.get("at", 0))
        while job.poll() is None and time.monotonic() - start < JOB_TIME_LIMIT:
            now = time.monotonic() - start
            for event in list(pending):
                if "after_job_at" in event:
                    due = job_port() == event["after_job_at"]
                else:
                    due = event["at"] <= now
                if not due:
                    continue
                pending.remove(event)
                if "add" in event:
                    vusbctl("add", json.dumps(event["add"]))
                    if "then_unplug_after" in event:
                        pending.append({"at": now + event["then_unplug_after"], "unplug": event["add"]["name"]})
                elif "unplug" in event:
                    vusbctl("unplug", event["unplug"])
                else:
                    vusbctl("replug", event["replug"], "--port", event["port"],
                            "--mode", event.get("mode", "fastboot"), "--delay-ms", str(event["delay_ms"]))
            time.sleep(0.05)
        if job.poll() is None:
            job.kill()
            job.wait()
            return 124
        return job.returncode


def partition_holds(state, device, partition, image):
    with open(image, "rb") as f:
        expected = f.read()
    with open(os.path.join(state, device, "partitions", partition + ".img"), "rb") as f:
        return f.read(len(expected)) == expected


def commands_of(state, device):
    path = os.path.join(state, device, "commands.log")
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.rstrip("\n") for line in f if not line.startswith("@")]


def check(seed, root):
    story = make_story(seed)
    work = os.path.join(root, "story-%d" % seed)
    os.makedirs(work)
    package = os.path.join(work, "pkg")
    os.makedirs(package)
    make_package(package)
    story_file = os.path.join(work, "story.json")
    with open(story_file, "w") as f:
        json.dump(story, f)
    with open(os.path.join(work, "scenario.json"), "w") as f:
        json.dump(story["scenario"], f)
    state = os.path.join(work, "state")
    status = subprocess.run([WITH_VUSB, os.path.join(work, "scenario.json"), "--state", state, "--",
                             sys.executable, __file__, "play", story_file, package]).returncode
    with open(os.path.join(work, "out"), errors="replace") as f:
        output = f.read()
    faults = []
    if status not in (0, 1):
        faults.append("exit status %d (a crash or a hang)" % status)
    names = [d["name"] for d in story["scenario"]["devices"][1:]]
    names += [e["add"]["name"] for e in story["events"] if "add" in e]
    for name in names:
        heard = commands_of(state, name)
        if heard:
            faults.append("bystander %s received %s" % (name, heard))
    if status == 0:
        if "---》Successful flashing!" not in output:
            faults.append("exit 0 without the success line")
        for partition in PARTITIONS:
            if not partition_holds(state, "job", partition, os.path.join(package, "img", partition + ".img")):
                faults.append("success, but partition %s of the job's device differs from its image" % partition)
    outcome = {0: "flashed", 1: "failed"}.get(status, "status %d" % status)
    verdict = "FAIL" if faults else "ok"
    lines = ["story %d: %s: %s | %s" % (seed, verdict, outcome, describe(story))]
    lines += ["  " + fault for fault in faults]
    if faults:
        lines += ["  | " + line for line in output.splitlines()[-25:]]
    return not faults, "\n".join(lines)


def seeds_from(words):
    seeds = []
    for word in words:
        first, _, last = word.partition("-")
        seeds += range(int(first), int(last or first) + 1)
    return seeds


def main():
    if sys.argv[1] == "play":
        sys.exit(play(sys.argv[2], sys.argv[3]))
    seeds = seeds_from(sys.argv[2:])
    workers = int(os.environ.get("ORVEK_STORY_WORKERS", "2"))
    lock = threading.Lock()
    failed = []
    with tempfile.TemporaryDirectory(prefix="orvek-stories-") as root:
        def run(seed):
            ok, report = check(seed, root)
            with lock:
                print(report, flush=True)
                if not ok:
                    failed.append(seed)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(run, seeds))
    if failed:
        print("failing seeds: %s" % " ".join(map(str, sorted(failed))))
        sys.exit(1)
    print("all %d stories kept the invariant" % len(seeds))


if __name__ == "__main__":
    main()
