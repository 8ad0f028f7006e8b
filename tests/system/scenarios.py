"""The scenarios of the system test, the host's half of each: how the guest boots, what the
host does to it while it runs, and what must be seen. The guest's half of scenario NAME
is the script guest/scenarios/NAME.sh.
"""

import subprocess
import time
from pathlib import Path

from vm import Guest

OFFMODE = "androidboot.mode=offmode_charging offmode_charging"
BATTERY_UEVENT = "change@/devices/platform/battery/power_supply/battery"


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


class Scenario:
    def __init__(self, name, run, needs=("chargescreen",), cmdline=OFFMODE, keyboard=False,
                 framebuffer=False, timeout=90, tools_needed=()):
        self.name = name
        self.tools_needed = tools_needed  # host tools and folders named in `tools`
        self.tools = {}
        self.run_steps = run
        self.needs = needs
        self.cmdline = cmdline
        self.keyboard = keyboard
        self.framebuffer = framebuffer
        self.timeout = timeout

    def boot(self, guest_dir, run_dir):
        framebuffer = None
        if self.framebuffer:
            framebuffer = run_dir / "framebuffer.img"
            with open(framebuffer, "wb") as disk:
                disk.truncate(4 << 20)
        return Guest(guest_dir, self.name, self.cmdline, keyboard=self.keyboard,
                     framebuffer=framebuffer, log_path=run_dir / "console.log")

    def run(self, guest, check, run_dir):
        self.run_steps(self, guest, check, run_dir)


def batt_status(level=50, chg_src=1, voltage=4000, status=1):
    return (f"OC: batt_status:ready=1,status={status},health=1,id=1,voltage={voltage},"
            f"temperature=250,level={level},chg_src={chg_src},chg_en=1,kvo_extension=0")


# --- 2: the charger removed --------------------------------------------------------------
def charger_removed(scenario, guest, check, run_dir):
    reason = guest.wait_end(scenario.timeout)
    records = guest.records()
    check.guest_passed(records)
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
    # From the kernel's uevent to the power-off, nothing else may happen.
    if "SYSTEST: charger removed" in records:
        after = records[records.index("SYSTEST: charger removed") + 1:]
        check.equal([r for r in after if r.startswith(("OC:", "SYSTEST:", "reboot:"))], [
            "OC: got an battery uevent",
            'SYSTEST: write /sys/power/wake_lock "offmode_charging"',
            batt_status(chg_src=0),
            "OC: ui_ctrl_status: 2 -> 4",
            *("SYSTEST: write " + w for w in led_writes(-1, -1)),
            "OC: power off...",
            'SYSTEST: write /sys/class/backlight/tegra-pwm-bl/brightness "0\\n"',
            "reboot: Power down",
        ], "after the charger was removed")


# --- 6: die-battery mode -----------------------------------------------------------------
def die_battery(scenario, guest, check, run_dir):
    reason = guest.wait_end(scenario.timeout)
    records = guest.records()
    check.guest_passed(records)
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


# --- 3, 4, 5: keywatch --------------------------------------------------------------------
RESTART_LINE = "reboot: Restarting system with command 'oem-88'"


def check_restart(guest, check, reason, records, after):
    """keywatch saw its gesture after the record `after`: LEDs off, then the restart."""
    check.guest_passed(records)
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


def key_release(scenario, guest, check, run_dir):
    if not check.true(guest.wait_for("SYSTEST: ready", scenario.timeout), "guest not ready"):
        return
    guest.key(True)
    guest.key(False)
    reason = guest.wait_end(30)
    records = guest.records()
    check.in_order(records, ["DK: start", "DK: Start PowerKey detection...",
                             "DK: PowerKey release is detected!"], "kernel log")
    check.absent(records, "DK: PowerKey down!", "release mode times no press")
    check_restart(guest, check, reason, records, "DK: PowerKey release is detected!")


def key_long_press(scenario, guest, check, run_dir):
    if not check.true(guest.wait_for("SYSTEST: ready", scenario.timeout), "guest not ready"):
        return
    guest.hold_key(300)
    if not check.true(guest.wait_for("SYSTEST: short press over", 30), "no short press seen"):
        return
    # The release decided against a restart at once; a moment more shows it stays so.
    time.sleep(1)
    check.true(guest.running(), "a 300 ms press restarted the phone")
    records = guest.records()
    check.absent(records, "DK: Reboot device...", "after the short press")
    held = [r for r in records if r.startswith("DK: PowerKey up! (held ")]
    if check.equal(len(held), 1, "releases seen"):
        ms = int(held[0].split("(held ")[1].split()[0])
        check.true(ms < 1000, f"the short press was timed at {ms} ms")
    guest.hold_key(1500)
    reason = guest.wait_end(30)
    records = guest.records()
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


def key_late_device(scenario, guest, check, run_dir):
    key_release(scenario, guest, check, run_dir)


# --- 1: the charging screen ---------------------------------------------------------------
PANEL = (640, 480)
SCREEN_STATE = "capacity=42"  # charging, at a level with two digits


def _sim_root_framebuffer(root, memory, mode, stride, pan, depth):
    """Lays a framebuffer out as the simulated handset keeps it, for its screenshot tool."""
    fb = Path(root) / "sys/class/graphics/fb0"
    fb.mkdir(parents=True)
    for name, value in (("mode", mode), ("stride", stride), ("pan", pan),
                        ("bits_per_pixel", depth)):
        (fb / name).write_text(f"{value}\n")
    (fb / "memory").write_bytes(memory)


def _tool(tools, name, *args):
    command = ([tools["emulator"]] if tools.get("emulator") else []) + [tools[name], *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise OSError(f"{name} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def simulated_frames(tools, run_dir):
    """Every page the simulated panel shows in the first 15 s of the same state."""
    frames = run_dir / "sim-frames"
    scenario = run_dir / "sim-scenario"
    scenario.write_text("\n".join([
        "handset",
        f'cmdline "{OFFMODE} enable_zcharge=1"',
        f"battery {SCREEN_STATE}",
        f"framebuffer {PANEL[0]}x{PANEL[1]}",
        "console",
        f'pictures "{tools["pictures"]}"',
        f'screenshots "{frames}"',
        "until 15",
    ]) + "\n")
    root = run_dir / "sim-root"
    root.mkdir()
    _tool(tools, "chargescreen-sim", "--root", str(root), "--scenario", str(scenario), "--quiet")
    return sorted(frames.glob("frame-*.png"))


def charging_screen(scenario, guest, check, run_dir):
    reason = guest.wait_end(scenario.timeout)
    records = guest.records()
    check.guest_passed(records)
    check.equal(reason, "guest-shutdown", "QEMU's end")
    check.in_order(records, ["OC: Run ui_init, animation_activated=1", batt_status(level=42),
                             "OC: main loop starts"], "kernel log")
    check.absent(records, "OC: Could not open", "files the program missed")
    report = [r for r in records if r.startswith("SYSTEST: framebuffer ")]
    if not check.true(report, "the guest did not copy its framebuffer"):
        return
    fb = dict(word.split("=", 1) for word in report[0].split()[2:])
    check.equal(fb["bits_per_pixel"], "16", "depth")
    check.equal(fb["virtual_size"], f"{PANEL[0]},{PANEL[1] * 2}", "virtual size: two pages")
    memory = (run_dir / "framebuffer.img").read_bytes()[:int(fb["stride"]) * PANEL[1] * 2]
    guest_root = run_dir / "guest-root"
    _sim_root_framebuffer(guest_root, memory, f"U:{PANEL[0]}x{PANEL[1]}p-0", fb["stride"],
                          fb["pan"], fb["bits_per_pixel"])
    shown = run_dir / "guest-page.png"
    _tool(scenario.tools, "fbshot", str(guest_root), str(shown))
    frames = simulated_frames(scenario.tools, run_dir)
    distinct = {f.read_bytes() for f in frames}
    # The animation moves: a comparison with one still picture would prove little.
    check.true(len(distinct) >= 5, f"the simulated panel showed {len(distinct)} different frames")
    page = shown.read_bytes()
    same = [f.name for f in frames if f.read_bytes() == page]
    check.true(same, f"the page the guest showed ({shown}) is none of the simulated "
                     f"handset's {len(frames)} frames in {frames[0].parent if frames else '-'}")


SCENARIOS = {s.name: s for s in [
    Scenario("charging_screen", charging_screen, framebuffer=True,
             cmdline=OFFMODE + " enable_zcharge=1",
             tools_needed=("chargescreen-sim", "fbshot", "pictures")),
    Scenario("charger_removed", charger_removed),
    Scenario("die_battery", die_battery, cmdline=OFFMODE + " die_battery"),
    Scenario("key_release", key_release, needs=("keywatch",), keyboard=True),
    Scenario("key_long_press", key_long_press, needs=("keywatch",), keyboard=True,
             cmdline=OFFMODE + " torvik"),
    Scenario("key_late_device", key_late_device, needs=("keywatch",), keyboard=True),
]}
