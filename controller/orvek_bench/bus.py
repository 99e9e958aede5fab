"""Bus watching: `orvek-flasher --list` about once a second, its listing handed to the bench,
and on the ports named for ADB devices, `orvek-flasher --force` while they are empty."""
from __future__ import annotations

import asyncio
import json
import os
import time
import traceback
from typing import Any, Callable, Dict, List, Optional

from .bench import Bench, Listing
from .jobs import _die_with_parent

# A listing that took this long and found nothing is the flasher giving up on a slow bus
# (it writes the empty list after 2 s), not an empty bus.
SLOW_LISTING_SECONDS = 1.9
LISTING_TIMEOUT_SECONDS = 10


def parse_listing(output: bytes) -> Listing:
    """The devices of `--list`'s JSON document: [(port, serial, online)]; ValueError when it
    is not one."""
    listing = json.loads(output)
    if not isinstance(listing, dict) or not isinstance(listing.get("all"), list):
        raise ValueError("no list of devices")
    devices = []
    for device in listing["all"]:
        if not isinstance(device, dict) or not isinstance(device.get("portPath"), list):
            raise ValueError("a device without its port path")
        devices.append(("-".join(str(n) for n in device["portPath"]), str(device.get("serial", "")),
                        bool(device.get("online"))))
    return devices


class BusWatcher:
    def __init__(self, bench: Bench, options: Any, sysfs_usb: str = "/sys/bus/usb/devices",
                 say: Callable[[str], None] = lambda text: print(text, flush=True)) -> None:
        self.bench = bench
        self.options = options
        self.sysfs_usb = sysfs_usb
        self.say = say
        self._adb_tried: Dict[str, float] = {}

    async def watch(self) -> None:
        while True:
            started = time.monotonic()
            try:
                devices = await self.list_devices()
                if devices is not None:
                    self.bench.on_listing(devices)
                await self.wake_adb_devices()
                self.bench.check_news()
            except Exception:  # a fault in one round must not end the watching of the bus
                self.say("controller: watching the bus failed, going on:\n" + traceback.format_exc())
            await asyncio.sleep(max(0.1, self.options.interval - (time.monotonic() - started)))

    async def list_devices(self) -> Optional[Listing]:
        started = time.monotonic()
        try:
            process = await asyncio.create_subprocess_exec(
                self.options.flasher, "--list", stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.DEVNULL, preexec_fn=_die_with_parent)
            try:
                output, _ = await asyncio.wait_for(process.communicate(), LISTING_TIMEOUT_SECONDS)
            except asyncio.TimeoutError:
                process.kill()
                await process.wait()
                raise
            devices = parse_listing(output)
        except (OSError, ValueError, asyncio.TimeoutError) as error:
            self.say(f"controller: listing the bus failed: {error!r}")
            return None
        if not devices and time.monotonic() - started >= SLOW_LISTING_SECONDS:
            return None
        return devices

    def kernel_sees(self, port: str) -> Optional[str]:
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

    def adb_ports_to_wake(self) -> List[str]:
        """The --adb-ports that may be sent a --force now: empty in the listing, no job
        running there, and not holding the device its last job ended with. A flashed phone
        that its recipe booted into its system shows there in ADB mode, and must not be sent
        back to its bootloader: the port waits until the kernel shows it empty or another
        device there, or (where the kernel cannot tell) until another device shows in the
        listing."""
        ports = []
        for port in self.options.adb_ports:
            entry = self.bench.port_entry(port)
            if entry.present is not None or (entry.job is not None and entry.job.result == "running"):
                continue
            if entry.done_serial is not None:
                seen = self.kernel_sees(port)
                if seen is None or seen == entry.done_serial or (seen == "?" and not entry.done_serial):
                    continue
                self.bench.release(entry)
            ports.append(port)
        return ports

    async def wake_adb_devices(self) -> None:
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
                self.say(f"controller: {port}: --force failed: {error!r}")
                continue
            lines = output.decode("utf-8", "replace").split()
            if lines and lines[-1] == "ok":
                entry = self.bench.port_entry(port)
                entry.note = "a device in ADB mode was sent to its bootloader"
                self.say(f"controller: {port}: {entry.note}")
                self.bench.publish_port(port)
