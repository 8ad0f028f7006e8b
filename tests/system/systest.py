#!/usr/bin/env python3
"""The system test: both programs on Debian's armhf Linux kernel under qemu-system-arm.

  systest.py prepare --guest DIR --init FILE [--pictures DIR] --program NAME=PATH...
      resolves and fetches the kernel and busybox (cached in DIR/cache), halves the
      pictures into DIR/pictures, writes each scenario's guest script into DIR/scenarios
      and then DIR/vmlinuz and DIR/initrd.gz
  systest.py run --guest DIR [--tool NAME=PATH...] [--emulator CMD] [--era | --era-report] SCENARIO
      runs the scenario on the simulated handset, then boots the guest on it, checks what
      the console, the framebuffer and QEMU report, and holds the two runs against each
      other; on failure the guest's console is printed. With --era the program runs
      under a seccomp filter that answers ENOSYS to every system call the phone's 3.x
      kernels lack (above 375, setns); --era-report also lists the calls refused
  systest.py list
      the scenarios' names

Exit status 0 passed, 1 failed, 77 skipped (a program the scenario needs is not built).
"""

import argparse
import shutil
import subprocess
import sys
import traceback
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the run lands in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import guest_image  # noqa: E402
import parity  # noqa: E402
import pictures  # noqa: E402
import scenarios  # noqa: E402
from vm import BASE_CMDLINE, Guest, GuestError  # noqa: E402

SKIP = 77
# ARM EABI's numbers of the calls above setns (375) that a program of today's C library may
# try, for --era-report.
ARM_CALLS = {376: "process_vm_readv", 382: "renameat2", 383: "seccomp", 384: "getrandom",
             385: "memfd_create", 389: "membarrier", 397: "statx", 398: "rseq",
             403: "clock_gettime64", 404: "clock_settime64", 406: "clock_getres_time64",
             407: "clock_nanosleep_time64", 412: "utimensat_time64", 413: "pselect6_time64",
             414: "ppoll_time64", 417: "recvmmsg_time64", 422: "futex_time64",
             435: "clone3", 436: "close_range", 437: "openat2", 439: "faccessat2",
             0x0f0006: "get_tls"}


def prepare(args):
    guest = Path(args.guest)
    guest.mkdir(parents=True, exist_ok=True)
    try:
        cache = guest_image.fetch(guest / "cache")
    except guest_image.SetupError as error:
        print(f"setting up the guest failed: {error}", file=sys.stderr)
        return 1
    programs = {}
    for program in args.program:
        name, path = program.split("=", 1)
        programs[name] = path
    shutil.copyfile(cache / "vmlinuz", guest / "vmlinuz")
    halved = guest / "pictures"
    if args.pictures and Path(args.pictures).is_dir():
        pictures.halve_all(args.pictures, halved)
    elif halved.exists():
        shutil.rmtree(halved)
    scripts = guest / "scenarios"
    if scripts.exists():
        shutil.rmtree(scripts)
    scripts.mkdir()
    for name, scenario in scenarios.SCENARIOS.items():
        (scripts / f"{name}.sh").write_text(scenario.guest_script())
    guest_image.build_initramfs(cache, guest / "initrd.gz", programs, scripts, args.init, halved)
    (guest / "programs").write_text("".join(f"{Path(n).name}\n" for n in programs))
    print(f"guest: kernel {(cache / 'release').read_text().strip()}, "
          f"programs {' '.join(sorted(programs))}")
    return 0


def simulate(scenario, tools, run_dir):
    """Runs the scenario on the simulated handset; returns its journal."""
    frames = run_dir / "sim-frames" if scenario.framebuffer else None
    text = scenario.sim_scenario(BASE_CMDLINE, tools.get("pictures"), frames)
    (run_dir / "sim-scenario").write_text(text)
    root = run_dir / "sim-root"
    root.mkdir()
    journal = run_dir / "sim-journal"
    scenarios.tool(tools, f"{scenario.program}-sim", "--root", str(root), "--scenario",
                   str(run_dir / "sim-scenario"), "--journal", str(journal), "--quiet")
    return journal.read_text()


def userdata_image(scenario, run_dir):
    """The userdata partition's ext4 image, made from its files without root."""
    tree = run_dir / "userdata"
    for path, text in scenario.userdata.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    image = run_dir / "userdata.ext4"
    mke2fs = shutil.which("mke2fs") or "/sbin/mke2fs"
    result = subprocess.run([mke2fs, "-q", "-F", "-t", "ext4", "-d", str(tree), str(image), "8M"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise OSError(f"mke2fs: {result.stderr.strip()}")
    return image


def boot(scenario, guest_dir, run_dir):
    framebuffer = None
    if scenario.framebuffer:
        framebuffer = run_dir / "framebuffer.img"
        with open(framebuffer, "wb") as disk:
            disk.truncate(scenarios.PAGES_DISK_BYTES)
    userdata = userdata_image(scenario, run_dir) if scenario.userdata is not None else None
    return Guest(guest_dir, scenario.name, scenario.kernel_args(),
                 keyboard=scenario.keyboard is not None, framebuffer=framebuffer,
                 userdata=userdata, log_path=run_dir / "console.log")


def run(args):
    guest = Path(args.guest)
    scenario = scenarios.SCENARIOS.get(args.scenario)
    if scenario is None:
        print(f"no scenario {args.scenario}", file=sys.stderr)
        return 1
    built = set((guest / "programs").read_text().split())
    missing = [p for p in scenario.needs() if p not in built]
    tools = dict(tool.split("=", 1) for tool in args.tool)
    tools["emulator"] = args.emulator
    if any((guest / "pictures").glob("*.png")):
        tools["pictures"] = str(guest / "pictures")
    needed = [f"{scenario.program}-sim"] + (["fbshot", "pictures"] if scenario.framebuffer else [])
    missing += [t for t in needed if not tools.get(t) or not Path(tools[t]).exists()]
    if missing:
        print(f"SKIPPED: scenario {args.scenario} needs {', '.join(missing)}, "
              "which this build does not have")
        return SKIP
    era = args.era or args.era_report
    name = f"era.{args.scenario}" if era else args.scenario
    if era:
        # On both handsets' command lines, so that the two stay alike; the guest's init
        # reads it.
        scenario.cmdline = f"{scenario.cmdline} systest.era{'=report' if args.era_report else ''}".strip()
    run_dir = guest / "runs" / name
    if run_dir.exists():
        shutil.rmtree(run_dir)
    run_dir.mkdir(parents=True)
    scenario.tools = tools
    check = scenarios.Check()
    guest_vm = None
    timing = []
    try:
        journal = simulate(scenario, tools, run_dir)
        for problem in parity.check_steps(scenario, journal):
            check.fail(f"the scenario's description: {problem}")
        guest_vm = boot(scenario, guest, run_dir)
        with guest_vm:
            reason = scenarios.run_guest(scenario, guest_vm, check)
        timed = guest_vm.timed_records()
        records = parity.plain([text for _, text in timed])
        check.guest_passed(records)
        real = parity.guest_story(scenario, [text for _, text in timed], guest_vm.console, reason,
                                  [time for time, _ in timed])
        simulated = parity.sim_story(scenario, journal)
        if scenario.framebuffer:
            scenarios.page_pictures(scenario, run_dir, records, real, simulated)
        scenario.check(scenario, guest_vm, check, run_dir, reason, records)
        for failure in parity.compare(scenario, real, simulated, timing):
            check.fail(failure)
    except (GuestError, OSError) as error:
        check.fail(f"{type(error).__name__}: {error}")
    except Exception:  # a fault of the test itself still shows the console
        check.fail(traceback.format_exc())
    shutil.rmtree(run_dir / "sim-root", ignore_errors=True)
    if check.failures:
        print(f"FAILED: scenario {name}")
        for failure in check.failures:
            print(f"  - {failure}")
        if guest_vm is not None:
            print("---- guest console ----")
            print("\n".join(guest_vm.console))
            print("---- end of guest console ----")
        return 1
    print(f"passed: scenario {name} (real kernel and simulated handset alike"
          + "".join(f"; {d.why}" for d in scenario.differences) + ")")
    for record in records:
        if record.startswith("era: "):
            print(f"  {record[len('era: '):]} ({ARM_CALLS.get(int(record.split()[-1]), '?')}), "
                  "answered ENOSYS")
    for interval, why in timing:
        print(f"  {'timed' if why is None else 'not timed'}: {interval}" + (f" ({why})" if why else ""))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("prepare")
    p.add_argument("--guest", required=True)
    p.add_argument("--init", required=True)
    p.add_argument("--pictures")
    p.add_argument("--program", action="append", default=[],
                   help="NAME=PATH: put PATH into the initramfs as NAME (sbin/chargescreen)")
    r = commands.add_parser("run")
    r.add_argument("--guest", required=True)
    r.add_argument("--tool", action="append", default=[],
                   help="NAME=PATH: a host-side tool (chargescreen-sim, keywatch-sim, fbshot)")
    r.add_argument("--emulator", default="", help="runs the tools (qemu-arm for armhf tools)")
    r.add_argument("--era", action="store_true",
                   help="the program under the filter of the phone's kernel generation")
    r.add_argument("--era-report", action="store_true",
                   help="the same, and the calls refused are listed")
    r.add_argument("scenario")
    commands.add_parser("list")
    args = parser.parse_args()
    if args.command == "list":
        print("\n".join(scenarios.SCENARIOS))
        return 0
    return prepare(args) if args.command == "prepare" else run(args)


if __name__ == "__main__":
    sys.exit(main())
