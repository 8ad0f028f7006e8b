"""The real kernel held against the simulated handset: both run the same scenario, and
they must tell the same story.

Compared are:

- the programs' kernel-log records (texts exact; the kernel's times and its own records
  left out). The programs' threads run truly at once on the real kernel, so their records
  interleave there as they may: what must agree is what each thread logged, in its order,
  between one step of the scenario and the next. The simulated handset says which thread
  wrote each record; the guest's sequence must be an interleaving of those per-thread
  sequences;
- how the run ended (restart and its reason, power-off, or the script's end);
- per device file, the texts the file held after each write: on the guest what its
  watcher read back at each close, on the simulated handset what the file held after each
  write (its "holds" lines), so that a file that keeps less than the kernel's shows;
- the pages shown: each flip's page number and, given the pictures, its pixels;
- the time between one thread's consecutive records, writes and page flips (`timing`).
"""

import re
from dataclasses import dataclass, field

PROGRAM_TAGS = ("OC: ", "DK: ")
LEVEL = re.compile(r"^<\d>")
JOURNAL_LINE = re.compile(r"^(\d+\.\d+) (?:@(-?\d+) )?(\S+)(?: (.*))?$")
RESTART_LINE = re.compile(r"reboot: Restarting system with command '(.*)'")
# The guest helper's reports: what it saw, when it saw it ("at=", the monotonic clock in
# microseconds) and when it wrote the report ("@", the same clock).
GUEST_WRITE = re.compile(r'^SYSTEST: write (\S+) (".*") at=(\d+)$')
GUEST_PAGE = re.compile(r"^SYSTEST: page (\d+) shown yoffset=(\d+) stride=(\d+) yres=(\d+) bpp=(\d+) "
                        r"at=(\d+) within=(\d+)$")
GUEST_STALL = re.compile(r"^SYSTEST: stall from=(\d+) to=(\d+)$")
WRITTEN_AT = re.compile(r"^(SYSTEST: .*) @(\d+)$")
SEEN_AT = re.compile(r" at=\d+( within=\d+)?$")
SIM_PAGE = re.compile(r"\bpage=(\d+)$")
REPEATED = "(repeated records)"

# Intervals shorter than this on both handsets are not timed: they are mostly the
# guest's own computing, and the guest samples its pages every 10 ms.
TIMED_FROM = 0.5
TOLERANCE = 0.05
# How near an end of an interval the guest's stalls count for it: the work between a
# wake-up and what it logs, or between an event and the next wait. Before the end, the
# tolerance's share of the interval is added: a stall there may have delayed a wake-up
# that was due in time.
STALL_MARGIN = 0.05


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


def plain(records):
    """The guest's records without the helper's times and stall reports: what the
    scenarios' own checks read."""
    out = []
    for record in records:
        written = WRITTEN_AT.match(record)
        if written:
            record = SEEN_AT.sub("", written.group(1))
        if not GUEST_STALL.match(record):
            out.append(record)
    return out


@dataclass
class Event:
    """Something one handset saw: a record, a write (`text` is what the file then held) or
    a page shown (`text` is the page's number). `order` is its place in the run, `thread`
    the simulated handset's thread number (None on the guest)."""
    kind: str
    text: str
    time: float
    order: int
    thread: int = None
    spread: float = 0.0  # how far the time may be off, either way (a page's sampling)
    path: str = ""      # the file written
    image: bytes = None  # a page's pixels as a PNG file, filled in by the caller
    where: str = ""      # where the page's picture is, for messages


@dataclass
class Story:
    """What one handset told: per step of the scenario (the start first), the records of
    the programs; per device file, the texts it held; the pages shown; the marks of the
    steps; and how the run ended."""
    labels: list
    segments: list = None
    writes: dict = field(default_factory=dict)
    pages: list = field(default_factory=list)
    marks: list = field(default_factory=list)   # the steps' (order, time)
    stalls: list = field(default_factory=list)  # the guest's (from, to), in seconds
    end: tuple = ("no end",)

    def __post_init__(self):
        self.labels = ["start"] + list(self.labels)
        self.segments = [[] for _ in self.labels]

    def wrote(self, event):
        self.writes.setdefault(event.path, []).append(event)


def sim_story(scenario, journal_text):
    story = Story([s.label for s in scenario.steps])
    marks = [s.label for s in scenario.steps]
    page = 0  # display_open shows page 0 before the first flip
    pending_page = None
    for order, line in enumerate(journal_text.splitlines()):
        match = JOURNAL_LINE.match(line)
        if not match:
            continue
        time, thread, kind, text = match.groups()
        time = float(time)
        thread = int(thread) if thread is not None else None
        text = text or ""
        if pending_page is not None and kind == "frame":
            pending_page.where = text
            pending_page = None
        if kind == "mark" and len(story.marks) < len(marks) and text == marks[len(story.marks)]:
            story.marks.append((order, time))
            if scenario.end[0] == "script end" and len(story.marks) == len(marks) and story.end[0] == "no end":
                story.end = ("script end",)
            continue
        if story.end[0] != "no end":
            continue
        if kind == "kmsg":
            record = shown(unquote(text))
            if record.startswith(PROGRAM_TAGS):
                story.segments[len(story.marks)].append(Event("record", record, time, order, thread))
        elif kind == "holds":
            path, _, held = text.partition(" ")
            story.wrote(Event("write", unquote(held), time, order, thread, path=path))
        elif kind == "fb-page":
            number = SIM_PAGE.search(text)
            if number and int(number.group(1)) != page:
                page = int(number.group(1))
                pending_page = Event("page", str(page), time, order, thread)
                story.pages.append(pending_page)
        elif kind == "restart":
            story.end = ("restart", unquote(text))
        elif kind == "poweroff":
            story.end = ("power off",)
    return story


def clock_offset(records, times):
    """What to add to the helper's monotonic clock to get the kernel log's time: the least
    difference of a report's time stamp and the clock when it was written."""
    offsets = [time - int(m.group(2)) / 1e6 for m, time in zip(map(WRITTEN_AT.match, records), times) if m]
    return min(offsets) if offsets else 0.0


def guest_story(scenario, records, console, reason, times=None):
    """The guest's story from its kernel-log records (and their times, in seconds)."""
    story = Story([s.label for s in scenario.steps])
    marks = [f"SYSTEST: {s.label}" for s in scenario.steps]
    times = times or [0.0] * len(records)
    offset = clock_offset(records, times)

    def seen(microseconds):
        return int(microseconds) / 1e6 + offset

    for order, (record, time) in enumerate(zip(records, times)):
        written = WRITTEN_AT.match(record)
        if written:
            record = written.group(1)
        stall = GUEST_STALL.match(record)
        if stall:
            story.stalls.append((seen(stall.group(1)), seen(stall.group(2))))
            continue
        if len(story.marks) < len(marks) and record == marks[len(story.marks)]:
            story.marks.append((order, time))
            if scenario.end[0] == "script end" and len(story.marks) == len(marks):
                break  # what comes after the script's last step is not its story
            continue
        if record.startswith(PROGRAM_TAGS):
            story.segments[len(story.marks)].append(Event("record", record, time, order))
            continue
        write = GUEST_WRITE.match(record)
        if write:
            story.wrote(Event("write", unquote(write.group(2)), seen(write.group(3)), order,
                              path=write.group(1)))
            continue
        page = GUEST_PAGE.match(record)
        if page:
            number, yoffset, _, yres, _, at, within = (int(g) for g in page.groups())
            story.pages.append(Event("page", str(yoffset // yres if yres else -1), seen(at), order,
                                     spread=within / 1e6, where=f"slot {number - 1}"))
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


def _unmeasured(scenario, text):
    for difference in scenario.differences:
        for pattern in difference.measured:
            text = re.sub(pattern, r"\g<1>N\g<2>", text)
    return text


def _repeated(scenario, text):
    """Whether the record is one of a run that the scenario's differences count as one:
    such records come on the kernel's own clock."""
    return any(_unmeasured(scenario, text) in d.repeats for d in scenario.differences)


def _normal(scenario, texts):
    """The records with what the scenario's differences leave out removed; each comes with
    the index of the record it stands for."""
    out = []
    for index, text in enumerate(texts):
        text = _unmeasured(scenario, text)
        if any(text in d.repeats for d in scenario.differences):
            if out and out[-1][0] == REPEATED:
                continue
            text = REPEATED
        out.append((text, index))
    return out


class Interleaving:
    """How `merged` is an interleaving of the sequences `chains`.

    `matched` is len(merged) when it is one that uses them all up, else the length of the
    longest prefix that could be matched. `taken[i]`, for a matched record, is the
    (chain, index in the chain) it stands for in every way of matching, or None when two
    ways of matching give it to different places (two threads logged the same text);
    `choices[i]` are those places."""

    def __init__(self, merged, chains):
        self.merged = merged
        self.chains = chains
        self.choices = []
        final = tuple(len(c) for c in chains)
        # Every state (records used of each chain) from which the rest of `merged` can
        # be matched, found backwards from the end; and the longest prefix matched.
        reachable = {tuple(0 for _ in chains)}
        frontier = list(reachable)
        self.matched = 0
        while frontier:
            at = frontier.pop()
            position = sum(at)
            self.matched = max(self.matched, position)
            for following in self._next(at):
                if following not in reachable:
                    reachable.add(following)
                    frontier.append(following)
        self.same = final in reachable and sum(final) == len(merged)
        self.taken = [None] * len(merged)
        if not self.same:
            return
        completes = {final}
        for at in sorted(reachable, key=sum, reverse=True):
            if any(following in completes for following in self._next(at)):
                completes.add(at)
        choices = [set() for _ in merged]
        for at in completes:
            for following in self._next(at):
                if following in completes:
                    k = next(k for k in range(len(at)) if following[k] != at[k])
                    choices[sum(at)].add((k, at[k]))
        self.choices = choices
        self.taken = [next(iter(c)) if len(c) == 1 else None for c in choices]

    def _next(self, at):
        position = sum(at)
        if position >= len(self.merged):
            return
        for k, chain in enumerate(self.chains):
            if at[k] < len(chain) and chain[at[k]] == self.merged[position]:
                yield at[:k] + (at[k] + 1,) + at[k + 1:]


def interleaving(merged, chains):
    """(how far `merged` matched, whether it is an interleaving of `chains`)."""
    found = Interleaving(merged, chains)
    return (len(merged) if found.same else found.matched), found.same


def side_by_side(left, right, mark_at, titles=("real kernel", "simulated handset (thread)")):
    width = min(100, max([len(line) for line in left] + [24]))
    rows = [f"    {titles[0]:<{width}} | {titles[1]}"]
    for i in range(max(len(left), len(right))):
        a = left[i] if i < len(left) else ""
        b = right[i] if i < len(right) else ""
        flag = ">>" if i == mark_at else "  "
        rows.append(f"  {flag}{a:<{width}} | {b}")
    return "\n".join(rows)


def compare_records(scenario, guest, sim):
    """The records' differences; the pairs (guest event, simulated event) that are the
    same record for certain; and the simulated records that a guest record may or may not
    stand for (two threads logged the same text)."""
    failures, pairs, uncertain = [], [], []
    for index, label in enumerate(guest.labels):
        mine = guest.segments[index]
        merged = _normal(scenario, [e.text for e in mine])
        threads = sorted({e.thread for e in sim.segments[index]})
        per_thread = [[e for e in sim.segments[index] if e.thread == t] for t in threads]
        chains = [_normal(scenario, [e.text for e in events]) for events in per_thread]
        found = Interleaving([text for text, _ in merged], [[text for text, _ in c] for c in chains])
        if found.same:
            for (text, at), taken, choices in zip(merged, found.taken, found.choices):
                if taken is None:
                    uncertain += [per_thread[k][chains[k][i][1]] for k, i in choices]
                elif text != REPEATED:
                    k, i = taken
                    pairs.append((mine[at], per_thread[k][chains[k][i][1]]))
            continue
        right = _tagged(scenario, sim.segments[index])
        where = "at the start" if index == 0 else f"after the step \"{label}\""
        failures.append(
            f"the programs' kernel-log records {where} differ from the simulated handset's "
            f"(first unmatched record of the real kernel marked >>; each thread's records must "
            f"come in the simulated order):\n"
            + side_by_side([text for text, _ in merged], right, found.matched))
    return failures, pairs, uncertain


def _tagged(scenario, events):
    out = []
    for event in events:
        normal = _normal(scenario, [event.text])[0][0]
        if normal == REPEATED and out and out[-1].endswith(REPEATED):
            continue
        out.append(f"[{event.thread}] {normal}")
    return out


def compare_writes(guest, sim):
    """Per device file, the texts it held after each write; and the writes paired."""
    failures, pairs = [], []
    for path in sorted(set(guest.writes) | set(sim.writes)):
        mine = guest.writes.get(path, [])
        theirs = sim.writes.get(path, [])
        pairs += list(zip(mine, theirs))
        if [e.text for e in mine] == [e.text for e in theirs]:
            continue
        differ = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a.text != b.text),
                      min(len(mine), len(theirs)))
        failures.append(
            f"{path} held, after each write, other texts on the real kernel ({len(mine)} writes) "
            f"than on the simulated handset ({len(theirs)} writes); first difference marked >>:\n"
            + side_by_side([repr(e.text) for e in mine], [f"[{e.thread}] {e.text!r}" for e in theirs],
                           differ))
    return failures, pairs


def compare_pages(guest, sim):
    """The pages shown, flip by flip: the page's number and, where both handsets' pictures
    are given, its pixels. Returns the failures and the flips paired."""
    failures = []
    mine, theirs = guest.pages, sim.pages
    if len(mine) != len(theirs):
        failures.append(f"the real kernel flipped pages {len(mine)} times, the simulated handset "
                        f"{len(theirs)} times")
    for number, (a, b) in enumerate(zip(mine, theirs), 1):
        if a.text != b.text:
            failures.append(f"flip {number} showed page {a.text} on the real kernel, page {b.text} "
                            f"on the simulated handset")
            break
        if a.image is not None and b.image is not None and a.image != b.image:
            failures.append(f"flip {number} (page {a.text}) showed other pixels on the real kernel "
                            f"({a.where}) than on the simulated handset ({b.where})")
            break
    return failures, list(zip(mine, theirs))


@dataclass
class Interval:
    """One thread's time between two events on both handsets. The guest's is known to
    `spread` either way (its page sampling), and `stalled` of it near the ends the guest's
    processor did not run while its clock ran on: time that can only have lengthened it."""
    thread: int
    start: str
    end: str
    real: float
    simulated: float
    spread: float = 0.0
    stalled: float = 0.0

    def agrees(self):
        """The guest's interval can be within the tolerance of the simulated one: not
        shorter however its ends' times are off, not longer once its stalls are taken out."""
        return (self.real + self.spread >= (1 - TOLERANCE) * self.simulated and
                self.real - self.spread - self.stalled <= (1 + TOLERANCE) * self.simulated)

    def __str__(self):
        known = f" ± {self.spread * 1000:.0f} ms" if self.spread else ""
        stalled = f", {self.stalled * 1000:.0f} ms of it stalled" if self.stalled else ""
        return (f"thread {self.thread}, from {self.start} to {self.end}: real kernel {self.real:.3f} s"
                f"{known}{stalled}, simulated handset {self.simulated:.3f} s")


def _overlap(windows, start, end):
    return sum(max(0.0, min(to, end) - max(since, start)) for since, to in windows)


def _merged(windows):
    """The windows as disjoint ones: the watcher and the page sampler see the same stall."""
    out = []
    for since, to in sorted(windows):
        if out and since <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], to))
        else:
            out.append((since, to))
    return out


def _named(event):
    if event.kind == "record":
        return f"record {event.text!r}"
    if event.kind == "write":
        return f"the write of {event.text!r} to {event.path}"
    return f"the flip to page {event.text}"


def timed(scenario, pairs, sim, stalls=(), uncertain=()):
    """The intervals between one thread's consecutive events (records, writes, page flips)
    that the two handsets must agree on, from the events paired across them; and those
    left out, each with why. `stalls` are the guest's; `uncertain` the simulated records
    whose thread on the guest is not known."""
    unclocked = [e for segment in sim.segments for e in segment if _repeated(scenario, e.text)]
    by_thread = {}
    for mine, theirs in pairs:
        by_thread.setdefault(theirs.thread, []).append((mine, theirs))
    marks = [order for order, _ in sim.marks]
    compared, left_out = [], []
    for thread, events in sorted(by_thread.items(), key=lambda item: str(item[0])):
        events.sort(key=lambda pair: pair[1].order)
        for (mine_a, sim_a), (mine_b, sim_b) in zip(events, events[1:]):
            simulated = sim_b.time - sim_a.time
            # A stall delays the end if it came where the wake-up may have been due: at
            # the simulated length after the start, or later if the guest is slower. A
            # stall that began just before that and lasted delays it by all its length.
            due = min(mine_b.time, mine_a.time + simulated)
            late = due - STALL_MARGIN - TOLERANCE * simulated
            interval = Interval(thread, _named(sim_a), _named(sim_b), mine_b.time - mine_a.time,
                                simulated, mine_a.spread + mine_b.spread,
                                _overlap(stalls, mine_a.time - STALL_MARGIN, mine_a.time + STALL_MARGIN)
                                + _overlap(stalls, max(late, mine_a.time + STALL_MARGIN), mine_b.time))
            if max(interval.real, interval.simulated) < TIMED_FROM:
                continue
            why = None
            if any(e.thread == thread and sim_a.order < e.order < sim_b.order for e in uncertain):
                why = ("it spans a record that another thread could have written on the guest: "
                       "which one did is not known, nor what the thread did before it")
            elif any(e.thread == thread and sim_a.order < e.order < sim_b.order for e in unclocked):
                why = ("it spans records that the scenario's differences say come on the kernel's "
                       "own clock")
            elif any(sim_a.order < order < sim_b.order for order in marks):
                why = ("it spans a step: the guest's script reaches a step by watching the "
                       "kernel log and acts through shell commands and QEMU, later than the "
                       "simulated handset")
            elif sim_b.kind == "page":
                why = ("it ends in a page flip: the frame is drawn between the wake-up and the "
                       "flip, which takes the emulated processor its time and the simulated "
                       "handset none")
            elif interval.simulated == 0:
                why = ("the simulated thread did not wait in it: on the guest it is the "
                       "emulated processor's and the disk's work")
            if why:
                left_out.append((interval, why))
            else:
                compared.append(interval)
    return compared, left_out


def compare_timing(scenario, pairs, sim, stalls=(), uncertain=()):
    compared, left_out = timed(scenario, pairs, sim, _merged(stalls), uncertain)
    failures = []
    for interval in compared:
        if not interval.agrees():
            failures.append(f"an interval differs by more than {TOLERANCE:.0%}: {interval}")
    if len(compared) < scenario.timed:
        failures.append(f"only {len(compared)} intervals were timed, the scenario has at least "
                        f"{scenario.timed}: " + "; ".join(str(i) for i in compared))
    return failures, compared, left_out


def compare(scenario, guest, sim, timing=None):
    """The differences between the two stories, as failure messages. `timing`, a list,
    gets the intervals compared and those left out (with why)."""
    failures = []
    if guest.end != sim.end:
        failures.append(f"the run ended differently: real kernel {guest.end}, simulated handset {sim.end}")
    found, record_pairs, uncertain = compare_records(scenario, guest, sim)
    failures += found
    found, write_pairs = compare_writes(guest, sim)
    failures += found
    found, page_pairs = compare_pages(guest, sim)
    failures += found
    found, compared, left_out = compare_timing(scenario, record_pairs + write_pairs + page_pairs, sim,
                                               guest.stalls, uncertain)
    if timing is not None:
        timing += [(interval, None) for interval in compared] + left_out
    return failures + found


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
