"""Job supervision: one flasher process per job, started by a launcher, its standard output and
error read to the end and handed to the report router, its end handed to the bench."""
from __future__ import annotations

import asyncio
import signal
import traceback
from typing import Any, AsyncIterator, Callable, List, Optional, Protocol, Set

from .console import ConsoleReader

# After the process ended without a result, its events may still be on their way.
RESULT_GRACE_SECONDS = 1.0
# A stopped job's process is sent SIGTERM, then SIGKILL after this long.
STOP_GRACE_SECONDS = 5.0
# Standard output and error are read in lines of at most this many bytes (longer ones in pieces).
READ_LIMIT = 1 << 20
# A console report that runs over this many characters is taken as a plain note.
MAX_PENDING_CHARS = 1 << 20


def _die_with_parent() -> None:
    """Run in the child before exec: the kernel kills it when the controller dies, so that no
    flasher goes on holding a device for a controller that is gone."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Process(Protocol):
    """What the supervisor needs of a process (asyncio.subprocess.Process)."""
    stdout: Optional[asyncio.StreamReader]
    stderr: Optional[asyncio.StreamReader]

    @property
    def returncode(self) -> Optional[int]: ...

    async def wait(self) -> int: ...

    def terminate(self) -> None: ...

    def kill(self) -> None: ...


class Launcher(Protocol):
    async def start(self, command: List[str]) -> Process: ...


class ProcessLauncher:
    """Starts real processes, each ended by the kernel when the controller dies."""

    async def start(self, command: List[str]) -> Process:
        return await asyncio.create_subprocess_exec(
            *command, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, preexec_fn=_die_with_parent, limit=READ_LIMIT)


class Ends(Protocol):
    """Where the supervisor hands what it saw (the bench and its router)."""

    def job_command(self, job: Any) -> List[str]: ...

    def finish(self, job: Any, status: Optional[int]) -> None: ...

    def console(self, job: Any, item: Any) -> None: ...

    def stderr(self, job: Any, line: str) -> None: ...

    def controller_line(self, job: Any, text: str) -> None: ...


class JobSupervisor:
    def __init__(self, launcher: Launcher, say: Callable[[str], None] = lambda text: print(text, flush=True)) -> None:
        self.launcher = launcher
        self.say = say
        self.ends: Optional[Ends] = None
        self.tasks: Set["asyncio.Task[None]"] = set()
        self._killers: Set["asyncio.Task[None]"] = set()

    def launch(self, job: Any) -> None:
        task = asyncio.ensure_future(self.run(job))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def run(self, job: Any) -> None:
        ends = self.ends
        assert ends is not None
        command = ends.job_command(job)
        try:
            job.process = await self.launcher.start(command)
        except OSError as error:
            ends.controller_line(job, f"could not start {command[0]}: {error}")
            ends.finish(job, None)
            return
        status: Optional[int] = None
        try:
            await asyncio.gather(self._read_stdout(job, ends), self._read_stderr(job, ends))
            status = await job.process.wait()
            if job.reported is None:
                try:
                    await asyncio.wait_for(job.reported_event.wait(), RESULT_GRACE_SECONDS)
                except asyncio.TimeoutError:
                    pass
        except Exception:  # the job's end is recorded whatever went wrong while it ran
            self.say(f"controller: {job.port}: job {job.id}: reading it failed:\n{traceback.format_exc()}")
            if job.process.returncode is None:
                job.process.kill()
            status = await job.process.wait()
        ends.finish(job, status)

    @staticmethod
    async def _lines(stream: Optional[asyncio.StreamReader]) -> AsyncIterator[str]:
        if stream is None:
            return
        while True:
            try:
                raw = await stream.readline()
            except ValueError:  # a line past the limit: take it in pieces
                raw = await stream.read(READ_LIMIT)
            if not raw:
                return
            yield raw.decode("utf-8", "replace").rstrip("\n")

    async def _read_stdout(self, job: Any, ends: Ends) -> None:
        reader = ConsoleReader()
        async for line in self._lines(job.process.stdout):
            item = reader.feed(line)
            if item is None:
                pending = reader.pending()
                if pending is not None and len(pending) > MAX_PENDING_CHARS:
                    reader.drop()
                    ends.console(job, ("note", pending))
                continue
            ends.console(job, item)
        if reader.pending() is not None:
            ends.console(job, ("note", reader.pending()))

    async def _read_stderr(self, job: Any, ends: Ends) -> None:
        async for line in self._lines(job.process.stderr):
            ends.stderr(job, line)

    def stop(self, job: Any) -> None:
        """Ends JOB's process: SIGTERM, then SIGKILL if it is still there after a while."""
        process = job.process
        if process is None or process.returncode is not None:
            return
        process.terminate()

        async def kill_later() -> None:
            await asyncio.sleep(STOP_GRACE_SECONDS)
            if process.returncode is None:
                process.kill()
        task = asyncio.ensure_future(kill_later())
        self._killers.add(task)
        task.add_done_callback(self._killers.discard)

    def kill_all(self, jobs: List[Any]) -> None:
        for job in jobs:
            if job.process is not None and job.process.returncode is None:
                job.process.kill()

    async def wait_all(self, timeout: float) -> None:
        if self.tasks:
            await asyncio.wait(list(self.tasks), timeout=timeout)
        for task in list(self._killers):
            task.cancel()
