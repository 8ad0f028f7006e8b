"""devicecheck in the guest of a scenario: it runs once the program is stopped, its --json
report comes to the host line by line through the kernel log, and its verdicts must be
what the scenario's description gives the guest.

A scenario takes part by adding `DeviceCheck()` to a step's actions and wrapping its check
with `with_devicecheck`.
"""

import json

from model import BATTERY, KEPT_FILES, MODE_RGB, TWO_LEDS, Action

PREFIX = "SYSTEST: devicecheck "
EXIT = "SYSTEST: devicecheck exit "
# The CPU's low-power files of the phone: stand-ins in the guest, as the kernel has none of
# them; the watcher has emptied them after chargescreen's writes, but for the one it reads
# back.
CPU_FILES = ["/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed", "/sys/kernel/cluster/immediate",
             "/sys/kernel/cluster/force", "/sys/kernel/cluster/active",
             "/sys/module/cpu_tegra/parameters/cpu_user_cap"]


class DeviceCheck(Action):
    """devicecheck --json in the guest, each line of its report as a kernel-log record,
    then its exit status. Nothing on the simulated handset."""

    def guest(self, scenario):
        return ["devicecheck --json > /tmp/devicecheck.json; echo $? > /tmp/devicecheck.status",
                'while IFS= read -r line; do say "devicecheck $line"; done < /tmp/devicecheck.json',
                'say "devicecheck exit $(cat /tmp/devicecheck.status)"']


def expected(scenario):
    """item: (verdict, the start of what is found) as the scenario's guest has it."""
    want = {}
    battery = dict(BATTERY, **scenario.battery)
    for name in ("status", "health", "batt_id", "batt_vol", "batt_temp", "capacity",
                 "charging_source", "charging_enabled", "kvo_extension", "batt_vol_now"):
        want[name] = ("ok", json.dumps(battery[name]))
    want["batt_state"] = ("ok", '"1": ready')
    want["display state"] = ("ok", "status=1 health=1")
    want["LED indicator"] = ("ok", "ModeRGB" if scenario.leds == MODE_RGB else "no ModeRGB")
    if scenario.leds == TWO_LEDS:
        for path in TWO_LEDS:
            want["/".join(path.split("/")[-2:])] = ("ok", "writable")
    for item in ("wake_lock", "wake_unlock", "/sys/power/state", "backlight", "uevent socket",
                 "tty0", "NEON"):
        want[item] = ("ok", "")
    for path in CPU_FILES:
        want[path] = ("ok", '"LP"' if path in KEPT_FILES else "empty")
    if scenario.framebuffer:
        want["fb0"] = ("ok", "640x480, 16 bpp")
        for item in ("two pages", "line length", "pictures", "picture sizes"):
            want[item] = ("ok", "")
        want["pictures"] = ("ok", "44 of 44 load")
    else:
        want["fb0"] = ("FAIL", "No such file or directory")
    want["/dev/alarm"] = ("ok", "character device") if scenario.alarm_device else \
        ("FAIL", "No such file or directory")
    # /proc/emmc is there only in chargescreen's own namespace.
    want["userdata"] = ("FAIL", "/proc/emmc")
    want["power key"] = ("ok", "on ") if scenario.keyboard else ("FAIL", "no input device")
    return want


def check_report(scenario, check, records):
    """The report devicecheck gave in the guest against what the guest provides."""
    if not check.true(any(r.startswith(EXIT) for r in records), "devicecheck gave no report"):
        return
    start = next(i for i, r in enumerate(records) if r.startswith(PREFIX))
    end = next(i for i, r in enumerate(records) if r.startswith(EXIT))
    check.equal([r for r in records[start:end] if r.startswith("SYSTEST: write ")], [],
                "attribute writes while devicecheck ran")
    items = {}
    for record in records[start:end]:
        text = record[len(PREFIX):].rstrip(",")
        if text.startswith("{"):
            item = json.loads(text)
            items[item["item"]] = item
    want = expected(scenario)
    for name, (verdict, found) in want.items():
        item = items.get(name)
        if not check.true(item is not None, f"devicecheck: no item {name!r}"):
            continue
        check.equal((item["verdict"], item["found"][:len(found)]), (verdict, found),
                    f"devicecheck's {name!r} (it found {item['found']!r}: {item['effect']})")
    fails = any(item["verdict"] == "FAIL" for item in items.values())
    check.equal(records[end][len(EXIT):], "1" if fails else "0", "devicecheck's exit status")


def with_devicecheck(scenario_check):
    """The scenario's own check, then devicecheck's report."""
    def both(scenario, guest, check, run_dir, reason, records):
        scenario_check(scenario, guest, check, run_dir, reason, records)
        check_report(scenario, check, records)
    return both
