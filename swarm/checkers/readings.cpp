#include "swarm/checkers/readings.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "swarm/kmsg_grammar.h"

namespace swarm {
namespace {

constexpr const char* BATTERY = "/sys/class/power_supply/battery/";
constexpr const char* MODE_RGB = "/sys/class/leds/indicator/ModeRGB";
constexpr size_t NONE = SIZE_MAX;

std::string battery(const char* name) { return std::string(BATTERY) + name; }

Verdict holds(const std::string& why = "held") { return Verdict{true, why}; }
Verdict not_applicable(const std::string& why) { return Verdict{true, "does not apply: " + why}; }
Verdict broken(const std::string& why) { return Verdict{false, why}; }

std::string at_time(int64_t ms) { return seconds_text(ms) + " s"; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The first entry of a kind (and with a text prefix) at or after `from`.
size_t find_entry(const Journal& j, const std::string& kind, const std::string& text_prefix = "", size_t from = 0)
{
    for (size_t i = from; i < j.size(); ++i)
        if (j[i].kind == kind && starts_with(j[i].text, text_prefix)) return i;
    return NONE;
}

size_t end_entry(const Journal& j)
{
    for (size_t i = j.size(); i-- > 0;)
        if (j[i].kind == "end") return i;
    return NONE;
}

int64_t run_end_ms(const Journal& j) { return j.empty() ? 0 : j.back().ms; }

bool regular_file(const World& w, const std::string& path, size_t at)
{
    FileState s = w.file(path, at);
    return s.exists && !s.directory && s.node == 0;
}

// What chargescreen's first read of the command line found: nullopt when it was unreadable.
std::optional<std::string> command_line(const RunRecord& run, int which)
{
    size_t at = NONE;
    for (int i = 0; i < which; ++i) at = find_entry(run.journal, "open", "/proc/cmdline ", at == NONE ? 0 : at + 1);
    if (at == NONE) return std::nullopt;
    return run.world.read_opened("/proc/cmdline", at, run.program == Program::Chargescreen ? 2048 : 4096);
}

// --- The run ended properly ----------------------------------------------------------------

Verdict scenario_is_accepted(const RunRecord& run)
{
    if (!run.scenario_error.empty()) return broken("the swarm cannot read the scenario: " + run.scenario_error);
    if (!run.world.unknown_commands.empty())
        return broken("the swarm's model of the phone does not know the command " + run.world.unknown_commands[0]);
    if (run.output.status == 2 && run.journal.empty())
        return broken("the simulator refused the scenario: " + run.output.err.substr(0, run.output.err.find('\n')));
    for (const Entry& e : run.journal)
        if (e.kind == "scenario-error") return broken("a scenario line failed at " + at_time(e.ms) + ": " + e.text);
    return holds();
}

Verdict ran_to_a_proper_end(const RunRecord& run)
{
    const RunOutput& out = run.output;
    if (out.timed_out) return broken("the run did not finish within its real-time limit: the simulator hung");
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer"}) {
        size_t found = out.err.find(marker);
        if (found != std::string::npos) {
            size_t start = out.err.rfind('\n', found);
            start = start == std::string::npos ? 0 : start + 1;
            return broken("sanitizer report: " + out.err.substr(start, out.err.find('\n', found) - start));
        }
    }
    if (out.signalled) return broken("the run was killed by signal " + std::to_string(out.signal) + " (" + strsignal(out.signal) + ")");
    size_t end = end_entry(run.journal);
    if (end == NONE) return broken("the run ended without its end line (exit status " + std::to_string(out.status) + ")");
    const Entry& e = run.journal[end];
    const std::string& why = e.text;
    if (why == "busy-loop") return broken("a thread ran without ever blocking at " + at_time(e.ms) + " (end busy-loop): a busy loop");
    if (why == "idle") return broken("at " + at_time(e.ms) + " no thread could ever run again while the run was not over (end idle): a deadlock");
    if (starts_with(why, "deadlock")) return broken("deadlock at " + at_time(e.ms) + ": " + why);
    const bool chargescreen = run.program == Program::Chargescreen;
    // The programs exit only when a restart returned: the scenario made the reboot call fail.
    const bool reboot_failed = run.world.reboot_returns || fault_hit(run, {"reboot"}, {});
    int expected_status = 0;
    if (why == "time-limit" || why == "scenario") {
    } else if (why == "poweroff" && chargescreen) {
    } else if (why == (chargescreen ? "restart oem-33" : "restart oem-88")) {
    } else if (why == "exit 0" && chargescreen && reboot_failed) {
    } else if (why == "exit 1" && !chargescreen && reboot_failed) {
        expected_status = 1;
    } else {
        return broken("the run ended in a way the program never should: end " + why + " at " + at_time(e.ms));
    }
    if (out.status != expected_status)
        return broken("the simulator's exit status is " + std::to_string(out.status) + " after end " + why);
    return holds();
}

// --- Kernel log ---------------------------------------------------------------------------

Verdict kernel_log_lines_are_the_programs_own(const RunRecord& run)
{
    const std::string tag = run.program == Program::Chargescreen ? "<3>OC: " : "<6>DK: ";
    const Journal& j = run.journal;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "kmsg") continue;
        const std::string line = entry_bytes(j[i]);
        // A line the writer cut at its 511 bytes (the kernel log takes every write whole).
        const bool cut = line.size() >= 511;
        const std::string* format = format_of(line, cut);
        if (format == nullptr || !starts_with(*format, tag))
            return broken("the kernel-log line " + quote(line) + " at " + at_time(j[i].ms) + " is none of " +
                          program_name(run.program) + "'s messages");
    }
    return holds();
}

// --- Charger removal ------------------------------------------------------------------------

struct Update {
    size_t start;
    size_t end;  // the wake_unlock's open, or the journal's end
};

std::vector<Update> battery_updates(const Journal& j)
{
    std::vector<Update> updates;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "open" || !starts_with(j[i].text, "/sys/power/wake_lock ")) continue;
        size_t end = find_entry(j, "open", "/sys/power/wake_unlock ", i + 1);
        updates.push_back({i, end == NONE ? j.size() : end});
    }
    return updates;
}

// The entry from which charging_source reads 0 for the rest of the run; NONE when it never
// settles there.
size_t removal_position(const World& w, size_t journal_size)
{
    const std::string path = battery("charging_source");
    std::vector<size_t> candidates = {0};
    for (size_t p : w.changes_of(path)) candidates.push_back(p);
    size_t from = NONE;
    for (size_t p : candidates) {
        if (p >= journal_size) continue;
        std::optional<std::string> value = w.read_attr(path, p, 1024);
        const bool zero = value && attr_number(*value) == 0;
        if (zero && from == NONE) from = p;
        if (!zero) from = NONE;
    }
    return from;
}

Verdict charger_removal_powers_off(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    const Journal& j = run.journal;
    const World& w = run.world;
    const std::vector<Update> updates = battery_updates(j);
    const std::string source = battery("charging_source");

    // Every update that reads charging_source 0 powers the phone off before it ends.
    const size_t first_power_off = find_entry(j, "poweroff");
    bool powered_off = false;
    for (const Update& u : updates) {
        // The state is "off" from a power-off that failed (whatever that update read): an
        // update that finds it so again does not try once more.
        if (first_power_off < u.start) powered_off = true;
        // The field read of charging_source follows a good read of capacity; a read of it
        // after a failed one is the threshold's.
        const size_t capacity = find_entry(j, "open", battery("capacity") + " ", u.start);
        if (capacity == NONE || capacity >= u.end || !w.read_opened(battery("capacity"), capacity, 1024)) continue;
        const size_t field = find_entry(j, "open", BATTERY, capacity + 1);
        if (field == NONE || field >= u.end || entry_path(j[field]) != source) continue;
        std::optional<std::string> value = w.read_opened(source, field, 1024);
        if (!value || attr_number(*value) != 0) continue;
        const size_t off = find_entry(j, "poweroff", "", u.start);
        if (off != NONE && off < u.end) {
            powered_off = true;
            continue;
        }
        if (powered_off) continue;  // the state is already "off": the failed power-off is not retried
        if (fault_hit(run, {"reboot"}, {}, u.start, u.end) || fault_hit(run, {"read", "open"}, {source}, u.start, u.end))
            continue;
        return broken("the battery update at " + at_time(j[u.start].ms) +
                      " read charging_source 0 but did not power the phone off");
    }

    // A removal announced by a battery uevent is seen: some update runs after it.
    const size_t removed = removal_position(w, j.size());
    if (removed == NONE) return holds("no charger removal in this scenario");
    const size_t first_update = updates.empty() ? j.size() : updates[0].start;
    size_t announced = removed <= first_update ? removed : NONE;
    for (size_t i = removed; announced == NONE && i < j.size(); ++i)
        if (j[i].kind == "uevent" && names_battery(entry_bytes(j[i]))) announced = i;
    if (announced == NONE) return holds("the charger's removal was never announced");
    const int64_t announced_ms = announced < j.size() ? j[announced].ms : run_end_ms(j);
    // The update that the announcement sets off: the first one at start-up, else one that
    // begins at once (a second of grace for a failing poll).
    const bool at_start_up = announced <= first_update;
    const int64_t grace_ms = fault_hit(run, {"poll", "recv"}, {}, announced) ? INT64_MAX / 2 : 2000;
    size_t next_update = NONE;
    for (const Update& u : updates)
        if (u.start >= announced) {
            next_update = u.start;
            break;
        }
    const size_t off = find_entry(j, "poweroff", "", removed);
    if (off != NONE && (at_start_up || j[off].ms <= announced_ms + grace_ms)) return holds();
    if (run_end_ms(j) < announced_ms + 3000 && find_entry(j, "end", "time-limit") != NONE)
        return not_applicable("the run ended too soon after the removal");
    if (next_update != NONE && (at_start_up || j[next_update].ms <= announced_ms + grace_ms))
        return holds("the updates after the removal could not read the battery");
    // What keeps the program from seeing any uevent, by the scenario's own say.
    std::optional<std::string> cmdline = command_line(run, 1);
    if (cmdline && cmdline->find("offmode_charging") == std::string::npos)
        return not_applicable("no \"offmode_charging\" on the command line: the program idles");
    if (updates.empty()) {
        std::optional<std::string> state = w.read_attr(battery("batt_state"), j.size() - 1, 2048);
        if (state && *state != "1") return not_applicable("the battery driver never became ready");
    }
    if (fault_hit(run, {"socket", "setsockopt", "bind", "recv", "poll", "thread_create"}, {}))
        return not_applicable("faults hit the uevent socket or the threads");
    const bool end_early = find_entry(j, "end", "restart") != NONE;
    if (end_early) return holds("the phone restarted first");
    if (next_update != NONE)
        return broken("the charger's removal was announced by a battery uevent at " + at_time(announced_ms) +
                      ", but the next battery update came only at " + at_time(j[next_update].ms));
    return broken("the charger's removal was announced by a battery uevent at " + at_time(announced_ms) +
                  ", but no battery update ran after it: the phone was never powered off");
}

// --- LEDs -----------------------------------------------------------------------------------

struct LedSetting {
    const char* word;
    const char* log;
    int amber;
    int green;
};
constexpr LedSetting LED_SETTINGS[] = {
    {"2ff0000", "<3>OC: set_led_status CHARGING_ERRORd\n", 1, -1},
    {"100ff00", "<3>OC: set_led_status CHARGING_FULL\n", -1, 0},
    {"1ff0000", "<3>OC: set_led_status CHARGING_CHARGING\n", 0, -1},
    {"4ff0000", "<3>OC: set_led_status CHARGING_DIE\n", 4, -1},
    {"0", "<3>OC: set_led_status CHARGING_OFF\n", -1, -1},
};

bool led_entry(const Entry& e, std::string& canonical)
{
    if ((e.kind == "write" || e.kind == "write-failed") && starts_with(e.text, "/sys/class/leds/")) {
        std::vector<std::string> words;
        split_words(e.text, words);
        canonical = e.kind + " " + words[0] + " " + quote(words.size() > 1 ? words[1] : "");
        return true;
    }
    if (e.kind != "kmsg") return false;
    const std::string line = entry_bytes(e);
    if (line.find("/sys/class/leds/") == std::string::npos && !starts_with(line, "<3>OC: set_led_status ")) return false;
    canonical = "kmsg " + quote(line);
    return true;
}

// What setting the LEDs to `status` writes, on the phone the scenario made at entry `at`.
std::vector<std::string> expected_led_writes(const World& w, int status, size_t at, bool keywatch)
{
    std::vector<std::string> out;
    auto write = [&](const std::string& path, const std::string& text) {
        if (regular_file(w, path, at) && w.failure(path, "open", at) == 0)
            out.push_back((w.failure(path, "write", at) ? "write-failed " : "write ") + path + " " + quote(text));
        else if (!keywatch)
            out.push_back("kmsg " + quote("<3>OC: Could not open '" + path + "'"));
    };
    if (!keywatch && regular_file(w, MODE_RGB, at) && w.failure(MODE_RGB, "open", at) == 0) {
        out.push_back("kmsg " + quote(std::string("<3>OC: set_led_status ") + MODE_RGB + " exist\n"));
        if (status < 0 || status > 4) return out;
        const LedSetting& s = LED_SETTINGS[status];
        out.push_back("kmsg " + quote(s.log));
        const int error = w.failure(MODE_RGB, "write", at);
        out.push_back((error ? "write-failed " : "write ") + std::string(MODE_RGB) + " " + quote(s.word));
        char log[160];
        if (error)
            snprintf(log, sizeof log, "<3>OC: [LedErr] write attr failed name=%s errno: %d\n", MODE_RGB, error);
        else
            snprintf(log, sizeof log, "<3>OC: [LedInfo] write attr ok name=%s string=%s,len=%d\n", MODE_RGB, s.word,
                     static_cast<int>(strlen(s.word)));
        out.push_back("kmsg " + quote(log));
        return out;
    }
    const bool known = status >= 0 && status <= 4;
    const int blinks[2] = {known ? LED_SETTINGS[status].amber : -1, known ? LED_SETTINGS[status].green : -1};
    const char* dirs[2] = {"/sys/class/leds/amber/", "/sys/class/leds/green/"};
    for (int led = 0; led < 2; ++led) {
        const int blink = blinks[led];
        write(std::string(dirs[led]) + "brightness", blink >= 0 ? "1" : "0");
        write(std::string(dirs[led]) + "blink", std::to_string(blink >= 0 && blink <= 4 ? blink : -1));
        write(std::string(dirs[led]) + "off_timer", "0 0");
    }
    return out;
}

std::string first_difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    for (size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        std::string e = i < expected.size() ? expected[i] : "nothing";
        std::string a = i < actual.size() ? actual[i] : "nothing";
        if (e != a) return "expected " + e + ", found " + a;
    }
    return "";
}

Verdict led_writes_follow_state(const RunRecord& run)
{
    const Journal& j = run.journal;
    const World& w = run.world;
    std::vector<std::pair<size_t, std::string>> events;
    for (size_t i = 0; i < j.size(); ++i) {
        std::string canonical;
        if (led_entry(j[i], canonical)) events.emplace_back(i, canonical);
    }
    if (run.program == Program::Keywatch) {
        // Both LEDs off, right before the restart, and nothing else ever.
        if (events.empty()) return holds();
        const size_t restart = find_entry(j, "restart");
        std::vector<std::string> actual;
        for (const auto& [i, text] : events) {
            if (restart == NONE || i > restart) return broken("an LED write at " + at_time(j[i].ms) + " that is not part of the restart: " + text);
            actual.push_back(text);
        }
        if (fault_hit(run, {}, {"/sys/class/leds/"})) return not_applicable("faults hit the LEDs");
        std::string diff = first_difference(expected_led_writes(w, 4, events.front().first, true), actual);
        if (!diff.empty()) return broken("switching the LEDs off before the restart: " + diff);
        return holds("both LEDs off before the restart");
    }
    if (kernel_log_silenced(run)) return not_applicable("the kernel log is silenced, so the transitions are not known");
    // The transitions, in order, and the LED state each one sets.
    std::vector<std::pair<size_t, int>> triggers;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "kmsg") continue;
        const std::string line = entry_bytes(j[i]);
        int from = 0, to = 0;
        if (sscanf(line.c_str(), "<3>OC: ui_ctrl_status: %d -> %d", &from, &to) == 2) triggers.emplace_back(i, to);
        else if (line == "<3>OC: change led status to charging from die") triggers.emplace_back(i, 2);
    }
    size_t next_event = 0;
    auto events_until = [&](size_t end) {
        std::vector<std::string> found;
        while (next_event < events.size() && events[next_event].first < end) found.push_back(events[next_event++].second);
        return found;
    };
    std::vector<std::string> early = events_until(triggers.empty() ? j.size() : triggers.front().first);
    if (!early.empty()) return broken("LED writes before any state was logged: " + early.front());
    int shown = -1;  // the state the LEDs show; -2 when a fault left it unknown
    int checked = 0;
    for (size_t t = 0; t < triggers.size(); ++t) {
        const auto [index, state] = triggers[t];
        const size_t end = t + 1 < triggers.size() ? triggers[t + 1].first : j.size();
        std::vector<std::string> actual = events_until(end);
        if (fault_hit(run, {}, {"/sys/class/leds/"}, index, end)) {
            shown = -2;
            continue;
        }
        std::string diff = first_difference(expected_led_writes(w, state, index, false), actual);
        if (!diff.empty())
            return broken("the LED writes after \"" + entry_bytes(j[index]).substr(7) + "\" at " + at_time(j[index].ms) +
                          " are not those of state " + std::to_string(state) + ": " + diff);
        shown = state;
        ++checked;
    }
    // The LEDs end showing the last state.
    const StateTrace trace = state_trace(j);
    const int last = trace.at(j.size());
    if (shown == -2 || shown == last || triggers.empty()) return holds(std::to_string(checked) + " LED changes held");
    const bool voltage_loop_ran = trace.loop_runs(triggers.back().first, j.size());
    // Its change to full shows on no LED, also after it went from charging to die unseen.
    if (voltage_loop_ran && (shown == 2 || shown == 3) && last == 1)
        return holds("the LED-update thread's change to full shows on no LED");
    if (voltage_loop_ran && (shown == 2 || shown == 3) && (last == 2 || last == 3))
        return holds("the LED-update thread changes die and charging without LED writes");
    return broken("the LEDs show state " + std::to_string(shown) + " at the end, but the state is " + std::to_string(last));
}

// --- Descriptors and heap ---------------------------------------------------------------------

struct KeyModel;
KeyModel key_model(const RunRecord& run);

// --- keywatch ---------------------------------------------------------------------------------

struct Delivered {
    size_t index;
    int64_t ms;
    std::string path;
    int type, code, value;
    bool power() const { return type == 1 && code == 116; }
};

struct KeyModel {
    std::string not_applicable;  // why nothing can be said
    bool recovery = false;
    bool long_press = false;
    int hold = 1000;
    size_t init_failed = NONE;  // entry at which the watch could not be set up
    std::vector<Delivered> events;
    std::set<std::string> watched_at_end;
    // Hung up while polls failed: the program may never have learnt that they went.
    std::set<std::string> hung_up_unseen;
    size_t most_watched = 0;
    std::vector<std::pair<int64_t, int64_t>> uncertain;  // the program may see input late or not at all
    std::vector<int64_t> wakeups;                         // moments that start the wait's timeout anew
    std::map<std::string, std::vector<int64_t>> gone;     // device paths and when they went away

    bool uncertain_during(int64_t from, int64_t to) const
    {
        for (const auto& [a, b] : uncertain)
            if (a <= to && b >= from) return true;
        return false;
    }
    bool gone_during(const std::string& path, int64_t from, int64_t to) const
    {
        auto found = gone.find(path);
        if (found == gone.end()) return false;
        for (int64_t t : found->second)
            if (t >= from && t <= to) return true;
        return false;
    }
};

bool is_event_device(const FileState& node)
{
    return node.exists && node.node == 'c' && node.major == 13 && node.minor >= 64 && node.extra.find("noid") == std::string::npos;
}

KeyModel key_model(const RunRecord& run)
{
    KeyModel m;
    const Journal& j = run.journal;
    const World& w = run.world;
    const size_t cmdline_open = find_entry(j, "open", "/proc/cmdline ");
    if (cmdline_open == NONE) {
        m.not_applicable = "the program never read the command line";
        return m;
    }
    // An unreadable command line counts as an empty one.
    const std::string cmdline = w.read_opened("/proc/cmdline", cmdline_open, 4096).value_or("");
    static const std::pair<const char*, int> gates[] = {
        {"androidboot.mode=mfgkernel", 0}, {"androidboot.mode=9kramdump", 0}, {"androidboot.mode=9kramdump2sd", 0},
        {"androidboot.mode=power_test", 0}, {"androidboot.mode=offmode_charging", 1}, {"androidboot.mode=recovery", 2}};
    for (const auto& [token, gate] : gates)
        if (cmdline.find(token) != std::string::npos) {
            m.recovery = gate == 2;
            break;
        }
    for (const char* token : {"torvik", "androidboot.mode=mfgkernel", "androidboot.mode=9kramdump"})
        if (cmdline.find(token) != std::string::npos) m.long_press = true;
    const size_t debounce = find_entry(j, "open", "/proc/powerkey_debounce_ms ");
    if (debounce != NONE) {
        std::optional<std::string> value = w.read_opened("/proc/powerkey_debounce_ms", debounce, 32);
        if (value && attr_number(*value) >= 1) {
            m.hold = attr_number(*value);
            m.long_press = true;
        }
    }
    const size_t init = find_entry(j, "inotify_init");
    if (init == NONE) return m;  // never got to watching (recovery, or the battery gate)
    const size_t watch = find_entry(j, "inotify_add_watch", "/dev/input ", init);
    const size_t scan = watch == NONE ? NONE : find_entry(j, "opendir", "/dev/input", watch);
    if (watch == NONE || !w.directory_exists("/dev/input", watch) || w.failure("/dev/input", "open", watch) != 0 || scan == NONE)
        m.init_failed = watch == NONE ? init : watch;
    if (fault_hit(run, {"inotify_init", "inotify_add_watch", "opendir", "readdir"}, {}))
        m.uncertain.emplace_back(j[init].ms, INT64_MAX);

    // Which devices the program watches, entry by entry: opened as event devices, until
    // they are removed or hung up.
    std::map<std::string, size_t> watched;  // path -> entry of its open
    auto still_there = [&](const std::string& path, size_t opened, size_t at) {
        for (size_t p : w.changes_of(path))
            if (p > opened && p <= at && !w.file(path, p).exists) return false;
        return true;
    };
    for (size_t i = init; i < j.size(); ++i) {
        const Entry& e = j[i];
        if (e.kind == "open" && starts_with(e.text, "/dev/input/")) {
            const std::string path = entry_path(e);
            // A device whose open or probe failed is taken for no event device.
            if (is_event_device(w.file(path, i)) && w.failure(path, "open", i) == 0 && w.failure(path, "ioctl", i) == 0 &&
                !w.faulted_after_open(path, i, {"open", "ioctl"}))
                watched[path] = i;
            if (fault_hit(run, {}, {path}, i, i + 4)) m.uncertain.emplace_back(e.ms, e.ms + 2000);
        } else if (e.kind == "input-hangup") {
            if (watched.count(e.text) != 0 && fault_hit(run, {"poll"}, {}, i)) m.hung_up_unseen.insert(e.text);
            watched.erase(e.text);
            m.gone[e.text].push_back(e.ms);
            m.wakeups.push_back(e.ms);
        } else if (e.kind == "input") {
            std::vector<std::string> words;
            split_words(e.text, words);
            if (words.size() != 4) continue;
            auto found = watched.find(words[0]);
            if (found == watched.end()) continue;
            if (!still_there(words[0], found->second, i)) {
                watched.erase(found);
                continue;
            }
            m.events.push_back({i, e.ms, words[0], atoi(words[1].c_str()), atoi(words[2].c_str()), atoi(words[3].c_str())});
            m.wakeups.push_back(e.ms);
        } else if (e.kind == "poll-fail") {
            m.wakeups.push_back(e.ms);
            if (e.text != strerror(EINTR)) m.uncertain.emplace_back(e.ms, e.ms + 1500);
        } else if (e.kind == "fault" && starts_with(e.text, "read /dev/input/") && e.text.size() > 7 &&
                   e.text.compare(e.text.size() - 7, 7, " ENODEV") == 0) {
            // A read that says the device is gone (it was revoked): the program drops it.
            const std::string path = entry_path(Entry{0, "", e.text.substr(5)});
            if (watched.erase(path) != 0) m.gone[path].push_back(e.ms);
        }
        size_t now_watched = 0;
        for (const auto& [path, opened] : watched)
            if (still_there(path, opened, i)) ++now_watched;
        m.most_watched = std::max(m.most_watched, now_watched);
    }
    for (const auto& [path, opened] : watched)
        if (still_there(path, opened, j.size() - 1)) m.watched_at_end.insert(path);
    // Node changes in the directory wake the watch; removals take devices away.
    int64_t last_poll_fault_ms = INT64_MIN;
    for (const FaultHit& hit : run.world.hits)
        if (hit.call == "poll") last_poll_fault_ms = std::max(last_poll_fault_ms, hit.ms);
    const bool polls_fail_to_the_end = !j.empty() && last_poll_fault_ms >= j.back().ms - 1500;
    std::set<std::string> paths;
    for (size_t i = 0; i < j.size(); ++i)
        if (j[i].kind == "open" && starts_with(j[i].text, "/dev/input/")) paths.insert(entry_path(j[i]));
    for (const Line& line : run.scenario.lines)
        if (line.words.size() >= 2 && starts_with(line.words[1], "/dev/input/")) paths.insert(line.words[1]);
    for (const std::string& path : paths) {
        const auto changes = w.change_times_of(path);
        for (const auto& [p, ms] : changes) {
            if (p >= j.size()) continue;
            m.wakeups.push_back(ms);
            if (!w.file(path, p).exists) {
                m.gone[path].push_back(ms);
                // Removed while every poll fails to the end of the run: neither the directory
                // watch nor a hang-up can reach the program, so it may hold the device still.
                if (polls_fail_to_the_end && fault_hit(run, {"poll"}, {}, p)) m.hung_up_unseen.insert(path);
            }
            // A read failure of a device holds its input back until it heals.
            if (w.failure(path, "read", p) != 0) {
                int64_t healed = INT64_MAX;
                for (const auto& [q, healed_ms] : changes)
                    if (q > p && q < j.size() && w.failure(path, "read", q) == 0) {
                        healed = healed_ms;
                        break;
                    }
                m.uncertain.emplace_back(ms, healed == INT64_MAX ? INT64_MAX : healed + 2000);
            }
        }
    }
    for (const auto& [at, error] : w.inotify_failures)
        if (at < j.size()) m.wakeups.push_back(j[at].ms);
    for (const FaultHit& hit : w.hits)
        if (hit.call == "poll" || hit.call == "clock_gettime" || starts_with(hit.path, "/dev/input"))
            m.uncertain.emplace_back(hit.ms, hit.ms + 2000);
    std::sort(m.wakeups.begin(), m.wakeups.end());
    return m;
}

Verdict power_key_restarts_as_configured(const RunRecord& run)
{
    if (run.program != Program::Keywatch) return not_applicable("keywatch only");
    const KeyModel m = key_model(run);
    if (!m.not_applicable.empty()) return not_applicable(m.not_applicable);
    const Journal& j = run.journal;
    const size_t restart = find_entry(j, "restart");
    const int64_t restart_ms = restart == NONE ? INT64_MAX : j[restart].ms;
    const int64_t end_ms = run_end_ms(j);
    if (m.recovery) return restart == NONE ? holds("recovery mode: the key is never watched") : broken("the phone restarted in recovery mode");
    if (m.init_failed != NONE) {
        if (restart != NONE && restart_ms <= j[m.init_failed].ms + 1) return holds("the watch could not be set up: restarted at once");
        return broken("the input devices could not be watched, but the phone did not restart at once");
    }
    if (restart != NONE && m.uncertain_during(restart_ms, restart_ms)) return holds("restarted while faults held input back");
    if (!m.long_press) {
        for (const Delivered& e : m.events) {
            if (!e.power() || e.value != 0) continue;
            if (m.uncertain_during(e.ms, e.ms)) return holds("faults held input back");
            if (restart != NONE && restart < e.index)
                return broken("release mode: the phone restarted at " + at_time(restart_ms) + " before the power key was released");
            if (restart == NONE || restart_ms > e.ms + 1)
                return broken("release mode: the power key's release on " + e.path + " at " + at_time(e.ms) +
                              " did not restart the phone");
            return holds("release mode: the release at " + at_time(e.ms) + " restarted the phone");
        }
        if (restart != NONE) return broken("release mode: the phone restarted at " + at_time(restart_ms) + " without a release of the power key");
        return holds("release mode: " + std::to_string(m.events.size()) + " input events, no release");
    }
    // Long-press mode: the watch's state machine, event by event.
    bool pressed = false;
    int64_t pressed_at = 0;
    std::string pressed_on;
    bool known = true;  // false after input was held back: the state is then unknown
    for (size_t k = 0; k < m.events.size(); ++k) {
        const Delivered& e = m.events[k];
        if (restart != NONE && e.index > restart) break;
        if (m.uncertain_during(e.ms, e.ms)) {
            known = false;
            continue;
        }
        const int64_t held = e.ms - pressed_at;
        if (e.power() && e.value == 1) {
            pressed = true;
            known = true;
            pressed_at = e.ms;
            pressed_on = e.path;
            // A hold that reaches the hold time on a device that stays must restart the phone.
            int64_t deadline = e.ms + m.hold + 500;
            for (bool moved = true; moved;) {
                moved = false;
                int64_t latest = -1;
                for (int64_t t : m.wakeups)
                    if (t > e.ms && t <= deadline) latest = t;
                const int64_t next = std::max<int64_t>(e.ms + m.hold, latest) + 500;
                if (next > deadline) {
                    deadline = next;
                    moved = true;
                }
            }
            // Unless the key goes up in time, or a new press, before the watch wakes to find the
            // hold complete, starts the timing again.
            bool superseded = false;
            for (size_t n = k + 1; n < m.events.size(); ++n) {
                const Delivered& later = m.events[n];
                if (later.power() && ((later.value == 0 && later.ms <= e.ms + m.hold) || (later.value == 1 && later.ms <= deadline)))
                    superseded = true;
            }
            if (superseded || deadline > end_ms || m.gone_during(e.path, e.ms, deadline) || m.uncertain_during(e.ms, deadline)) continue;
            if (restart == NONE || restart_ms > deadline + 1)
                return broken("long-press mode: the power key held from " + at_time(e.ms) + " on " + e.path + " for " +
                              std::to_string(m.hold) + " ms did not restart the phone by " + at_time(deadline));
        } else if (e.power() && e.value == 0) {
            if (pressed && known && held > m.hold) {
                if (restart == NONE || restart_ms > e.ms + 1)
                    return broken("long-press mode: a release after " + std::to_string(held) + " ms (more than " +
                                  std::to_string(m.hold) + ") at " + at_time(e.ms) + " did not restart the phone");
                return holds("long-press mode: the release after " + std::to_string(held) + " ms restarted the phone");
            }
            pressed = false;
        } else if (pressed && known && held >= m.hold) {
            // Any other event while the key has been held long enough completes the gesture;
            // what is queued behind it is never read.
            if (restart == NONE || restart_ms > e.ms + 1)
                return broken("long-press mode: an input event at " + at_time(e.ms) + " after a hold of " + std::to_string(held) +
                              " ms (" + std::to_string(m.hold) + " asked for) did not restart the phone");
            return holds("long-press mode: restarted at an input event after a hold of " + std::to_string(held) + " ms");
        }
    }
    const std::string summary = "long-press mode, " + std::to_string(m.hold) + " ms: " + std::to_string(m.events.size()) + " input events";
    if (restart == NONE) return holds(summary + ", no restart");
    if (!known) return holds("input was held back before the restart");
    if (pressed && restart_ms - pressed_at >= m.hold) return holds(summary + ", restarted after a hold of " + std::to_string(restart_ms - pressed_at) + " ms");
    return broken("long-press mode: the phone restarted at " + at_time(restart_ms) + " though no press of " +
                  std::to_string(m.hold) + " ms was held" +
                  (pressed ? " (the key was down for " + std::to_string(restart_ms - pressed_at) + " ms on " + pressed_on + ")" : ""));
}

constexpr int CHARGING_ERROR_STATE = 0, CHARGING_FULL_STATE = 1, CHARGING_CHARGING_STATE = 2, CHARGING_DIE_STATE = 3,
              CHARGING_OFF_STATE = 4;

// The state an update settles on is the one the attributes it logged give: no charger is
// off; a battery that cannot be used, is not charging or full, is not healthy or reports a
// charging error is an error; a die-battery boot below its boot-up voltage waits (die);
// then full or charging. Only what the update itself logged is used, so a read that
// failed or a value a fault bent cannot mislead the check.
Verdict state_follows_the_battery(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    if (kernel_log_silenced(run)) return not_applicable("the kernel log is silenced");
    const Journal& j = run.journal;
    const StateTrace trace = state_trace(j);
    int checked = 0;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "kmsg") continue;
        int ready, status, health, id, voltage, temperature, level, chg_src, chg_en, kvo;
        if (sscanf(entry_bytes(j[i]).c_str(),
                   "<3>OC: batt_status:ready=%d,status=%d,health=%d,id=%d,voltage=%d,temperature=%d,level=%d,"
                   "chg_src=%d,chg_en=%d,kvo_extension=%d",
                   &ready, &status, &health, &id, &voltage, &temperature, &level, &chg_src, &chg_en, &kvo) != 10)
            continue;
        // The update holds its lock until it lets go of the wake lock: its lines are these.
        size_t end = i + 1;
        while (end < j.size() && !((j[end].kind == "open" || j[end].kind == "write") && entry_path(j[end]) == "/sys/power/wake_unlock"))
            ++end;
        int threshold = -1, from = -2, to = -2;
        size_t changed = NONE;
        for (size_t k = i + 1; k < end; ++k) {
            if (j[k].kind != "kmsg") continue;
            const std::string line = entry_bytes(j[k]);
            int source = 0, value = 0;
            if (sscanf(line.c_str(), "<3>OC: get_boot_up_voltage charging_source:%d, vol_thres: %d", &source, &value) == 2)
                threshold = value;
            else if (changed == NONE && sscanf(line.c_str(), "<3>OC: ui_ctrl_status: %d -> %d", &from, &to) == 2)
                changed = k;
        }
        // The threshold is asked for only in a die-battery boot.
        const bool waits = threshold >= 0 && voltage < threshold;
        int expected = CHARGING_CHARGING_STATE;
        if (chg_src == 0)
            expected = CHARGING_OFF_STATE;
        else if (id == 255 || (status != 1 && status != 4) || health != 1 || (kvo & 4) != 0)
            expected = CHARGING_ERROR_STATE;
        else if (waits)
            expected = CHARGING_DIE_STATE;
        else if (status == 4)
            expected = CHARGING_FULL_STATE;
        const std::string read = "the update at " + at_time(j[i].ms) + " read chg_src=" + std::to_string(chg_src) +
                                 " status=" + std::to_string(status) + " health=" + std::to_string(health) +
                                 " id=" + std::to_string(id) + " kvo_extension=" + std::to_string(kvo) +
                                 " voltage=" + std::to_string(voltage) +
                                 (threshold >= 0 ? " against " + std::to_string(threshold) : " (no die-battery wait)");
        if (changed != NONE) {
            if (to != expected) return broken(read + ", which is state " + std::to_string(expected) + ", but it logged " +
                                              std::to_string(from) + " -> " + std::to_string(to));
            ++checked;
        } else {
            // No change logged: the state in force was already that one, unless the LED-update
            // thread may have set it unlogged.
            const int before = trace.at(i);
            if (before < 0 || trace.loop_runs(0, end)) continue;
            if (before != expected)
                return broken(read + ", which is state " + std::to_string(expected) + ", but it stayed in state " +
                              std::to_string(before));
            ++checked;
        }
    }
    return holds(std::to_string(checked) + " updates settled on the state their attributes give");
}

// Each battery update takes the wake lock and lets it go before it ends; one held past its
// update keeps the phone from suspending, and it drains on the charger or off it.
Verdict wake_lock_is_let_go(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    const Journal& j = run.journal;
    const std::string lock = "/sys/power/wake_lock", unlock = "/sys/power/wake_unlock";
    size_t taken = NONE;
    int updates = 0;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "write") continue;
        const std::string path = entry_path(j[i]);
        if (path == lock) {
            // A release that a fault failed leaves the lock held, as it would on the phone.
            if (taken != NONE && !fault_hit(run, {}, {unlock}, taken, i))
                return broken("the wake lock taken at " + at_time(j[taken].ms) + " is taken again at " + at_time(j[i].ms) +
                              " without being let go in between");
            taken = i;
            ++updates;
        } else if (path == unlock) {
            taken = NONE;
        }
    }
    const size_t end = end_entry(j);
    // A power-off or restart ends the update that asked for it with the lock held.
    const bool ends_quietly = end != NONE && (j[end].text == "time-limit" || j[end].text == "scenario");
    if (taken != NONE && ends_quietly && !fault_hit(run, {}, {unlock}, taken))
        return broken("the wake lock taken at " + at_time(j[taken].ms) + " is still held when the run ends (end " + j[end].text + ")");
    return holds(std::to_string(updates) + " updates took and let go the wake lock");
}

Verdict descriptors_and_heap_stay_bounded(const RunRecord& run)
{
    const Journal& j = run.journal;
    std::map<std::string, int> allowed;
    size_t bound;
    if (run.program == Program::Chargescreen) {
        for (const char* path : {"/dev/__kmsg__", "netlink:uevent", "/dev/graphics/fb0", "/dev/tty0", "/dev/alarm"}) allowed[path] = 1;
        bound = allowed.size();
    } else {
        const KeyModel m = key_model(run);
        allowed["/dev/__kmsg__"] = 1;
        allowed["inotify"] = 1;
        for (const std::string& path : m.watched_at_end) allowed[path] = 1;
        for (const std::string& path : m.hung_up_unseen) allowed[path] = 1;
        bound = 2 + m.most_watched;
    }
    size_t open_fds = NONE;
    for (size_t i = j.size(); i-- > 0;)
        if (j[i].kind == "open-fds") {
            open_fds = i;
            break;
        }
    // A power-off, restart or exit ends chargescreen wherever its other threads are: each
    // of them may be between the open and the close of a file it reads.
    const size_t end = end_entry(j);
    const bool ended_abruptly = run.program == Program::Chargescreen && end != NONE &&
                                (j[end].text == "poweroff" || starts_with(j[end].text, "restart") || starts_with(j[end].text, "exit"));
    constexpr int OTHER_THREADS = 3;
    std::string in_other_threads;
    if (open_fds != NONE) {
        std::vector<std::string> paths;
        split_words(j[open_fds].text, paths);
        std::map<std::string, int> count;
        for (const std::string& p : paths) ++count[p];
        int transient = 0;
        for (const auto& [path, n] : count) {
            auto found = allowed.find(path);
            const int extra = n - (found == allowed.end() ? 0 : found->second);
            if (extra <= 0) continue;
            if (ended_abruptly && (transient += extra) <= OTHER_THREADS) {
                in_other_threads += " " + path;
                continue;
            }
            if (found == allowed.end()) return broken("a descriptor is left open at the end: " + path);
            return broken(path + " is open " + std::to_string(n) + " times at the end");
        }
    }
    // Samples taken while the program runs: the descriptors stay within the bound and the
    // heap does not grow with the run's length.
    std::vector<std::pair<int64_t, long long>> heap;
    for (const Entry& e : j) {
        if (e.kind != "resources") continue;
        long long bytes = 0;
        long fds = 0;
        if (sscanf(e.text.c_str(), "heap=%lld fds=%ld", &bytes, &fds) != 2) continue;
        if (static_cast<size_t>(fds) > bound + 1)
            return broken(std::to_string(fds) + " descriptors open at " + at_time(e.ms) + ", more than " + std::to_string(bound + 1));
        heap.emplace_back(e.ms, bytes);
    }
    if (heap.size() >= 3) {
        const int64_t settled = run.scenario.until_ms / 3;
        auto base = std::find_if(heap.begin(), heap.end(), [&](const auto& s) { return s.first >= settled; });
        if (base != heap.end() && heap.back().second - base->second > 16384)
            return broken("the heap grew from " + std::to_string(base->second) + " bytes at " + at_time(base->first) + " to " +
                          std::to_string(heap.back().second) + " at " + at_time(heap.back().first));
    }
    if (!in_other_threads.empty()) return holds("held; open in other threads at the end " + j[end].text + ":" + in_other_threads);
    return holds();
}

// --- Off-mode alarm ---------------------------------------------------------------------------

// The device named on the first line of the partition table whose name is "userdata",
// quotes included; empty when there is none. Only the first 1023 bytes count.
std::string userdata_device(std::string table)
{
    table = table.substr(0, 1023);
    table = table.substr(0, table.find('\0'));
    size_t start = 0;
    while (start < table.size()) {
        size_t newline = table.find('\n', start);
        std::string line = table.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
        start = newline == std::string::npos ? table.size() : newline + 1;
        size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos || colon == 0 || colon > 15) continue;
        std::vector<std::string> fields;
        size_t at = colon + 1;
        while (fields.size() < 3) {
            while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) ++at;
            size_t end = at;
            while (end < line.size() && (fields.size() == 2 ? !isspace(static_cast<unsigned char>(line[end])) : line[end] != ' ')) ++end;
            if (end == at || end - at > 15) break;
            fields.push_back(line.substr(at, end - at));
            at = end;
        }
        if (fields.size() == 3 && fields[2] == "\"userdata\"") return line.substr(0, colon);
    }
    return {};
}

// The smallest listed time later than `reference`, 0 for none.
int64_t earliest_listed(const std::string& list, int64_t reference, int64_t chosen)
{
    size_t at = 0;
    while (at < list.size()) {
        size_t i = at;
        while (i < list.size() && isspace(static_cast<unsigned char>(list[i]))) ++i;
        bool negative = false;
        if (i < list.size() && (list[i] == '+' || list[i] == '-')) negative = list[i++] == '-';
        int64_t value = 0;
        size_t digits = i;
        while (i < list.size() && isdigit(static_cast<unsigned char>(list[i])) && value < (int64_t{1} << 33)) value = value * 10 + (list[i++] - '0');
        if (negative) value = -value;
        if (i > digits && value >= INT32_MIN && value <= INT32_MAX && value > reference && (chosen == 0 || value <= chosen))
            chosen = value;
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return chosen;
}

Verdict offmode_alarm_is_armed_and_fires(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    const Journal& j = run.journal;
    const World& w = run.world;
    if (fault_hit(run, {"mount", "umount", "gettimeofday", "mkdir"}, {}) ||
        fault_hit(run, {}, {"/proc/emmc", "/offalarm", "/dev/alarm", "/dev/block"}))
        return not_applicable("faults hit the alarm's files or calls");
    const size_t set = find_entry(j, "alarm-set");
    const size_t table_open = find_entry(j, "open", "/proc/emmc ");
    // A power-off or a restart ends the alarm thread wherever it is.
    const size_t end = end_entry(j);
    const bool went_off = end != NONE && j[end].text != "time-limit" && j[end].text != "scenario";
    int64_t chosen = 0;
    if (table_open != NONE) {
        const FileState table = w.file("/proc/emmc", table_open);
        std::string device;
        if (regular_file(w, "/proc/emmc", table_open) && !w.failure("/proc/emmc", "open", table_open) &&
            !w.failure("/proc/emmc", "read", table_open))
            device = userdata_device(table.bytes);
        const size_t mount = device.empty() ? NONE : find_entry(j, "mount", "/dev/block/" + device + " ", table_open);
        const size_t umount = find_entry(j, "umount", "/offalarm ", table_open);
        if (!device.empty() && (mount == NONE || umount == NONE)) {
            if (went_off) return holds("the phone went off (end " + j[end].text + ") before the alarm thread had read the lists");
            return broken("the userdata partition " + device + " was not mounted and unmounted");
        }
        std::string partition;
        if (mount != NONE) {
            const FileState node = w.file("/dev/block/" + device, mount);
            if (node.exists && node.node == 'b' && starts_with(node.extra, "partition:") && !w.failure("/offalarm", "mount", mount))
                partition = node.extra.substr(10);
        }
        if (umount != NONE) {
            const int64_t reference = w.wall_start_s + j[umount].ms / 1000 - 15;
            for (const char* list : {"misc/offalarm", "misc/offalarm_snooze"}) {
                const std::string phone_path = std::string("/offalarm/") + list;
                const size_t opened = find_entry(j, "open", phone_path + " ", mount);
                if (partition.empty() || opened == NONE || w.failure(phone_path, "open", opened) || w.failure(phone_path, "read", opened))
                    continue;
                chosen = earliest_listed(w.read_attr("/.partitions/" + partition + "/" + list, opened, 256).value_or(""), reference, chosen);
            }
        }
    }
    const size_t device_open = find_entry(j, "open", "/dev/alarm ");
    const FileState alarm = device_open == NONE ? FileState{} : w.file("/dev/alarm", device_open);
    const bool device_works = alarm.exists && alarm.node == 'c' && alarm.major == 10 && alarm.minor == 60 &&
                              !w.failure("/dev/alarm", "open", device_open) && !w.failure("/dev/alarm", "ioctl", device_open);
    const std::string expected = "type=0 sec=" + std::to_string(chosen) + " nsec=0";
    if (chosen == 0 && set != NONE) return broken("an alarm was armed (" + j[set].text + ") though no listed time is due");
    if (chosen != 0 && device_works && set == NONE && went_off)
        return holds("the phone went off (end " + j[end].text + ") before the alarm was armed");
    if (chosen != 0 && device_works && set == NONE) return broken("no alarm was armed, but " + std::to_string(chosen) + " is the earliest time due");
    if (set != NONE && j[set].text != expected)
        return broken("the alarm armed is " + j[set].text + ", but the earliest listed time later than the wall clock less 15 s is " + std::to_string(chosen));
    // A fired alarm restarts the phone with "oem-33".
    // The armed alarm stays armed, through signals, until it fires or the wait fails.
    int64_t due = INT64_MAX;
    if (set != NONE) {
        const size_t wait = find_entry(j, "alarm-wait", "", set);
        for (size_t i = 0; wait != NONE && i < j.size() && due == INT64_MAX; ++i) {
            if (j[i].kind == "alarm-fail") break;
            if (j[i].kind != "alarm-fire" || (i < set && !starts_with(j[i].text, "mask="))) continue;
            if (!starts_with(j[i].text, "mask="))
                return broken("the alarm armed at " + at_time(j[set].ms) + " was no longer armed when it fired at " + at_time(j[i].ms));
            due = std::max(j[i].ms, j[wait].ms);
        }
    }
    const size_t restart = find_entry(j, "restart", "\"oem-33\"");
    if (restart != NONE && (due == INT64_MAX || j[restart].ms < due)) return broken("the phone restarted with oem-33 at " + at_time(j[restart].ms) + " though no alarm fired");
    if (due != INT64_MAX && restart == NONE) {
        if (went_off && j[end].ms <= due) return holds("the phone went off first");
        if (run_end_ms(j) > due) return broken("the alarm fired at " + at_time(due) + " but the phone did not restart with oem-33");
    }
    if (restart != NONE && j[restart].ms > due + 1) return broken("the alarm fired at " + at_time(due) + " but the restart came at " + at_time(j[restart].ms));
    if (set == NONE) return holds(table_open == NONE ? "the alarm thread did not look for alarms" : "no alarm due, none armed");
    return holds("armed " + std::to_string(chosen) + (restart != NONE ? ", fired and restarted" : due != INT64_MAX ? ", fired" : ""));
}

}  // namespace

RunRecord::RunRecord(Program p, const std::string& d, const std::string& scenario_text, const RunOutput& o)
    : program(p), dir(d), journal(parse_journal(o.journal)), output(o), world(Scenario{}, Journal{})
{
    if (parse_scenario(scenario_text, scenario, scenario_error) != 0) scenario = Scenario{};
    world = World(scenario, journal);
}

bool names_battery(const std::string& message)
{
    std::string header = message.substr(0, std::min<size_t>(message.size(), 1023));
    header = header.substr(0, header.find('\0'));
    for (char& c : header) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return header.find("power_supply/battery") != std::string::npos;
}

StateTrace state_trace(const Journal& j)
{
    StateTrace trace;
    size_t loop_start = NONE;
    int changed_from = -2;  // the old state of the last logged transition since the loop started
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "kmsg") continue;
        const std::string line = entry_bytes(j[i]);
        int a = 0, b = 0;
        if (sscanf(line.c_str(), "<3>OC: ui_ctrl_status: %d -> %d", &a, &b) == 2) {
            trace.changes.emplace_back(i, b);
            if (loop_start != NONE) changed_from = a;
        } else if (line == "<3>OC: change led status to charging from die") {
            trace.changes.emplace_back(i, 2);
        } else if (sscanf(line.c_str(), "<3>OC: leave led update loop, allow bootup=%d, ui_ctrl_status=%d", &a, &b) == 2) {
            // The thread logs the state after it let go of the lock: an update may have
            // changed it from that value already, and logged so first.
            if (changed_from != b) {
                trace.changes.emplace_back(i, b);
                size_t read = i;
                while (read > 0 && !(j[read].kind == "open" && starts_with(j[read].text, battery("batt_vol_now") + " "))) --read;
                trace.early.push_back({read, i, b});
            }
            changed_from = -2;
            if (loop_start != NONE) trace.voltage_loop.emplace_back(loop_start, i);
            loop_start = NONE;
        } else if (starts_with(line, "<3>OC: ledupdate_thread_routine starts.")) {
            loop_start = i;
            changed_from = -2;
        } else if (loop_start != NONE && (line == "<3>OC: allow bootup, thread exit" || starts_with(line, "<3>OC: read batt_vol_now failed"))) {
            trace.voltage_loop.emplace_back(loop_start, i);
            loop_start = NONE;
        }
    }
    if (loop_start != NONE) trace.voltage_loop.emplace_back(loop_start, SIZE_MAX);
    return trace;
}

int StateTrace::at(size_t entry) const
{
    int state = -1;
    for (const auto& [index, value] : changes) {
        if (index > entry) break;
        state = value;
    }
    return state;
}

bool StateTrace::loop_runs(size_t from, size_t to) const
{
    for (const auto& [a, b] : voltage_loop)
        if (a <= to && b >= from && b > a + 1) return true;
    return false;
}

bool kernel_log_silenced(const RunRecord& run)
{
    const FileState node = run.world.file("/dev/__kmsg__", 0);
    if (node.exists && !(node.node == 'c' && node.major == 1 && node.minor == 11)) return true;
    if (fault_hit(run, {"mknod"}, {}) || fault_hit(run, {}, {"/dev/__kmsg__"})) return true;
    return find_entry(run.journal, "kmsg") == NONE;
}

std::vector<std::pair<size_t, int>> level_trace(const RunRecord& run)
{
    std::vector<std::pair<size_t, int>> levels;
    const std::string path = battery("capacity");
    for (size_t i = 0; i < run.journal.size(); ++i) {
        const Entry& e = run.journal[i];
        if (e.kind != "open" || !starts_with(e.text, path + " ")) continue;
        if (fault_hit(run, {}, {path}, i, i + 2)) {
            levels.emplace_back(i, INT_MIN);  // unknown
            continue;
        }
        std::optional<std::string> value = run.world.read_attr(path, i, 1024);
        if (value) levels.emplace_back(i, attr_number(*value));
    }
    return levels;
}

size_t first_update_end(const Journal& j)
{
    size_t found = find_entry(j, "open", "/sys/power/wake_unlock ");
    return found == NONE ? j.size() : found + 1;
}

bool fault_hit(const RunRecord& run, const std::vector<std::string>& calls, const std::vector<std::string>& path_prefixes,
               size_t from, size_t to)
{
    for (const FaultHit& hit : run.world.hits) {
        if (hit.index < from || hit.index > to) continue;
        if (!calls.empty() && std::find(calls.begin(), calls.end(), hit.call) == calls.end()) continue;
        if (!path_prefixes.empty() &&
            std::none_of(path_prefixes.begin(), path_prefixes.end(), [&](const std::string& p) { return starts_with(hit.path, p); }))
            continue;
        return true;
    }
    return false;
}

const std::vector<Checker>& checkers()
{
    static const std::vector<Checker> all = {
        {"scenario_is_accepted", scenario_is_accepted},
        {"ran_to_a_proper_end", ran_to_a_proper_end},
        {"kernel_log_lines_are_the_programs_own", kernel_log_lines_are_the_programs_own},
        {"charger_removal_powers_off", charger_removal_powers_off},
        {"led_writes_follow_state", led_writes_follow_state},
        {"frames_show_the_state", check_frames},
        {"state_follows_the_battery", state_follows_the_battery},
        {"wake_lock_is_let_go", wake_lock_is_let_go},
        {"descriptors_and_heap_stay_bounded", descriptors_and_heap_stay_bounded},
        {"power_key_restarts_as_configured", power_key_restarts_as_configured},
        {"offmode_alarm_is_armed_and_fires", offmode_alarm_is_armed_and_fires},
    };
    return all;
}

const Checker* checker_named(const std::string& name)
{
    for (const Checker& c : checkers())
        if (name == c.name) return &c;
    return nullptr;
}

std::vector<Finding> check_run(const RunRecord& run)
{
    std::vector<Finding> findings;
    for (const Checker& c : checkers()) findings.push_back({c.name, c.check(run)});
    return findings;
}

const Finding* first_failure(const std::vector<Finding>& findings)
{
    for (const Finding& f : findings)
        if (!f.verdict.holds) return &f;
    return nullptr;
}

}  // namespace swarm
