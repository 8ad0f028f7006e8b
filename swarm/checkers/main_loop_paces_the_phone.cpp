// The main loop paces the phone as the command line chose. With the animation it lights
// the backlight at 120 on its first pass (1 s, or 5 s when full or in error) and dims it to
// 50 once, at the first pass that ends 20 s or more into the loop, and never asks to
// suspend. Without it, ten passes of 8 s, then, 80 s into the loop, one suspend request:
// "/sys/power/state" read, "mem" written over "on", "on" and a second later "mem" written
// over "mem", nothing over any other text; and no backlight. With no "offmode_charging" on
// the command line the program says "do nop" and does nothing more.
#include <algorithm>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict main_loop_paces_the_phone(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return does_not_apply("chargescreen only");
    const Journal& j = run.journal;
    const size_t read = find_entry(j, "open", "/proc/cmdline ");
    const std::optional<std::string> first = command_line(run, 1, 2048);
    if (first && first->find("offmode_charging") == std::string::npos) {
        const size_t line = find_entry(j, "kmsg", "", read);
        if (log_works(run) && (line == NONE || entry_bytes(j[line]) != "<3>OC: do nop")) return broken("no \"offmode_charging\", but the program did not say \"do nop\"");
        const size_t next = find_entry(j, "open", "", read + 1);
        if (next != NONE) return broken("no \"offmode_charging\", but the program went on: " + j[next].text);
        return holds("no \"offmode_charging\": the program idles");
    }
    // The main thread (the one that read the command line) enters the loop right after its
    // first battery update: in between it starts two threads and sleeps not at all.
    size_t start = NONE;
    for (size_t i = read == NONE ? j.size() : read; i < j.size() && start == NONE; ++i)
        if (j[i].thread == j[read].thread && j[i].kind == "open" && starts_with(j[i].text, "/sys/power/wake_unlock ")) start = i;
    if (start == NONE) return does_not_apply("no first battery update: the main loop never began");
    const int64_t t0 = j[start].ms, end_ms = run_end_ms(j);
    const std::string backlight = "/sys/class/backlight/tegra-pwm-bl/brightness", state = "/sys/power/state";
    // The main thread's calls on the two files.
    std::vector<const Entry*> calls;
    for (size_t i = start; i < j.size(); ++i)
        if (j[i].thread == j[start].thread && j[i].ms < end_ms &&
            ((j[i].kind == "open" || j[i].kind == "write") && (starts_with(j[i].text, backlight + " ") || starts_with(j[i].text, state + " "))))
            calls.push_back(&j[i]);
    const bool animation = animation_asked(run);
    // Each call the passes make: its earliest and latest time, and its entry.
    struct Call {
        int64_t from, to;
        std::string text;
    };
    std::vector<Call> expected;
    if (animation) {
        expected = {{t0 + 1000, t0 + 5000, "open " + backlight + " rw"}, {t0 + 1000, t0 + 5000, "write " + backlight + " \"120\\n\""},
                    {t0 + 20000, t0 + 24000, "open " + backlight + " rw"}, {t0 + 20000, t0 + 24000, "write " + backlight + " \"50\\n\""}};
    } else if (t0 + 80000 < end_ms) {
        const size_t asked = find_entry(j, "open", state + " r", start);
        const std::string text = asked == NONE ? "" : attr_value(run.world.file(state, asked).bytes, 20);
        const bool unreadable = asked == NONE || !regular_file(run.world, state, asked) || fault_after(run, asked, "open", state) || fault_after(run, asked, "read", state);
        const int64_t at = t0 + 80000;
        expected = {{at, at, "open " + state + " r"}};
        if (!unreadable && text == "on") expected.insert(expected.end(), {{at, at, "open " + state + " w"}, {at, at, "write " + state + " \"mem\""}});
        if (!unreadable && text == "mem")
            expected.insert(expected.end(), {{at, at, "open " + state + " w"}, {at, at, "write " + state + " \"on\""},
                                             {at + 1000, at + 1000, "open " + state + " w"}, {at + 1000, at + 1000, "write " + state + " \"mem\""}});
        const size_t said = find_entry(j, "kmsg", quote("<3>OC: suspend_device"));
        if (log_works(run) && (said == NONE || j[said].ms != at)) return broken("no \"suspend_device\" 80 s into the loop, at " + at_time(at));
    }
    // Where faults hit the files or the backlight has none, what is written is unknown: the
    // opens are compared.
    const bool faulted = fault_hit(run, {"open", "write", "short-write", "read"}, {backlight, state}, start) ||
                         (animation && !regular_file(run.world, backlight, start));
    if (faulted) {
        expected.erase(std::remove_if(expected.begin(), expected.end(), [](const Call& c) { return starts_with(c.text, "write"); }), expected.end());
        calls.erase(std::remove_if(calls.begin(), calls.end(), [](const Entry* e) { return e->kind == "write"; }), calls.end());
    }
    for (size_t k = 0; k < expected.size() && expected[k].from < end_ms; ++k) {
        const Call& c = expected[k];
        if (k >= calls.size() && c.to >= end_ms) break;
        if (k >= calls.size()) return broken("the main loop did not " + c.text + " by " + at_time(c.to));
        const std::string found = calls[k]->kind + " " + calls[k]->text;
        if (found != c.text || calls[k]->ms < c.from || calls[k]->ms > c.to)
            return broken("the main loop should " + c.text + " between " + at_time(c.from) + " and " + at_time(c.to) + ", but did " + found + " at " + at_time(calls[k]->ms));
    }
    if (calls.size() > expected.size())
        return broken("the main loop did " + calls[expected.size()]->kind + " " + calls[expected.size()]->text + " at " + at_time(calls[expected.size()]->ms) + ", which no pass asks for");
    return holds(animation ? "lit and dimmed" : "suspended as the state file asked");
}

}  // namespace swarm
