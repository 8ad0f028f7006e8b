#!/usr/bin/env python3
"""The system test: both programs on Debian's armhf Linux kernel under qemu-system-arm.

  systest.py prepare --guest DIR --init FILE --scenarios DIR [--pictures DIR] --program NAME=PATH...
      resolves and fetches the kernel and busybox (cached in DIR/cache), halves the
      pictures into DIR/pictures and writes DIR/vmlinuz and DIR/initrd.gz
  systest.py run --guest DIR [--tool NAME=PATH...] [--emulator CMD] SCENARIO
      boots the guest on one scenario and checks what the console, the framebuffer and
      QEMU report; on failure the guest's console is printed

Exit status 0 passed, 1 failed, 77 skipped (a program the scenario needs is not built).
"""

import argparse
import shutil
import sys
import traceback
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the run lands in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import guest_image  # noqa: E402
import pictures  # noqa: E402
import scenarios  # noqa: E402
from vm import GuestError  # noqa: E402

SKIP = 77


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
    guest_image.build_initramfs(cache, guest / "initrd.gz", programs, args.scenarios, args.init,
                                halved)
    (guest / "programs").write_text("".join(f"{Path(n).name}\n" for n in programs))
    print(f"guest: kernel {(cache / 'release').read_text().strip()}, "
          f"programs {' '.join(sorted(programs))}")
    return 0


def run(args):
    guest = Path(args.guest)
    scenario = scenarios.SCENARIOS.get(args.scenario)
    if scenario is None:
        print(f"no scenario {args.scenario}", file=sys.stderr)
        return 1
    built = set((guest / "programs").read_text().split())
    missing = [p for p in scenario.needs if p not in built]
    tools = dict(tool.split("=", 1) for tool in args.tool)
    tools["emulator"] = args.emulator
    if any((guest / "pictures").glob("*.png")):
        tools["pictures"] = str(guest / "pictures")
    missing += [t for t in scenario.tools_needed if not tools.get(t) or not Path(tools[t]).exists()]
    if missing:
        print(f"SKIPPED: scenario {args.scenario} needs {', '.join(missing)}, "
              "which this build does not have")
        return SKIP
    run_dir = guest / "runs" / args.scenario
    if run_dir.exists():
        shutil.rmtree(run_dir)
    run_dir.mkdir(parents=True)
    scenario.tools = tools
    check = scenarios.Check()
    guest_vm = None
    try:
        guest_vm = scenario.boot(guest, run_dir)
        with guest_vm:
            scenario.run(guest_vm, check, run_dir)
    except (GuestError, OSError) as error:
        check.fail(f"{type(error).__name__}: {error}")
    except Exception:  # a fault of the test itself still shows the console
        check.fail(traceback.format_exc())
    if check.failures:
        print(f"FAILED: scenario {args.scenario}")
        for failure in check.failures:
            print(f"  - {failure}")
        if guest_vm is not None:
            print("---- guest console ----")
            print("\n".join(guest_vm.console))
            print("---- end of guest console ----")
        return 1
    print(f"passed: scenario {args.scenario}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("prepare")
    p.add_argument("--guest", required=True)
    p.add_argument("--init", required=True)
    p.add_argument("--scenarios", required=True)
    p.add_argument("--pictures")
    p.add_argument("--program", action="append", default=[],
                   help="NAME=PATH: put PATH into the initramfs as NAME (sbin/chargescreen)")
    r = commands.add_parser("run")
    r.add_argument("--guest", required=True)
    r.add_argument("--tool", action="append", default=[],
                   help="NAME=PATH: a host-side tool (chargescreen-sim, fbshot)")
    r.add_argument("--emulator", default="", help="runs the tools (qemu-arm for armhf tools)")
    r.add_argument("scenario")
    args = parser.parse_args()
    return prepare(args) if args.command == "prepare" else run(args)


if __name__ == "__main__":
    sys.exit(main())
