// After each change of the charging state that chargescreen logs, the LEDs get exactly the
// writes of the new state, on amber and green or on the one ModeRGB attribute where the
// phone has it (and the log line of each write that failed or could not open), and they end
// showing the state in force; keywatch writes the LEDs only to switch both off right before
// its restart.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {
namespace {

constexpr const char* MODE_RGB = "/sys/class/leds/indicator/ModeRGB";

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

}  // namespace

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

}  // namespace swarm
