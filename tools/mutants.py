#!/usr/bin/env python3
"""Mutation testing of the programs: how many small faults put into their code the swarm
(and the hand-written tests) catch.

A mutant is one small change of one line of the programs' own code (common/, chargescreen/,
keywatch/; the phone's kernel boundary and the entry points left out): a comparison, an
equality, a logical operator, a sign, a constant, a return value flipped, or a call
statement dropped. A seed picks the same sample of mutants on every machine.

  tools/mutants.py list [--seed S] [--count N]           the sample, one mutant a line
  tools/mutants.py run [--seed S] [--count N] [--swarm-seeds K] [--tests] [--only I,J]
  tools/mutants.py run --sample RESULTS.json ...         the same mutants as an earlier run

`run` applies each mutant in turn to the working tree it is run in, builds the host
preset's simulators, runs the swarm over seeds 1 to K (default 400) until its first failing
seed, and with --tests the host's test programs for the mutants the swarm let live; it restores the
file after each. Run it in a worktree of its own: it edits the sources while it runs.
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["common", "chargescreen", "chargescreen/screen", "keywatch"]
LEFT_OUT = {"common/kernel_linux.cpp", "chargescreen/main.cpp", "keywatch/main.cpp"}

# (name, pattern, replacement): applied to one match in a line.
OPERATORS = [
    ("lt-le", r" < ", " <= "),
    ("le-lt", r" <= ", " < "),
    ("gt-ge", r" > ", " >= "),
    ("ge-gt", r" >= ", " > "),
    ("eq-ne", r" == ", " != "),
    ("ne-eq", r" != ", " == "),
    ("and-or", r" && ", " || "),
    ("or-and", r" \|\| ", " && "),
    ("plus-minus", r" \+ ", " - "),
    ("minus-plus", r" - ", " + "),
    ("not-dropped", r"\(!(?=[a-z_(])", "("),
    ("true-false", r"\btrue\b", "false"),
    ("false-true", r"\bfalse\b", "true"),
    ("return-0", r"\breturn 0;", "return -1;"),
    ("return-minus-1", r"\breturn -1;", "return 0;"),
    ("constant", r"(?<![\w.'\"])(\d+)(?![\w.'\"])", None),
    ("drop-call", r"^(\s*)([a-z_][\w:]*\(.*\);)\s*$", None),
]


def product_files():
    files = []
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            path = f"{folder}/{name}"
            if name.endswith(".cpp") and path not in LEFT_OUT:
                files.append(path)
    return files


def code_part(line):
    """The line without a trailing // comment and with string literals blanked, so that
    no mutant lands in a comment or a message text."""
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            out.append(" " if c != quote else c)
            if c == "\\":
                out.append(" ")
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def sites():
    """Every place a mutant can go: (file, line number, operator, start, end)."""
    found = []
    for path in product_files():
        with open(os.path.join(ROOT, path)) as f:
            lines = f.read().split("\n")
        in_block = False
        for number, line in enumerate(lines, 1):
            stripped = line.strip()
            if in_block:
                if "*/" in stripped:
                    in_block = False
                continue
            if stripped.startswith("/*"):
                in_block = "*/" not in stripped
                continue
            if (not stripped or stripped.startswith(("//", "#", "static_assert", "namespace", "}"))
                    or "constexpr std::array" in stripped):
                continue
            code = code_part(line)
            for name, pattern, _ in OPERATORS:
                for match in re.finditer(pattern, code):
                    if name == "drop-call" and re.match(r"\s*(return|if|for|while|else)\b", code):
                        continue
                    if name in ("lt-le", "gt-ge", "le-lt", "ge-gt") and "template" in code:
                        continue
                    found.append((path, number, name, match.start(), match.end()))
    return found


def mutate(line, name, start, end):
    operator = next(o for o in OPERATORS if o[0] == name)
    text = line[start:end]
    if name == "constant":
        value = int(text)
        replacement = "1" if value == 0 else str(value - 1) if value > 1 and value % 2 == 0 else str(value + 1)
    elif name == "drop-call":
        match = re.match(operator[1], line)
        return match.group(1) + ";  // mutant: call dropped"
    else:
        replacement = re.sub(operator[1], operator[2], text)
    return line[:start] + replacement + line[end:]


def sample(seed, count):
    all_sites = sites()
    rng = random.Random(seed)
    chosen = rng.sample(all_sites, min(count, len(all_sites)))
    mutants = []
    for i, (path, number, name, start, end) in enumerate(chosen):
        with open(os.path.join(ROOT, path)) as f:
            line = f.read().split("\n")[number - 1]
        mutants.append({"id": i, "file": path, "line": number, "operator": name,
                        "before": line.strip(), "after": mutate(line, name, start, end).strip(),
                        "start": start, "end": end})
    return mutants


def relocate(saved):
    """The mutants of an earlier sample, found again in the sources as they are now: on the
    line nearest to the one recorded whose text is the same, with the same change."""
    found = []
    for m in saved:
        with open(os.path.join(ROOT, m["file"])) as f:
            lines = f.read().split("\n")
        candidates = sorted((abs(i + 1 - m["line"]), i) for i, line in enumerate(lines) if line.strip() == m["before"])
        site = None
        for _, i in candidates:
            operator = next(o for o in OPERATORS if o[0] == m["operator"])
            for match in re.finditer(operator[1], code_part(lines[i])):
                if mutate(lines[i], m["operator"], match.start(), match.end()).strip() == m["after"]:
                    site = (i + 1, match.start(), match.end())
                    break
            if site:
                break
        keep = {k: m[k] for k in ("id", "file", "operator", "before", "after")}
        if site:
            keep["line"], keep["start"], keep["end"] = site
            found.append(keep)
        else:
            print(f"{m['id']:3} not found any more: {m['file']}:{m['line']} {m['before']}", flush=True)
    return found


def run(command, timeout=None):
    return subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)


# The host's test programs that run the programs' code; each is run whole, at once (as
# ctest would run their cases one process each, which costs far more).
TEST_PROGRAMS = ["unit_tests", "draw_scalar_tests", "scenario_tests", "thread_tests", "screen_tools_tests"]


def tests_pass():
    if run(["cmake", "--build", "--preset", "host", "--target"] + TEST_PROGRAMS).returncode != 0:
        return False
    for name in TEST_PROGRAMS:
        try:
            if run([os.path.join(ROOT, "build/host/tests", name), "--gtest_brief=1"], timeout=1800).returncode != 0:
                return False
        except subprocess.TimeoutExpired:
            return False
    return True


def first_swarm_failure(swarm, seeds, timeout):
    """Runs the swarm over seeds 1..`seeds` and stops it at its first failing seed: (seed,
    invariant), or None when every seed passed."""
    process = subprocess.Popen([swarm, "--from", "1", "--seeds", str(seeds), "--no-shrink"], cwd=ROOT,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    started = time.time()
    found = None
    try:
        for line in process.stdout:
            match = re.match(r"^FAIL seed (\d+) \(\w+\): (\w+)", line)
            if match:
                found = (int(match.group(1)), match.group(2))
                break
            if time.time() - started > timeout:
                break
    finally:
        if process.poll() is None:
            os.killpg(process.pid, 9)
        process.wait()
    if found is None and process.returncode not in (0, -9):
        found = (None, "swarm exit status %d" % process.returncode)
    return found


def apply(mutant):
    path = os.path.join(ROOT, mutant["file"])
    with open(path) as f:
        original = f.read()
    lines = original.split("\n")
    lines[mutant["line"] - 1] = mutate(lines[mutant["line"] - 1], mutant["operator"], mutant["start"], mutant["end"])
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return original


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["list", "run"])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--swarm-seeds", type=int, default=400)
    parser.add_argument("--tests", action="store_true", help="run the host tests on the mutants the swarm missed")
    parser.add_argument("--only", help="comma-separated mutant ids")
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--sample", help="the mutants of an earlier run's results, found again by their lines' text")
    args = parser.parse_args()

    if args.sample:
        with open(args.sample) as f:
            mutants = relocate(json.load(f))
    else:
        mutants = sample(args.seed, args.count)
    if args.only:
        wanted = {int(i) for i in args.only.split(",")}
        mutants = [m for m in mutants if m["id"] in wanted]
    if args.what == "list":
        for m in mutants:
            print(f"{m['id']:3} {m['file']}:{m['line']} {m['operator']}: {m['before']}  ->  {m['after']}")
        return 0

    swarm = os.path.join(ROOT, "build/host/swarm/swarm")
    run(["cmake", "--build", "--preset", "host", "--target", "swarm"])
    results = []
    for m in mutants:
        original = apply(m)
        started = time.time()
        try:
            build = run(["cmake", "--build", "--preset", "host", "--target", "chargescreen-sim", "keywatch-sim"])
            if build.returncode != 0:
                m["result"] = "does not build"
            else:
                failure = first_swarm_failure(swarm, args.swarm_seeds, 3600)
                if failure is not None:
                    m["result"] = "killed by the swarm"
                    m["first_seed"], m["invariant"] = failure
                elif args.tests:
                    m["result"] = "killed by the tests" if not tests_pass() else "lived"
                else:
                    m["result"] = "lived through the swarm"
        finally:
            with open(os.path.join(ROOT, m["file"]), "w") as f:
                f.write(original)
        m["seconds"] = round(time.time() - started)
        results.append(m)
        extra = f" (seed {m.get('first_seed')}, {m.get('invariant')})" if m.get("invariant") else ""
        print(f"{m['id']:3} {m['result']}{extra}: {m['file']}:{m['line']} {m['operator']}: {m['after']}", flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    built = [m for m in results if m["result"] != "does not build"]
    by_swarm = sum(m["result"] == "killed by the swarm" for m in built)
    print(f"mutants: {len(results)}, built: {len(built)}, killed by the swarm: {by_swarm}"
          + (f", by the tests after it: {sum(m['result'] == 'killed by the tests' for m in built)}" if args.tests else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
