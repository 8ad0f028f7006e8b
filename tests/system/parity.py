"""The real kernel held against the simulated handset: both run the same scenario, and
they must tell the same story.

Compared are the programs' kernel-log records (texts exact; the kernel's times and its own
records left out), how the run ended (restart and its reason, or power-off), and, done by
the scenario itself, the pixels shown. The programs' threads run truly at once on the
real kernel, so their records interleave there as they may: what must agree is what each
thread logged, in its order, between one step of the scenario and the next. The
simulated handset says which thread wrote each record; the guest's sequence must be an
interleaving of those per-thread sequences.
"""

import re

PROGRAM_TAGS = ("OC: ", "DK: ")
LEVEL = re.compile(r"^<\d>")
JOURNAL_LINE = re.compile(r"^(\d+\.\d+) (?:@(-?\d+) )?(\S+)(?: (.*))?$")
RESTART_LINE = re.compile(r"reboot: Restarting system with command '(.*)'")
REPEATED = "(repeated records)"


def unquote(text):
    """The bytes of a quoted journal string, as text."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "0": "\0"}
    out = []
    i = 1
    while i < len(text) - 1:
        c = text[i]
        if c == "\\":
            e = text[i + 1]
            if e == "x":
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append(escapes.get(e, e))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def shown(record):
    """A record as the kernel shows it: without its level prefix and its final newline."""
    record = LEVEL.sub("", record, count=1)
    return record[:-1] if record.endswith("\n") else record


class Story:
    """What one handset told: per step of the scenario (the start first), the records of
    the programs as (thread, text), and how the run ended."""

    def __init__(self, labels):
        self.labels = ["start"] + list(labels)
        self.segments = [[] for _ in self.labels]
        self.end = ("no end",)


def sim_story(scenario, journal_text):
    story = Story(s.label for s in scenario.steps)
    segment = 0
    marks = [s.label for s in scenario.steps]
    last_mark = len(marks)
    for line in journal_text.splitlines():
        match = JOURNAL_LINE.match(line)
        if not match:
            continue
        _, thread, kind, text = match.groups()
        text = text or ""
        if kind == "mark" and segment < len(marks) and text == marks[segment]:
            segment += 1
            if scenario.end[0] == "script end" and segment == last_mark and story.end[0] == "no end":
                story.end = ("script end",)
            continue
        if story.end[0] != "no end":
            continue
        if kind == "kmsg":
            record = shown(unquote(text))
            if record.startswith(PROGRAM_TAGS):
                story.segments[segment].append((int(thread), record))
        elif kind == "restart":
            story.end = ("restart", unquote(text))
        elif kind == "poweroff":
            story.end = ("power off",)
    return story


def guest_story(scenario, records, console, reason):
    story = Story(s.label for s in scenario.steps)
    segment = 0
    marks = [f"SYSTEST: {s.label}" for s in scenario.steps]
    for record in records:
        if segment < len(marks) and record == marks[segment]:
            segment += 1
            if scenario.end[0] == "script end" and segment == len(marks):
                break  # what comes after the script's last step is not its story
            continue
        if record.startswith(PROGRAM_TAGS):
            story.segments[segment].append((None, record))
    restarts = [m.group(1) for m in map(RESTART_LINE.search, console) if m]
    if "SYSTEST: end of script" in records:
        story.end = ("script end",)
    elif reason == "guest-reset" and restarts:
        story.end = ("restart", restarts[-1])
    elif reason == "guest-shutdown" and any("reboot: Power down" in line for line in console):
        story.end = ("power off",)
    else:
        story.end = ("no end", reason)
    return story


def _normal(scenario, texts):
    """The records with what the scenario's differences leave out removed."""
    out = []
    for text in texts:
        for difference in scenario.differences:
            for pattern in difference.measured:
                text = re.sub(pattern, r"\g<1>N\g<2>", text)
        if any(text in d.repeats for d in scenario.differences):
            if out and out[-1] == REPEATED:
                continue
            text = REPEATED
        out.append(text)
    return out


def interleaving(merged, chains):
    """How far `merged` is an interleaving of the sequences `chains`: len(merged) when it
    is one and uses them up, else the length of the longest prefix that could be matched."""
    seen = set()
    best = 0
    stack = [tuple(0 for _ in chains)]
    while stack:
        at = stack.pop()
        if at in seen:
            continue
        seen.add(at)
        position = sum(at)
        best = max(best, position)
        if position == len(merged):
            if all(i == len(c) for i, c in zip(at, chains)):
                return len(merged), True
            continue
        for k, chain in enumerate(chains):
            if at[k] < len(chain) and chain[at[k]] == merged[position]:
                stack.append(at[:k] + (at[k] + 1,) + at[k + 1:])
    return best, False


def side_by_side(left, right, mark_at):
    width = min(100, max([len(line) for line in left] + [24]))
    rows = [f"    {'real kernel':<{width}} | simulated handset (thread)"]
    for i in range(max(len(left), len(right))):
        a = left[i] if i < len(left) else ""
        b = right[i] if i < len(right) else ""
        flag = ">>" if i == mark_at else "  "
        rows.append(f"  {flag}{a:<{width}} | {b}")
    return "\n".join(rows)


def compare(scenario, guest, sim):
    """The differences between the two stories, as failure messages."""
    failures = []
    if guest.end != sim.end:
        failures.append(f"the run ended differently: real kernel {guest.end}, simulated handset {sim.end}")
    for index, label in enumerate(guest.labels):
        merged = _normal(scenario, [text for _, text in guest.segments[index]])
        threads = sorted({thread for thread, _ in sim.segments[index]})
        chains = [_normal(scenario, [text for t, text in sim.segments[index] if t == thread])
                  for thread in threads]
        matched, same = interleaving(merged, chains)
        if same:
            continue
        ordered = [(t, text) for t, text in sim.segments[index]]
        right = _tagged(scenario, ordered)
        where = "at the start" if index == 0 else f"after the step \"{label}\""
        failures.append(
            f"the programs' kernel-log records {where} differ from the simulated handset's "
            f"(first unmatched record of the real kernel marked >>; each thread's records must "
            f"come in the simulated order):\n" + side_by_side(merged, right, matched))
    return failures


def _tagged(scenario, records):
    out = []
    for thread, text in records:
        normal = _normal(scenario, [text])[0]
        if normal == REPEATED and out and out[-1].endswith(REPEATED):
            continue
        out.append(f"[{thread}] {normal}")
    return out


def check_steps(scenario, journal_text):
    """The description's steps as the simulated handset met them: each step's mark came,
    after the records the step waits for. A failure here is a fault of the description."""
    problems = []
    seen = []
    marks = iter(scenario.steps)
    step = next(marks, None)
    for line in journal_text.splitlines():
        match = JOURNAL_LINE.match(line)
        if not match or step is None:
            continue
        _, _, kind, text = match.groups()
        if kind == "kmsg":
            seen.append(unquote(text or ""))
        elif kind == "mark" and text == step.label:
            missing = [t for t in step.after if not any(t in record for record in seen)]
            if missing:
                problems.append(f"step \"{step.label}\" began on the simulated handset before "
                                f"it logged {missing}")
            step = next(marks, None)
    if step is not None:
        problems.append(f"the simulated handset never reached the step \"{step.label}\"")
    return problems
