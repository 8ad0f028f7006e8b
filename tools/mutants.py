#!/usr/bin/env python3
"""Mutation testing of the programs: how many small faults put into their code the swarm
(and the hand-written tests) catch.

A mutant is one small change of one line of the programs' own code (common/, chargescreen/,
keywatch/; the phone's kernel boundary and the entry points left out): a comparison, an
equality, a logical operator, a sign, a constant, a return value flipped, or a call
statement dropped. A seed picks the same sample of mutants on every machine.

  tools/mutants.py list [--seed S] [--count N]           the sample, one mutant a line
  tools/mutants.py run [--seed S] [--count N] [--swarm-seeds K] [--tests] [--only I,J]

`run` applies each mutant in turn to the working tree it is run in, builds the host
preset's simulators, runs the swarm over seeds 1 to K (default 400), and with --tests the
host's tests for the mutants the swarm let live; it restores the file after each. Run it
in a worktree of its own: it edits the sources while it runs.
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


def run(command, timeout=None):
    return subprocess.run(command, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)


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
    args = parser.parse_args()

    mutants = sample(args.seed, args.count)
    if args.only:
        wanted = {int(i) for i in args.only.split(",")}
        mutants = [m for m in mutants if m["id"] in wanted]
    if args.what == "list":
        for m in mutants:
            print(f"{m['id']:3} {m['file']}:{m['line']} {m['operator']}: {m['before']}  ->  {m['after']}")
        return 0

    swarm = os.path.join(ROOT, "build/host/swarm/swarm")
    if not os.path.exists(swarm):
        swarm = os.path.join(ROOT, "build/host/sim/swarm")
    results = []
    for m in mutants:
        original = apply(m)
        started = time.time()
        try:
            build = run(["cmake", "--build", "--preset", "host", "--target", "chargescreen-sim", "keywatch-sim"])
            if build.returncode != 0:
                m["result"] = "does not build"
            else:
                swarm_run = run([swarm, "--from", "1", "--seeds", str(args.swarm_seeds), "--no-shrink"], timeout=3600)
                failed = sorted((int(found.group(1)), found.group(2)) for found in
                                re.finditer(r"^FAIL seed (\d+) \(\w+\): (\w+)", swarm_run.stdout, re.M))
                if swarm_run.returncode != 0:
                    m["result"] = "killed by the swarm"
                    m["first_seed"], m["invariant"] = failed[0] if failed else (None, None)
                    m["failing_seeds"] = len(failed)
                elif args.tests:
                    run(["cmake", "--build", "--preset", "host"])
                    tests = run(["ctest", "--preset", "host", "-j", "2"], timeout=3600)
                    m["result"] = "killed by the tests" if tests.returncode != 0 else "lived"
                else:
                    m["result"] = "lived through the swarm"
        finally:
            with open(os.path.join(ROOT, m["file"]), "w") as f:
                f.write(original)
            # The swarm's grammar of kernel-log lines is collected from the sources when it
            # is built: a full build for the tests took it from the mutant.
            run(["cmake", "--build", "--preset", "host", "--target", "swarm"])
        m["seconds"] = round(time.time() - started)
        results.append(m)
        extra = f" (seed {m.get('first_seed')}, {m.get('invariant')})" if m.get("first_seed") else ""
        print(f"{m['id']:3} {m['result']}{extra}: {m['file']}:{m['line']} {m['operator']}: {m['after']}", flush=True)
    run(["cmake", "--build", "--preset", "host"])
    built = [m for m in results if m["result"] != "does not build"]
    by_swarm = sum(m["result"] == "killed by the swarm" for m in built)
    print(f"mutants: {len(results)}, built: {len(built)}, killed by the swarm: {by_swarm}"
          + (f", by the tests after it: {sum(m['result'] == 'killed by the tests' for m in built)}" if args.tests else ""))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
