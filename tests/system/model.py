"""One description of each system scenario, and the two handsets made from it.

A `Scenario` says what the phone holds (battery attributes, LEDs, the userdata partition,
the clock, the alarm driver, keyboard and framebuffer), which program runs, and the steps
that happen to it: each step waits until the program has logged certain records (or
flipped the screen's pages so many times), waits a little longer, then acts (battery
attributes change, a uevent, a key, a device appears).
From that one description come both the shell script the ARM guest runs and the scenario
file of the simulated handset, so the two are set up and driven alike.
"""

import shlex
import time
from dataclasses import dataclass, field

OFFMODE = "androidboot.mode=offmode_charging offmode_charging"
BATTERY_DIR = "/sys/class/power_supply/battery"
BATTERY_UEVENT = "change@/devices/platform/battery/power_supply/battery"
UEVENT_FIELDS = ["ACTION=change", "DEVPATH=/devices/platform/battery/power_supply/battery",
                 "SUBSYSTEM=power_supply", "POWER_SUPPLY_NAME=battery"]

# A phone on a charger, half full.
BATTERY = {"batt_state": "1", "status": "Charging", "health": "Good", "batt_id": "1",
           "batt_vol": "4000", "batt_vol_now": "4000", "batt_temp": "250", "capacity": "50",
           "charging_source": "1", "charging_enabled": "1", "kvo_extension": "0"}

TWO_LEDS = [f"/sys/class/leds/{led}/{name}" for led in ("amber", "green")
            for name in ("brightness", "blink", "off_timer")]
MODE_RGB = ["/sys/class/leds/indicator/ModeRGB"]
# The drivers' other attribute files: empty, as a sysfs attribute that reports its writes.
OTHER_FILES = {"/sys/class/backlight/tegra-pwm-bl/brightness": "", "/sys/power/wake_lock": "",
               "/sys/power/wake_unlock": "", "/sys/power/state": "on\n",
               "/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed": "",
               "/sys/kernel/cluster/immediate": "", "/sys/kernel/cluster/force": "",
               "/sys/kernel/cluster/active": "",
               "/sys/module/cpu_tegra/parameters/cpu_user_cap": ""}
# Files that keep their last write, as chargescreen reads them back: the cluster driver
# answers with the active cluster.
KEPT_FILES = ["/sys/kernel/cluster/active"]

# The userdata partition is the guest's first virtio disk. /proc/emmc lists it as the
# phone's kernel lists its eMMC partitions.
USERDATA_DISK = "vda"
PARTITION_TABLE = f'dev:        size     erasesize name\n{USERDATA_DISK}: 00800000 00000200 "userdata"\n'

# The record chargescreen logs once it has read the time of day.
CLOCK_READ = "OC: rtc_now.tv_sec="
# The record after which every page chargescreen shows is a flip of the main loop.
FLIPS_FROM = "OC: main loop starts"
# A step timed by a page flip comes this long after it: early in the animation's pass,
# so that the guest's shell has most of the pass to act before the next frame is drawn.
AFTER_FLIP = 0.1

# Input devices as the guest has them: the virt board's gpio-keys first, then the virtio
# keyboard. The kernel follows every event with a report (EV_SYN); a held key repeats
# after 250 ms, every 40 ms, each repeat reported with value 1, unless the scenario sets
# another repeat.
GPIO_KEYS = "/dev/input/event0"
KEYBOARD = "/dev/input/event1"
EV_SYN, EV_KEY, KEY_POWER = 0, 1, 116
REPEAT_DELAY_MS, REPEAT_PERIOD_MS = 250, 40


# --- what a step does ----------------------------------------------------------------------
class Action:
    """Part of a step. `guest(scenario)` gives the guest script's lines, `sim(scenario)`
    the simulated handset's commands with their delay in seconds from the step, and
    `host(guest)`, for actions `by_host`, what the host does to the running guest (the
    keyboard)."""
    by_host = False

    def guest(self, scenario):
        return []

    def sim(self, scenario):
        return []

    def host(self, guest):
        pass


@dataclass
class Battery(Action):
    """Battery attributes change (the driver's files, not yet a uevent)."""
    values: dict

    def words(self):
        return [f"{name}={value}" for name, value in self.values.items()]

    def guest(self, scenario):
        return ["battery " + " ".join(shlex.quote(w) for w in self.words())]

    def sim(self, scenario):
        return [(0, "battery " + " ".join(self.words()))]


class BatteryUevent(Action):
    """The battery driver's change uevent, once the program listens for uevents."""

    def guest(self, scenario):
        return ['wait_uevent_listener "$program"',
                f"systest uevent {BATTERY_UEVENT} {' '.join(UEVENT_FIELDS)} || "
                'fail "the kernel did not take the uevent"']

    def sim(self, scenario):
        return [(0, f'uevent "{BATTERY_UEVENT}" {" ".join(UEVENT_FIELDS)}')]


def _key_events(value, at):
    report = 1 if value == 2 else 0
    return [(at, f"input {KEYBOARD} {EV_KEY} {KEY_POWER} {value}"),
            (at, f"input {KEYBOARD} {EV_SYN} 0 {report}")]


class Tap(Action):
    """The power key goes down and, 50 ms later, up."""
    by_host = True

    def sim(self, scenario):
        return _key_events(1, 0) + _key_events(0, 0.05)

    def host(self, guest):
        guest.key(True)
        time.sleep(0.05)
        guest.key(False)


@dataclass
class Hold(Action):
    """The power key is held for `ms` milliseconds, repeating as the kernel repeats it."""
    ms: int
    by_host = True

    def sim(self, scenario):
        delay, period = scenario.key_repeat
        events = _key_events(1, 0)
        at = delay
        while at < self.ms:
            events += _key_events(2, at / 1000)
            at += period
        return events + _key_events(0, self.ms / 1000)

    def host(self, guest):
        guest.hold_key(self.ms)


class PlugKeyboard(Action):
    """The keyboard's driver is loaded now: its event device appears, and the step ends
    once keywatch has opened it."""

    def guest(self, scenario):
        return [f'[ -e {KEYBOARD} ] && fail "the keyboard is there before its module"',
                "load virtio_input",
                f'wait_open "$program" {KEYBOARD}']

    def sim(self, scenario):
        return [(0, f"node {KEYBOARD} c 13 65")]


class Stop(Action):
    """The program is stopped where it is; the pages it showed are all on the scratch
    disk. The simulated handset runs on, but its story ends at the last step."""

    def guest(self, scenario):
        return ['kill -STOP "$program"'] + (["stop_pages"] if scenario.framebuffer else [])


@dataclass
class Step:
    label: str          # the step's mark: "SYSTEST: LABEL" in the guest, "mark LABEL" in the sim
    after: list         # records (texts within them) the program must have logged first
    actions: list = field(default_factory=list)
    wait: float = 0     # seconds after the last of them
    count: int = 1      # the count-th record holding the last text of `after`
    flips: int = 0      # instead of records: the screen's flips-th page flip


@dataclass
class Difference:
    """A way in which the real kernel and the simulated handset differ by design, said in
    one line, with what the comparison of the two leaves out because of it: the numbers in
    records matching `measured` (regular expressions with two groups around the number),
    and runs of records from `repeats`, which count as one."""
    why: str
    measured: tuple = ()
    repeats: tuple = ()


@dataclass
class Scenario:
    name: str
    program: str = "chargescreen"
    cmdline: str = ""              # beyond the off-mode charging tokens
    battery: dict = field(default_factory=dict)
    leds: list = field(default_factory=lambda: TWO_LEDS)
    userdata: dict = None          # the partition's files (path: text): an ext4 disk
    clock: int = None              # the time of day and the RTC at the program's start
    alarm_device: bool = False
    keyboard: str = None           # "boot", or "later" (loaded by a step)
    key_repeat: tuple = (REPEAT_DELAY_MS, REPEAT_PERIOD_MS)  # the keyboard's, in ms
    proc: dict = field(default_factory=dict)  # files of /proc beyond the command line
    framebuffer: bool = False
    steps: list = field(default_factory=list)
    end: tuple = ("power off",)    # ("restart", REASON), ("power off",) or ("script end",)
    differences: list = field(default_factory=list)
    timeout: float = 90
    sim_until: float = 60          # seconds of simulated time at most
    timed: int = 0                 # intervals the comparison must time, at least
    # The host's own checks of the real kernel's run:
    # fn(scenario, guest, check, run_dir, QEMU's end, kernel-log records).
    check: object = None
    # label: fn(scenario, guest, check), run at the step's mark before the host acts.
    on_step: dict = field(default_factory=dict)
    tools: dict = field(default_factory=dict)  # the host's tools for this run (systest.py run)

    # --- the phone's files, the same on both handsets ---------------------------------
    def files(self):
        battery = dict(BATTERY, **self.battery)
        files = {f"{BATTERY_DIR}/{name}": f"{value}\n" for name, value in battery.items()}
        files.update({path: "" for path in self.leds})
        files.update(OTHER_FILES)
        return files

    def proc_files(self):
        """The files of the program's /proc beyond the kernel's command line."""
        files = dict(self.proc)
        if self.userdata is not None:
            files["/proc/emmc"] = PARTITION_TABLE
        return files

    def watched(self):
        """The directories whose writes the guest reports."""
        dirs = []
        for path in list(self.leds) + list(OTHER_FILES):
            folder = path.rsplit("/", 1)[0]
            if folder not in dirs:
                dirs.append(folder)
        return dirs

    def kernel_args(self):
        """The scenario's words on the kernel command line."""
        return f"{OFFMODE} {self.cmdline}".strip()

    def full_cmdline(self, base):
        """The whole kernel command line, as the guest boots with it."""
        return f"{base} systest={self.name} {self.kernel_args()}"

    def needs(self):
        return (self.program,)

    # --- the guest's script -------------------------------------------------------------
    def guest_script(self):
        q = shlex.quote
        lines = [f"# Scenario {self.name}, made by the system test from its description."]
        modules = ["virtio_mmio"]
        if self.userdata is not None or self.framebuffer:
            modules.append("virtio_blk")
        if self.userdata is not None:
            modules.append("ext4")
        if self.alarm_device:
            modules.append("cuse")
        if self.keyboard:
            modules.append("evdev")
        if self.keyboard == "boot":
            modules.append("virtio_input")
        if self.framebuffer:
            lines.append('drm_kms_helper_options="drm_fbdev_overalloc=200"   # room for two pages')
            modules.append("cirrus")
        lines.append("load " + " ".join(modules))
        for path, text in self.files().items():
            lines.append(f"put {path} {_escaped(text)}")
        keep = "".join(f"--keep {path} " for path in KEPT_FILES)
        lines.append(f"systest watch {keep}{' '.join(self.watched())} || fail watcher")
        if self.key_repeat != (REPEAT_DELAY_MS, REPEAT_PERIOD_MS):
            lines.append(f"systest key-repeat {KEYBOARD} {self.key_repeat[0]} {self.key_repeat[1]} "
                         "|| fail key-repeat")
        run = f"$era {self.program}"  # the guest's init sets $era (empty but for the era runs)
        if self.userdata is not None:
            lines.append(f"userdata_disk {USERDATA_DISK}")
        if self.proc_files():
            for path, text in self.proc_files().items():
                lines.append(f"put /tmp{path} {_escaped(text)}")
            run = f"systest with-proc /tmp/proc {run}"
        if self.framebuffer:
            lines += ['[ -e /dev/fb0 ] || fail "no framebuffer"', "mknod /dev/graphics/fb0 c 29 0"]
        if self.clock is not None:
            # Held until chargescreen has read it, so it reads exactly this time.
            lines += [f"systest clock {self.clock} {q(CLOCK_READ)} || fail clock",
                      f'say "clock {self.clock}"']
        if self.alarm_device:
            lines.append('systest alarm-device || fail "no alarm device"')
        lines += [f"systest normal {run} > /tmp/program.out 2>&1 &", "program=$!"]
        if self.framebuffer:
            lines.append('start_pages "$program"')
        for step in self.steps:
            for text in step.after:
                lines.append(f"waitlog {q(text)} {int(self.timeout)}"
                             + (f" {step.count}" if text == step.after[-1] and step.count > 1 else ""))
            if step.flips:
                lines.append(f"waitlog {q(f'SYSTEST: page {step.flips} shown')} {int(self.timeout)}")
            if step.wait:
                lines.append(f"sleep {step.wait:g}")
            lines.append(f"say {q(step.label)}")
            for action in step.actions:
                lines += action.guest(self)
        if self.end[0] != "script end":
            lines += [f"sleep {int(self.timeout)}",
                      f'fail "still running {int(self.timeout)} s after the last step"']
        return "\n".join(lines) + "\n"

    # --- the simulated handset's scenario -------------------------------------------------
    def sim_scenario(self, base_cmdline, pictures=None, screenshots=None):
        def quoted(text):
            out = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            return f'"{out}"'
        lines = ["journal-threads", f"cmdline {quoted(self.full_cmdline(base_cmdline))}", "mkdir /dev"]
        for path, text in self.files().items():
            lines.append(f"file {path} {quoted(text)}")
        for path, text in self.proc_files().items():
            lines.append(f"file {path} {quoted(text)}")
        if self.userdata is not None:
            lines.append(f"partition {USERDATA_DISK} userdata")
            for path, text in self.userdata.items():
                lines.append(f"partition-file userdata {path} {quoted(text)}")
        if self.clock is not None:
            lines.append(f"wallclock {self.clock}")
        if self.alarm_device:
            lines.append("alarm-device rtc")
        if self.keyboard:
            lines.append(f"node {GPIO_KEYS} c 13 64")
        if self.keyboard == "boot":
            lines.append(f"node {KEYBOARD} c 13 65")
        if self.framebuffer:
            lines += ["framebuffer 640x480", "console"]
            if pictures:
                lines.append(f"pictures {quoted(str(pictures))}")
            if screenshots:
                lines.append(f"screenshots {quoted(str(screenshots))}")
        # A step starts when the last record it waits for is logged (or the page flip it
        # waits for is done), or, waiting for none, when the step before it started.
        start = ""
        for step in self.steps:
            if step.after:
                start = f"logged {quoted(step.after[-1])} {step.count}"
            elif step.flips:
                start = f"logged {quoted(FLIPS_FROM)} 1 after fb-page {step.flips}"
            start_in = step.wait if _waits(step) else step.wait + _last_offset(self.steps, step)
            lines.append(f"{start} in {start_in:g} mark {quoted(step.label)}".strip())
            for action in step.actions:
                for offset, command in action.sim(self):
                    lines.append(f"{start} in {start_in + offset:g} {command}".strip())
        lines.append(f"until {self.sim_until:g}")
        return "\n".join(lines) + "\n"


def _escaped(text):
    """A text for the guest's `put`, whose printf reads backslash escapes."""
    return shlex.quote(text.replace("\\", "\\\\").replace("\n", "\\n"))


def _waits(step):
    return bool(step.after or step.flips)


def _last_offset(steps, step):
    """How long after its trigger the step before `step` (without records to wait for) began."""
    index = steps.index(step)
    if index == 0:
        return 0
    before = steps[index - 1]
    return before.wait + (0 if _waits(before) else _last_offset(steps, before))
