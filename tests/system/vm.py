"""One boot of the ARM guest under qemu-system-arm: its console, its QMP socket, its end.

At most two guests boot at once on the whole machine (the emulation takes a core each):
a guest waits for one of two slot locks in the temporary folder before QEMU starts.
"""

import fcntl
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SLOTS = 2
BASE_CMDLINE = "console=ttyAMA0 printk.devkmsg=on video=640x480 vt.global_cursor_default=0"
# "[    4.123456] text": a kernel-log record as the console shows it, with its time.
RECORD = re.compile(r"^\[\s*(\d+\.\d+)\] (.*)$")


class GuestError(Exception):
    pass


def _take_slot():
    """Blocks until one of the machine's guest slots is free; returns its open lock file."""
    folder = Path(tempfile.gettempdir())
    while True:
        for slot in range(SLOTS):
            lock = open(folder / f"offmode-systest-slot-{slot}.lock", "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return lock
            except OSError:
                lock.close()
        time.sleep(0.2)


class Guest:
    """A running guest. `console` holds its console lines as they come."""

    def __init__(self, guest_dir, scenario, cmdline="", keyboard=False, framebuffer=None,
                 userdata=None, log_path=None):
        self.guest_dir = Path(guest_dir)
        self.scenario = scenario
        self.cmdline = f"{BASE_CMDLINE} systest={scenario} {cmdline}".strip()
        self.keyboard = keyboard
        self.framebuffer = framebuffer  # the scratch disk the guest copies the framebuffer to
        self.userdata = userdata  # the image of the userdata partition (ext4), read-only
        self.log_path = log_path
        self.console = []
        self.events = []
        self.exit_status = None
        self._changed = threading.Condition()
        self._answers = {}
        self._next_id = 0
        self._qmp = None
        self._process = None
        self._slot = None
        self._folder = None

    # --- life ------------------------------------------------------------------------
    def start(self):
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        self._slot = _take_slot()
        self._folder = tempfile.TemporaryDirectory(prefix="systest-")
        qmp_path = os.path.join(self._folder.name, "qmp")
        args = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256",
                "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
                "-nic", "none", "-global", "virtio-mmio.force-legacy=false",
                "-kernel", str(self.guest_dir / "vmlinuz"),
                "-initrd", str(self.guest_dir / "initrd.gz"),
                "-append", self.cmdline,
                "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        if self.keyboard:
            args += ["-device", "virtio-keyboard-device"]
        if self.userdata:
            args += ["-drive", f"if=none,id=userdata,file={self.userdata},format=raw,readonly=on",
                     "-device", "virtio-blk-device,drive=userdata,serial=userdata"]
        if self.framebuffer:
            args += ["-device", "cirrus-vga,romfile=",
                     "-drive", f"if=none,id=fbout,file={self.framebuffer},format=raw",
                     "-device", "virtio-blk-device,drive=fbout,serial=fbout"]
        self._process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
        threading.Thread(target=self._read_console, daemon=True).start()
        deadline = time.monotonic() + 30
        while True:
            try:
                self._qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._qmp.connect(qmp_path)
                break
            except OSError:
                self._qmp.close()
                if self._process.poll() is not None or time.monotonic() > deadline:
                    raise GuestError("QEMU did not open its QMP socket")
                time.sleep(0.05)
        threading.Thread(target=self._read_qmp, daemon=True).start()
        self.command("qmp_capabilities")
        return self

    def stop(self):
        if self._process and self._process.poll() is None:
            self._process.kill()
        if self._process:
            self._process.wait()
            self.exit_status = self._process.returncode
        if self._qmp:
            self._qmp.close()
        if self._folder:
            self._folder.cleanup()
        if self._slot:
            self._slot.close()
        if self.log_path:
            Path(self.log_path).write_text("\n".join(self.console) + "\n")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- console ---------------------------------------------------------------------
    def _read_console(self):
        for raw in self._process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._changed:
                self.console.append(line)
                self._changed.notify_all()
        with self._changed:
            self.exit_status = self._process.wait()
            self._changed.notify_all()

    def _wait(self, done, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not done():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    def wait_for(self, text, timeout=60, count=1):
        """Waits until `count` console lines contain `text`; False when it did not come
        before the time-out or the guest ended."""
        def seen():
            return sum(text in line for line in self.console) >= count
        def over():
            return seen() or self.exit_status is not None
        self._wait(over, timeout)
        with self._changed:
            return seen()

    def wait_end(self, timeout=60):
        """Waits for QEMU to exit. Returns the reason of its SHUTDOWN event ("guest-shutdown",
        "guest-reset", ...), "time-out" when it is still running, or "exit" without event."""
        if not self._wait(lambda: self.exit_status is not None, timeout):
            return "time-out"
        self._wait(lambda: any(e.get("event") == "SHUTDOWN" for e in self.events), 2)
        for event in self.events:
            if event.get("event") == "SHUTDOWN":
                return event.get("data", {}).get("reason", "exit")
        return "exit"

    def records(self):
        """The kernel-log records shown on the console, without their time stamps."""
        return [text for _, text in self.timed_records()]

    def timed_records(self):
        """The kernel-log records shown on the console: (the kernel's time in seconds, text)."""
        with self._changed:
            return [(float(m.group(1)), m.group(2)) for m in map(RECORD.match, self.console) if m]

    def running(self):
        return self.exit_status is None

    # --- QMP -------------------------------------------------------------------------
    def _read_qmp(self):
        stream = self._qmp.makefile("rb")
        try:
            for raw in stream:
                message = json.loads(raw)
                with self._changed:
                    if "event" in message:
                        self.events.append(message)
                    elif "id" in message:
                        self._answers[message["id"]] = message
                    self._changed.notify_all()
        except (OSError, ValueError):
            pass

    def command(self, name, timeout=10, **arguments):
        with self._changed:
            self._next_id += 1
            ident = self._next_id
        message = {"execute": name, "id": ident}
        if arguments:
            message["arguments"] = arguments
        self._qmp.sendall(json.dumps(message).encode() + b"\n")
        if not self._wait(lambda: ident in self._answers, timeout):
            raise GuestError(f"QMP {name}: no answer")
        answer = self._answers.pop(ident)
        if "error" in answer:
            raise GuestError(f"QMP {name}: {answer['error']}")
        return answer.get("return")

    def key(self, down):
        """The power key of the virtio keyboard goes down or up."""
        self.command("input-send-event", events=[
            {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": "power"}}}])

    def hold_key(self, milliseconds):
        """Presses the power key and lets QEMU release it after `milliseconds`; the keyboard
        repeats the key while it is held."""
        self.command("send-key", keys=[{"type": "qcode", "data": "power"}],
                     **{"hold-time": milliseconds})
