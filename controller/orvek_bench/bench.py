"""The bench: which device sits at which port, which job runs where, and what each job said.

Rules that keep a bench safe:
- never two jobs on one port at once, and no job for a device (by serial) that a running job
  already has, wherever it sits now (a job follows its device across ports);
- a device whose job ended (either way) gets no new job until it has left the bus: its port
  and serial are remembered until a listing shows that port without that serial;
- a job is a success only when it reported "success" and its process exited 0; a process that
  ends without a result is a failure with a text that says so."""
import asyncio
import collections
import json
import os
import re
import secrets
import signal
import time
import traceback

from .console import ConsoleReader
from .history import INTERRUPTED_TEXT, iso_time

CODE = re.compile(r"【Code】 (\d+)")
# The flasher's note when it follows its device to another port; the events keep the port
# the job was started for, so this line is the only word of the move.
MOVED = re.compile(r"refresh port path:\s*\[([\d,\s]+)\]")
TILE_LOG_LINES = 8
# A listing that took this long and found nothing is the flasher giving up on a slow bus
# (it writes the empty list after 2 s), not an empty bus.
SLOW_LISTING_SECONDS = 1.9
# Consecutive listings without a device before it counts as gone.
ABSENT_LISTINGS = 2
RESULT_GRACE_SECONDS = 1.0


def _die_with_parent():
    """Run in the child before exec: the kernel kills it when the controller dies, so that no
    flasher goes on holding a device for a controller that is gone."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def port_key(port):
    """Sort order of port texts: by their numbers (1-10 after 1-2)."""
    return [int(n) if n.isdigit() else n for n in port.split("-")]


def recipe_version(package):
    """The "version" of the package's fastboot.yaml as written there, or None."""
    try:
        with open(os.path.join(package, "fastboot.yaml"), encoding="utf-8", errors="replace") as recipe:
            for line in recipe:
                match = re.match(r"version\s*:\s*(.*?)\s*(#.*)?$", line)
                if match:
                    return match.group(1).strip("'\"") or None
    except OSError:
        pass
    return None


class Job:
    def __init__(self, job_id, port, serial, started_at):
        self.id = job_id
        self.port = port
        self.serial = serial
        self.ports_seen = {port}
        self.started_at = started_at
        self.ended_at = None
        self.result = "running"
        self.reported = None
        self.reported_by = None
        self.connection = None    # the Socket.IO connection whose events are this job's
        self.reported_event = asyncio.Event()
        self.progress = 0
        self.last_lines = collections.deque(maxlen=TILE_LOG_LINES)
        self.error_code = None
        self.error_text = None
        self.exit_status = None
        self.process = None

    def view(self):
        return {"id": self.id, "serial": self.serial, "result": self.result, "progress": self.progress,
                "started_at": iso_time(self.started_at),
                "ended_at": iso_time(self.ended_at) if self.ended_at else None,
                "duration": round((self.ended_at or time.time()) - self.started_at, 1),
                "error_code": self.error_code, "error_text": self.error_text, "log": list(self.last_lines)}


class Port:
    def __init__(self, port):
        self.port = port
        self.job = None           # the running job, else the last one
        self.last = None          # the last job from the history, before this controller ran one
        self.present = None       # serial of the device at the port, None when empty
        self.online = True
        self.done_serial = None   # its job ended: no new job until it leaves
        self.absent_count = 0
        self.note = None

    def state(self):
        if self.job is not None:
            return {"running": "flashing"}.get(self.job.result, self.job.result)
        if self.last is not None:
            return self.last["result"]
        return "waiting"

    def view(self):
        if self.job is not None:
            job = self.job.view()
        elif self.last is not None:
            job = dict(self.last, log=[])
            job["duration"] = None
        else:
            job = None
        return {"port": self.port, "state": self.state(), "present": self.present is not None,
                "serial": self.present if self.present is not None else (job or {}).get("serial"),
                "online": self.online, "note": self.note, "job": job, "t": time.time() * 1000}


class Bench:
    def __init__(self, options, history, feedback_address):
        self.options = options
        self.history = history
        self.address = feedback_address
        self.ports = {}
        self.jobs = {}            # running jobs by id
        self.listeners = set()    # callables taking one message (a dict)
        self.listings = 0
        self._adb_tried = {}
        self._tasks = set()
        self.stopping = False
        self.sysfs_usb = "/sys/bus/usb/devices"
        for job_id in history.mark_interrupted():
            print(f"controller: job {job_id} was running when the controller stopped: interrupted", flush=True)
        for last in history.last_per_port():
            self._port(last["port"]).last = last
        for port, serial in history.last_finished_per_port():
            self._port(port).done_serial = serial

    def _port(self, port):
        if port not in self.ports:
            self.ports[port] = Port(port)
        return self.ports[port]

    def port_views(self):
        return [self.ports[p].view() for p in sorted(self.ports, key=port_key)]

    def publish(self, message):
        for listener in list(self.listeners):
            listener(message)

    def _publish_port(self, port):
        self.publish({"type": "port", "port": self.ports[port].view()})

    # The bus.

    async def watch_bus(self):
        while True:
            started = time.monotonic()
            try:
                devices = await self._list_devices()
                if devices is not None:
                    self.on_listing(devices)
                await self._wake_adb_devices()
            except Exception:  # a fault in one round must not end the watching of the bus
                print("controller: watching the bus failed, going on:\n" + traceback.format_exc(), end="",
                      flush=True)
            await asyncio.sleep(max(0.1, self.options.interval - (time.monotonic() - started)))

    async def _list_devices(self):
        started = time.monotonic()
        try:
            process = await asyncio.create_subprocess_exec(
                self.options.flasher, "--list", stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.DEVNULL, preexec_fn=_die_with_parent)
            try:
                output, _ = await asyncio.wait_for(process.communicate(), 10)
            except asyncio.TimeoutError:
                process.kill()
                await process.wait()
                raise
            listing = json.loads(output)
            devices = [(("-".join(str(n) for n in d["portPath"])), str(d.get("serial", "")), bool(d.get("online")))
                       for d in listing["all"]]
        except (OSError, ValueError, KeyError, TypeError, asyncio.TimeoutError) as error:
            print(f"controller: listing the bus failed: {error!r}", flush=True)
            return None
        if not devices and time.monotonic() - started >= SLOW_LISTING_SECONDS:
            return None
        return devices

    def on_listing(self, devices):
        """One listing of the bus: [(port, serial, online)]. Starts the jobs it calls for."""
        self.listings += 1
        at_port = {port: (serial, online) for port, serial, online in devices}
        busy_serials = {job.serial for job in self.jobs.values() if job.serial}
        jobs_by_serial = {job.serial: job for job in self.jobs.values() if job.serial}
        for port in sorted(set(at_port) | set(self.ports), key=port_key):
            entry = self._port(port)
            serial, online = at_port.get(port, (None, True))
            changed = (serial, online) != (entry.present, entry.online)
            if serial in jobs_by_serial and entry.present != serial:
                # A running job's device that arrives at another port has moved there with its
                # job. (One that sat there before is another device with the same serial.)
                jobs_by_serial[serial].ports_seen.add(port)
            entry.present, entry.online = serial, online
            if entry.done_serial is not None:
                if serial == entry.done_serial:
                    entry.absent_count = 0
                elif serial is not None:  # another device sits there: the flashed one left
                    entry.done_serial, entry.absent_count = None, 0
                elif port in self.options.adb_ports:
                    # An empty port here may hold the flashed device booted into its system
                    # with ADB, which the next --force would bring back: only another serial
                    # tells that it left.
                    pass
                else:
                    entry.absent_count += 1
                    if entry.absent_count >= ABSENT_LISTINGS:
                        entry.done_serial, entry.absent_count = None, 0
            if serial is not None and self._may_start(entry, serial, online, busy_serials):
                self._start_job(entry, serial)
                busy_serials.add(serial)
            elif changed:
                self._publish_port(port)

    def _may_start(self, entry, serial, online, busy_serials):
        if entry.job is not None and entry.job.result == "running":
            return False
        if serial and serial in busy_serials:
            return False
        if entry.done_serial is not None:
            return False
        if not online:
            note = "device found, but its serial cannot be read (no permission?): not flashed"
            if entry.note != note:
                entry.note = note
                self._publish_port(entry.port)
            return False
        return True

    def kernel_sees(self, port):
        """What the kernel's sysfs says sits at PORT ("1-3-2" is "1-3.2" there): None when
        it does not know that bus, "" when the port is empty, else the device's serial ("?"
        for one without a serial)."""
        bus, _, rest = port.partition("-")
        if not os.path.isdir(os.path.join(self.sysfs_usb, f"usb{bus}")):
            return None
        device = os.path.join(self.sysfs_usb, bus + "-" + rest.replace("-", "."))
        if not os.path.isdir(device):
            return ""
        try:
            with open(os.path.join(device, "serial"), encoding="utf-8", errors="replace") as serial:
                return serial.read().strip()
        except OSError:
            return "?"

    def adb_ports_to_wake(self):
        """The --adb-ports that may be sent a --force now: empty in the listing, no job
        running there, and not holding the device its last job ended with. A flashed phone
        that its recipe booted into its system shows there in ADB mode, and must not be sent
        back to its bootloader: the port waits until the kernel shows it empty or another
        device there, or (where the kernel cannot tell) until another device shows in the
        listing."""
        ports = []
        for port in self.options.adb_ports:
            entry = self._port(port)
            if entry.present is not None or (entry.job is not None and entry.job.result == "running"):
                continue
            if entry.done_serial is not None:
                seen = self.kernel_sees(port)
                if seen is None or seen == entry.done_serial or (seen == "?" and not entry.done_serial):
                    continue
                entry.done_serial, entry.absent_count = None, 0
            ports.append(port)
        return ports

    async def _wake_adb_devices(self):
        """Ports named for ADB devices: an empty one is asked to send a device in ADB mode to
        its bootloader (every few seconds, since nothing lists ADB devices for us)."""
        for port in self.adb_ports_to_wake():
            if time.monotonic() - self._adb_tried.get(port, -1e9) < self.options.adb_interval:
                continue
            self._adb_tried[port] = time.monotonic()
            try:
                process = await asyncio.create_subprocess_exec(
                    self.options.flasher, "--force", "-port", port, stdin=asyncio.subprocess.DEVNULL,
                    stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, preexec_fn=_die_with_parent)
                output, _ = await process.communicate()
            except OSError as error:
                print(f"controller: {port}: --force failed: {error!r}", flush=True)
                continue
            lines = output.decode("utf-8", "replace").split()
            if lines and lines[-1] == "ok":
                entry = self._port(port)
                entry.note = "a device in ADB mode was sent to its bootloader"
                print(f"controller: {port}: {entry.note}", flush=True)
                self._publish_port(port)

    # Jobs.

    def _start_job(self, entry, serial):
        job = Job(f"{time.strftime('%Y%m%d-%H%M%S')}-{entry.port}-{secrets.token_hex(3)}", entry.port, serial,
                  time.time())
        entry.job, entry.note, entry.done_serial = job, None, None
        self.jobs[job.id] = job
        self.history.start_job(job.id, job.port, serial, self.options.package, recipe_version(self.options.package),
                               job.started_at)
        print(f"controller: {entry.port}: job {job.id} for {serial!r}", flush=True)
        self._publish_port(entry.port)
        self.publish({"type": "history", "job": job.id, "result": job.result})
        self._launch(job)

    def _launch(self, job):
        task = asyncio.ensure_future(self._run_job(job))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _run_job(self, job):
        command = [self.options.flasher, "-path", self.options.package, "-port", job.port, "-id", job.id,
                   "-address", self.address] + self.options.flasher_args
        try:
            job.process = await asyncio.create_subprocess_exec(
                *command, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE, preexec_fn=_die_with_parent, limit=1 << 20)
        except OSError as error:
            self._log(job, "controller", f"could not start {command[0]}: {error}")
            self._finish(job, None)
            return
        status = None
        try:
            await asyncio.gather(self._read_stdout(job), self._read_stderr(job))
            status = await job.process.wait()
            if job.reported is None:
                try:
                    await asyncio.wait_for(job.reported_event.wait(), RESULT_GRACE_SECONDS)
                except asyncio.TimeoutError:
                    pass
        except Exception:  # the job's end is recorded whatever went wrong while it ran
            print(f"controller: {job.port}: job {job.id}: reading it failed:\n{traceback.format_exc()}", end="",
                  flush=True)
            if job.process.returncode is None:
                job.process.kill()
            status = await job.process.wait()
        self._finish(job, status)

    async def _lines(self, stream):
        while True:
            try:
                raw = await stream.readline()
            except ValueError:  # a line past the limit: take it in pieces
                raw = await stream.read(1 << 20)
            if not raw:
                return
            yield raw.decode("utf-8", "replace").rstrip("\n")

    async def _read_stdout(self, job):
        reader = ConsoleReader()
        async for line in self._lines(job.process.stdout):
            item = reader.feed(line)
            if item is None:
                continue
            if item[0] == "note":
                self.note_moved(job, item[1])
                if item[1].strip():
                    self._log(job, "note", item[1], publish=False)
            else:
                self.report(job.id, item[1], item[2], channel="console")
        if reader.pending() is not None:
            self._log(job, "note", reader.pending())

    async def _read_stderr(self, job):
        async for line in self._lines(job.process.stderr):
            if line.strip():
                self._log(job, "stderr", line)

    @staticmethod
    def note_moved(job, note):
        moved = MOVED.search(note)
        if moved:
            job.ports_seen.add("-".join(n.strip() for n in moved.group(1).split(",")))

    def _log(self, job, kind, text, publish=True):
        self.history.add_log(job.id, time.time(), kind, text)
        # The tile shows what a person reads: no empty answers, notes or result lines.
        if kind in ("info", "error", "stderr", "controller") and text.strip():
            job.last_lines.append({"kind": kind, "text": text.strip("\n")})
        if publish and self.ports.get(job.port) is not None and self.ports[job.port].job is job:
            self._publish_port(job.port)

    def report(self, job_id, kind, value, channel, port_path=None, connection=None):
        """One report of a job, from its Socket.IO events or its console lines: KIND is
        info, error, progress or result.

        Anyone who reaches the address can send events with a job's id (it is on the page).
        The console lines are surely the job's own; of the Socket.IO connections, the one that
        spoke for the job first is taken as the job's, and events for it from any other are
        ignored until that one closes (the job reconnects after a drop). That is simpler than
        weighing the two channels against each other, and it holds for every kind of report."""
        job = self.jobs.get(job_id)
        if job is None:
            return
        if channel == "socket.io":
            if job.connection is None:
                job.connection = connection
            elif connection != job.connection:
                return
        if port_path:
            job.ports_seen.add("-".join(str(n) for n in port_path))
        if kind == "info":
            self._log(job, "info", value)
        elif kind == "error":
            match = CODE.search(value)
            if match and job.error_code is None:
                job.error_code = int(match.group(1))
            job.error_text = value.strip("\n")
            self._log(job, "error", value)
        elif kind == "progress":
            try:
                progress = int(value)
            except (TypeError, ValueError):
                return
            # A lower figure is a repeat of an event seen before (a retry shows in the log).
            if progress > job.progress:
                job.progress = progress
                self._publish_port(job.port)
        elif kind == "result":
            # The first result stands, unless the job's console says otherwise.
            if value in ("success", "fail") and (job.reported is None
                                                or (channel == "console" and job.reported_by != "console")):
                job.reported, job.reported_by = value, channel
                job.reported_event.set()
                self._log(job, "result", f"{value} (by {channel})", publish=False)

    def _finish(self, job, status):
        job.exit_status = status
        job.ended_at = time.time()
        if self.stopping:
            job.result, job.error_text = "interrupted", INTERRUPTED_TEXT
        elif job.reported == "success" and status == 0:
            job.result = "success"
        else:
            job.result = "failed"
            if job.reported is None:
                ending = (f"was killed by signal {-status}" if status is not None and status < 0
                          else f"exited with status {status}" if status is not None else "did not start")
                job.error_text = f"the flasher {ending} without reporting a result"
            elif job.reported == "success" and job.error_text is None:
                job.error_text = f"the flasher reported success but exited with status {status}"
            elif job.error_text is None:
                job.error_text = f"the flasher reported a failure without its message (exit status {status})"
        self.history.end_job(job.id, job.ended_at, job.result, job.progress, status, job.error_code,
                             job.error_text)
        del self.jobs[job.id]
        # Every port the device went to during the job (it may not have shown in a listing
        # there yet) waits until it leaves.
        for port in job.ports_seen:
            entry = self._port(port)
            if entry.present in (job.serial, None) or port == job.port:
                entry.done_serial, entry.absent_count = job.serial, 0
        print(f"controller: {job.port}: job {job.id} {job.result}"
              + (f" ({job.error_code or ''} {job.error_text})" if job.result != "success" else ""), flush=True)
        self._publish_port(job.port)
        self.publish({"type": "history", "job": job.id, "result": job.result})

    def connection_closed(self, connection):
        """A Socket.IO connection closed: the jobs it spoke for take the next that speaks."""
        for job in self.jobs.values():
            if job.connection == connection:
                job.connection = None

    async def stop(self):
        """Ends every running job's process and records its job as interrupted."""
        self.stopping = True
        for job in list(self.jobs.values()):
            if job.process is not None and job.process.returncode is None:
                job.process.kill()
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=10)
