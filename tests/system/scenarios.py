"""The scenarios of the system test: each one's description (model.Scenario), from which
both the guest's script and the simulated handset's scenario are made, and the host's own
checks of what the real kernel showed.
"""

import re
import shutil
import subprocess
from pathlib import Path

from devicecheck import DeviceCheck, with_devicecheck
from model import (AFTER_FLIP, MODE_RGB, BatteryUevent, Battery, Difference, Hold, PlugKeyboard,
                   Scenario, Step, Stop, Tap)


class Check:
    """Collects the failures of one scenario."""

    def __init__(self):
        self.failures = []

    def fail(self, message):
        self.failures.append(message)

    def true(self, condition, message):
        if not condition:
            self.fail(message)
        return condition

    def equal(self, seen, wanted, what):
        return self.true(seen == wanted, f"{what}: {seen!r}, wanted {wanted!r}")

    def in_order(self, records, wanted, what):
        """Each wanted record appears, in this order (others may stand between them).
        Returns the index after the last one found."""
        at = 0
        for line in wanted:
            try:
                at = records.index(line, at) + 1
            except ValueError:
                self.fail(f"{what}: no record {line!r} after record {at}")
                return at
        return at

    def absent(self, records, text, what):
        found = [r for r in records if text in r]
        return self.true(not found, f"{what}: {found[0]!r}" if found else "")

    def guest_passed(self, records):
        """The guest's script reported no failure of its own."""
        for record in records:
            if record.startswith("SYSTEST: FAIL"):
                self.fail(f"guest: {record}")


def writes(records, prefix=""):
    """The attribute writes the watcher reported, in order: "PATH TEXT" with TEXT quoted."""
    return [r[len("SYSTEST: write "):] for r in records
            if r.startswith("SYSTEST: write " + prefix)]


def led_writes(amber_blink, green_blink):
    """The two-LED writes of one LED status change, amber first."""
    out = []
    for led, blink in (("amber", amber_blink), ("green", green_blink)):
        out += [f'/sys/class/leds/{led}/brightness "{1 if blink >= 0 else 0}"',
                f'/sys/class/leds/{led}/blink "{blink}"',
                f'/sys/class/leds/{led}/off_timer "0 0"']
    return out


def batt_status(level=50, chg_src=1, voltage=4000, status=1):
    return (f"OC: batt_status:ready=1,status={status},health=1,id=1,voltage={voltage},"
            f"temperature=250,level={level},chg_src={chg_src},chg_en=1,kvo_extension=0")


def console_time(guest, text):
    """The kernel's time stamp of the first console line holding `text`, or None."""
    for line in guest.console:
        match = re.match(r"^\[\s*(\d+\.\d+)\] (.*)$", line)
        if match and text in match.group(2):
            return float(match.group(1))
    return None


def run_guest(scenario, guest, check):
    """Drives the running guest: at each step's mark the host does the step's part (the
    keyboard). Returns how QEMU ended."""
    for step in scenario.steps:
        host = [a for a in step.actions if a.by_host]
        hook = scenario.on_step.get(step.label)
        if not host and hook is None:
            continue
        if not check.true(guest.wait_for(f"SYSTEST: {step.label}", scenario.timeout),
                          f"the guest did not reach the step \"{step.label}\""):
            return guest.wait_end(1)
        if hook is not None:
            hook(scenario, guest, check)
        for action in host:
            action.host(guest)
    return guest.wait_end(scenario.timeout)


# --- the charger removed: the LEDs and backlight off, the power off -------------------------
UNPLUG = [Battery({"charging_source": "0"}), BatteryUevent()]
# Start-up is over: every thread of chargescreen has said what it says at the start.
STARTED = ["OC: could not find userdata partition", "OC: allow bootup, thread exit"]


def charger_removed(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    # Start-up, up to the first reading: the LEDs show charging under the wake lock.
    check.in_order(records, [
        "OC: get_boot_up_voltage charging_source:1, vol_thres: 3500",
        "OC: start, boot_up_voltage=3500",
        "OC: waiting for driver state ready",
        "OC: driver state =1",
        "OC: driver state ready, get initial batt_status...",
        'SYSTEST: write /sys/power/wake_lock "offmode_charging"',
        batt_status(),
        "OC: ui_ctrl_status: -1 -> 2",
        *("SYSTEST: write " + w for w in led_writes(0, -1)),
        'SYSTEST: write /sys/power/wake_unlock "offmode_charging"',
        "OC: create uevent pthread...",
        "OC: main loop starts",
        "SYSTEST: charger removed",
    ], "kernel log")
    check_power_off(check, records)


def check_power_off(check, records, led_lines=None):
    """From the kernel's uevent to the power-off, nothing else happens."""
    if "SYSTEST: charger removed" not in records:
        return
    after = records[records.index("SYSTEST: charger removed") + 1:]
    if led_lines is None:
        led_lines = ["SYSTEST: write " + w for w in led_writes(-1, -1)]
    check.equal([r for r in after if r.startswith(("OC:", "SYSTEST:", "reboot:"))], [
        "OC: got an battery uevent",
        'SYSTEST: write /sys/power/wake_lock "offmode_charging"',
        batt_status(chg_src=0),
        "OC: ui_ctrl_status: 2 -> 4",
        *led_lines,
        "OC: power off...",
        'SYSTEST: write /sys/class/backlight/tegra-pwm-bl/brightness "0\\n"',
        "reboot: Power down",
    ], "after the charger was removed")


# --- the combined indicator ------------------------------------------------------------
MODE_RGB_PATH = "/sys/class/leds/indicator/ModeRGB"


def mode_rgb_lines(name, text):
    return ["OC: set_led_status /sys/class/leds/indicator/ModeRGB exist",
            f"OC: set_led_status {name}",
            f"OC: [LedInfo] write attr ok name={MODE_RGB_PATH} string={text},len={len(text)}"]


def combined_indicator(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.equal(writes(records, "/sys/class/leds/"),
                [f'{MODE_RGB_PATH} "1ff0000"', f'{MODE_RGB_PATH} "0"'], "LED writes")
    check.in_order(records, [batt_status(), "OC: ui_ctrl_status: -1 -> 2",
                             *mode_rgb_lines("CHARGING_CHARGING", "1ff0000"),
                             f'SYSTEST: write {MODE_RGB_PATH} "1ff0000"'], "kernel log")
    check_power_off(check, records, mode_rgb_lines("CHARGING_OFF", "0")
                    + [f'SYSTEST: write {MODE_RGB_PATH} "0"'])


# --- the off-mode alarm ----------------------------------------------------------------
CLOCK = 1700000000  # the guest's time of day when chargescreen starts


def alarm_lines():
    return [f"SYSTEST: clock {CLOCK}", "OC: emmc path:/dev/block/vda",
            f"OC: rtc_now.tv_sec={CLOCK - 15}"]


def alarm_fired(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-reset", "QEMU's end")
    check.in_order(records, alarm_lines() + ["reboot: Restarting system with command 'oem-33'"],
                   "kernel log")
    check.absent(records, "OC: Could not open", "files the program missed")
    # The clock runs on from the alarm's set time less 6 s once chargescreen has read it;
    # the alarm device sets the RTC's alarm as far ahead as the time is ahead of the time
    # of day, and the RTC, which keeps whole seconds, fires within a second or two of it.
    read = console_time(guest, "OC: rtc_now.tv_sec=")
    restart = console_time(guest, "reboot: Restarting system with command 'oem-33'")
    if read is not None and restart is not None:
        check.true(4 <= restart - read <= 8,
                   f"the alarm due 6 s after the clock was read restarted the phone after "
                   f"{restart - read:.1f} s")


def alarm_none(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.in_order(records, alarm_lines() + ["SYSTEST: charger removed"], "kernel log")
    check.absent(records, "OC: Could not open", "files the program missed")
    check_power_off(check, records)


# --- die-battery mode --------------------------------------------------------------------
def die_battery(scenario, guest, check, run_dir, reason, records):
    check.true("SYSTEST: end of script" in records, "the guest's script did not finish")
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.in_order(records, [
        batt_status(voltage=3300),
        "OC: ui_ctrl_status: -1 -> 3",
        "OC: main loop starts",
        "OC: voltage now=3300 mV < boot_up_thr=3500 mV",
        "SYSTEST: voltage raised",
        "OC: change led status to charging from die",
        "OC: leave led update loop, allow bootup=1, ui_ctrl_status=2",
    ], "kernel log")
    check.equal(writes(records, "/sys/class/leds/"), led_writes(4, -1) + led_writes(0, -1),
                "LED writes")
    check.absent(records, "OC: ui_ctrl_status: 3", "no other state change")


# --- keywatch -----------------------------------------------------------------------------
RESTART_LINE = "reboot: Restarting system with command 'oem-88'"
HOLD_TIMES = (r"(PowerKey hold )\d+( ms\))", r"(PowerKey up! \(held )\d+( ms\))")
HELD_KEY = Difference(
    "the kernel delivers a key's events on its own clock: the hold times logged are not compared",
    measured=HOLD_TIMES)
KEY_REPEATS = Difference(
    "the kernel repeats a held key on its own clock: the hold times logged, and how many "
    "repeats come before the restart, are not compared",
    measured=HOLD_TIMES,
    repeats=("DK: PowerKey hold N ms)",
             "DK: Unknown key event detected!e.type=1, e.code=116, e.value=2",
             "DK: Unknown key event detected!e.type=0, e.code=0, e.value=1"))


def check_restart(guest, check, reason, records, after):
    """keywatch saw its gesture after the record `after`: LEDs off, then the restart."""
    check.equal(reason, "guest-reset", "QEMU's end")
    check.true(any(RESTART_LINE in line for line in guest.console),
               f"no console line {RESTART_LINE!r}")
    if after not in records:
        check.fail(f"no record {after!r}")
        return
    tail = records[records.index(after):]
    check.equal(
        [r for r in tail if r.startswith(("SYSTEST: write /sys/class/", "DK: Reboot", "reboot:"))],
        ["SYSTEST: write " + w for w in led_writes(-1, -1)]
        + ["DK: Reboot device...", RESTART_LINE],
        "the end sequence")


def key_release(scenario, guest, check, run_dir, reason, records):
    check.in_order(records, ["DK: start", "DK: Start PowerKey detection...",
                             "DK: PowerKey release is detected!"], "kernel log")
    check.absent(records, "DK: PowerKey down!", "release mode times no press")
    check_restart(guest, check, reason, records, "DK: PowerKey release is detected!")


def key_hold_timeouts(scenario, guest, check, run_dir, reason, records):
    check.equal(records.count("DK: getevent timeout(500 ms)"), 4, "timeouts while held")
    check.equal(writes(records, "/sys/power/"), ['/sys/power/wake_lock "detect_key 4000000000"'],
                "wake-lock writes")
    check.absent(records, "e.value=2", "no repeat of the held key")
    check_restart(guest, check, reason, records, "DK: PowerKey down! Start long press 2000(ms) detecting...")


def short_press_over(scenario, guest, check):
    # The release decided against a restart at once; a second later it still stands.
    check.true(guest.running(), "a 300 ms press restarted the phone")
    records = guest.records()
    check.absent(records, "DK: Reboot device...", "after the short press")
    held = [r for r in records if r.startswith("DK: PowerKey up! (held ")]
    if check.equal(len(held), 1, "releases seen"):
        ms = int(held[0].split("(held ")[1].split()[0])
        check.true(ms < 1000, f"the short press was timed at {ms} ms")


def key_long_press(scenario, guest, check, run_dir, reason, records):
    press = "DK: PowerKey down! Start long press 1000(ms) detecting..."
    check.equal(records.count(press), 2, "presses timed")
    check.equal(records.count(
        "DK: acquire_user_wake_lock: detect_key 2000000000(ns) len=21 timeout_ns=2000000000"), 2,
        "wake locks taken")
    check.equal(writes(records, "/sys/power/"), ['/sys/power/wake_lock "detect_key 2000000000"'] * 2,
                "wake-lock writes")
    last_press = len(records) - 1 - records[::-1].index(press) if press in records else 0
    long_hold = records[last_press:]
    check.true("DK: Unknown key event detected!e.type=1, e.code=116, e.value=2" in long_hold,
               "no auto-repeat of the held key")
    holds = [int(r.split()[3]) for r in long_hold if r.startswith("DK: PowerKey hold ")]
    check.true(holds and holds[-1] >= 1000, f"hold times logged: {holds}")
    check.absent(long_hold, "DK: PowerKey up!", "the restart comes before the release")
    check_restart(guest, check, reason, records, press)


# --- the charging screen ---------------------------------------------------------------------
PANEL = (640, 480)
# The scratch disk the guest copies each page it shows to, one page after the other.
PAGES_DISK_BYTES = 16 << 20


def _sim_root_framebuffer(root, memory, mode, stride, pan, depth):
    """Lays a framebuffer out as the simulated handset keeps it, for its screenshot tool."""
    fb = Path(root) / "sys/class/graphics/fb0"
    fb.mkdir(parents=True)
    for name, value in (("mode", mode), ("stride", stride), ("pan", pan),
                        ("bits_per_pixel", depth)):
        (fb / name).write_text(f"{value}\n")
    (fb / "memory").write_bytes(memory)


def tool(tools, name, *args):
    command = ([tools["emulator"]] if tools.get("emulator") else []) + [tools[name], *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise OSError(f"{name} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def page_pictures(scenario, run_dir, records, real, simulated):
    """Gives each page of both stories its picture: the simulated handset's screenshots,
    and the guest's copies from the scratch disk, drawn by the same screenshot tool as
    guest-page-N.png."""
    for page in simulated.pages:
        if page.where:
            page.image = Path(page.where).read_bytes()
    copies = [r for r in records if r.startswith("SYSTEST: page ")]
    disk = run_dir / "framebuffer.img"
    if not real.pages or not disk.exists():
        return
    data = disk.read_bytes()
    for number, (page, report) in enumerate(zip(real.pages, copies), 1):
        fields = dict(word.split("=", 1) for word in report.split()[4:])
        stride, lines = int(fields["stride"]), int(fields["yres"])
        size = stride * lines
        root = run_dir / f"guest-root-{number}"
        _sim_root_framebuffer(root, data[(number - 1) * size:number * size],
                              f"U:{PANEL[0]}x{lines}p-0", stride, "0,0", fields["bpp"])
        picture = run_dir / f"guest-page-{number}.png"
        tool(scenario.tools, "fbshot", str(root), str(picture))
        shutil.rmtree(root, ignore_errors=True)
        page.image = picture.read_bytes()
        page.where = str(picture)


def charging_screen(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.in_order(records, ["OC: Run ui_init, animation_activated=1", batt_status(level=42),
                             "OC: main loop starts"], "kernel log")
    check.absent(records, "OC: Could not open", "files the program missed")
    check.equal(writes(records, "/sys/kernel/cluster/active"), ['/sys/kernel/cluster/active "LP"'],
                "the cluster switched once, read back")
    pages = sorted(run_dir.glob("guest-page-*.png"))
    # The animation moves: a comparison with one still picture would prove little.
    check.true(len({p.read_bytes() for p in pages}) == 6,
               f"the guest's {len(pages)} pages are not six different frames")


def colour_threshold(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.in_order(records, [batt_status(level=21), "OC: main loop starts", "SYSTEST: level 20",
                             "OC: got an battery uevent", batt_status(level=20)], "kernel log")
    check.absent(records, "OC: ui_ctrl_status: 2", "no state change")


def full_then_unplugged(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.in_order(records, [batt_status(level=100, status=4), "OC: ui_ctrl_status: -1 -> 1",
                             "SYSTEST: level 99", "OC: got an battery uevent",
                             batt_status(level=99, status=4), "SYSTEST: charger removed",
                             "OC: ui_ctrl_status: 1 -> 4", "OC: power off..."], "kernel log")
    check.equal(records.count("OC: got an battery uevent"), 2, "battery uevents taken")


def replugged(scenario, guest, check, run_dir, reason, records):
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.equal(records.count("OC: got an battery uevent"), 3, "battery uevents taken")
    check.equal([r for r in records if r.startswith("OC: ui_ctrl_status:")],
                ["OC: ui_ctrl_status: -1 -> 2", "OC: ui_ctrl_status: 2 -> 4"],
                "the replugged charger changes no state")
    check_power_off(check, records)


SCENARIOS = {s.name: s for s in [
    Scenario("charging_screen", cmdline="enable_zcharge=1", battery={"capacity": "42"},
             framebuffer=True, end=("script end",), sim_until=15, timed=2,
             check=with_devicecheck(charging_screen),
             # Six flips, the CPU's low-power settings at the fifth pass; ends on page 0.
             steps=[Step("stopped", after=[], flips=6, wait=AFTER_FLIP,
                         actions=[Stop(), DeviceCheck()])]),
    Scenario("colour_threshold", cmdline="enable_zcharge=1", battery={"capacity": "21"},
             framebuffer=True, end=("script end",), sim_until=15, check=colour_threshold, timed=1,
             # White digits for two flips, yellow for three; ends on page 1.
             steps=[Step("level 20", after=[], flips=2, wait=AFTER_FLIP,
                         actions=[Battery({"capacity": "20"}), BatteryUevent()]),
                    Step("stopped", after=[], flips=5, wait=AFTER_FLIP, actions=[Stop()])]),
    Scenario("full_then_unplugged", cmdline="enable_zcharge=1", framebuffer=True,
             battery={"capacity": "100", "status": "Full"}, check=full_then_unplugged, timed=1,
             # The full picture's 5 s pass, then two battery uevents: the level, the charger.
             steps=[Step("level 99", after=[], flips=2, wait=AFTER_FLIP,
                         actions=[Battery({"capacity": "99"}), BatteryUevent()]),
                    Step("charger removed", after=[batt_status(level=99, status=4)], wait=1,
                         actions=UNPLUG)]),
    Scenario("charger_removed", check=charger_removed,
             steps=[Step("charger removed", after=STARTED, wait=1, actions=UNPLUG)]),
    Scenario("charger_replugged", check=replugged,
             # The charger out and in again before the update reads it: two uevents, no change.
             steps=[Step("charger replugged", after=STARTED, wait=1,
                         actions=[Battery({"charging_source": "0"}), Battery({"charging_source": "1"}),
                                  BatteryUevent(), BatteryUevent()]),
                    Step("charger removed", after=["OC: got an battery uevent"], count=2, wait=1,
                         actions=UNPLUG)]),
    Scenario("combined_indicator", leds=MODE_RGB, check=combined_indicator,
             steps=[Step("charger removed", after=STARTED, wait=1, actions=UNPLUG)]),
    Scenario("alarm_fired", check=alarm_fired, clock=CLOCK, alarm_device=True,
             end=("restart", "oem-33"),
             # An old alarm, one 6 s ahead in the snooze list, one an hour ahead.
             userdata={"misc/offalarm": f"{CLOCK - 100},{CLOCK + 3600},\n",
                       "misc/offalarm_snooze": f"{CLOCK + 6},"}),
    Scenario("alarm_none", check=alarm_none, clock=CLOCK, alarm_device=True,
             # Only past times, the last one just outside the 15 s of grace.
             userdata={"misc/offalarm": f"{CLOCK - 100},{CLOCK - 15},\n",
                       "misc/offalarm_snooze": f"{CLOCK - 3600},"},
             steps=[Step("charger removed", wait=1, actions=UNPLUG,
                         after=["OC: rtc_now.tv_sec=", "OC: allow bootup, thread exit"])]),
    Scenario("die_battery", cmdline="die_battery", check=die_battery, end=("script end",),
             battery={"batt_vol": "3300", "batt_vol_now": "3300"}, timed=2,
             # Three of the voltage's 3 s re-checks (the first may start with a record that
             # the uevent thread logs too), then the voltage rises.
             steps=[Step("voltage raised", wait=1.5, actions=[Battery({"batt_vol_now": "3600"})],
                         after=["OC: could not find userdata partition",
                                "OC: voltage now=3300 mV < boot_up_thr=3500 mV"], count=3),
                    Step("charging", after=["OC: leave led update loop"])]),
    Scenario("key_release", program="keywatch", keyboard="boot", check=key_release,
             end=("restart", "oem-88"),
             steps=[Step("ready", after=["DK: Start PowerKey detection..."], wait=0.5,
                         actions=[Tap()])]),
    Scenario("key_long_press", program="keywatch", keyboard="boot", cmdline="torvik",
             check=key_long_press, end=("restart", "oem-88"), differences=[KEY_REPEATS],
             on_step={"short press over": short_press_over},
             steps=[Step("ready", after=["DK: Start PowerKey detection..."], wait=0.5,
                         actions=[Hold(300)]),
                    Step("short press over", after=["DK: PowerKey up! (held"], wait=1,
                         actions=[Hold(1500)])]),
    Scenario("key_hold_timeouts", program="keywatch", keyboard="boot", check=key_hold_timeouts,
             end=("restart", "oem-88"), timed=4, differences=[HELD_KEY],
             # A 2 s hold without the kernel's repeats: four 500 ms timeouts, the last restarts.
             proc={"/proc/powerkey_debounce_ms": "2000\n"}, key_repeat=(10000, 40),
             steps=[Step("ready", after=["DK: Start PowerKey detection..."], wait=0.5,
                         actions=[Hold(3000)])]),
    Scenario("key_late_device", program="keywatch", keyboard="later", check=key_release,
             end=("restart", "oem-88"),
             steps=[Step("keyboard plugged", after=["DK: Start PowerKey detection..."], wait=0.5,
                         actions=[PlugKeyboard()]),
                    Step("ready", after=[], wait=0.5, actions=[Tap()])]),
]}
