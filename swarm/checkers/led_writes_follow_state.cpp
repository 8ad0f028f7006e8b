// The LEDs show the display state: each change of it that the rules make shows with
// exactly the writes of the new state, on amber and green or on the one ModeRGB attribute
// where the phone has it (chargescreen: followed in the charger model); keywatch writes
// the LEDs only to switch both off right before its restart.
#include "swarm/checkers/charger_model.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict led_writes_follow_state(const RunRecord& run)
{
    if (run.program == Program::Chargescreen)
        return model_verdict(run, "led_writes_follow_state", "the LED writes followed " + std::to_string(charger_model(run).states.size()) + " states");
    const Journal& j = run.journal;
    const size_t restart = find_entry(j, "restart");
    std::vector<std::string> expected, found;
    for (size_t i = 0; i < j.size(); ++i) {
        const bool led = starts_with(j[i].text, "/sys/class/leds/");
        if (!led || (j[i].kind != "write" && j[i].kind != "open")) continue;
        if (restart == NONE || i > restart) return broken("an LED write at " + at_time(j[i].ms) + " that is not part of the restart: " + j[i].text);
        if (j[i].kind == "write") found.push_back(j[i].text);
    }
    if (restart == NONE) return holds("no restart, no LED write");
    // Both off: brightness "0", blink "-1", off_timer "0 0", amber then green, each a file
    // keywatch opens for reading and writing and that takes the write unless a fault fails it.
    for (const char* led : {"amber", "green"})
        for (const auto& [name, text] : {std::pair<const char*, const char*>{"brightness", "0"}, {"blink", "-1"}, {"off_timer", "0 0"}}) {
            const std::string path = std::string("/sys/class/leds/") + led + "/" + name;
            const size_t open = find_entry(j, "open", path + " ");
            if (open == NONE || open > restart) return broken("keywatch did not switch the LEDs off before its restart: no open of " + path);
            if (!regular_file(run.world, path, open) || fault_after(run, open, "open", path) || fault_after(run, open, "write", path)) continue;
            const FaultHit* cut = fault_after(run, open, "short-write", path);
            expected.push_back(path + " " + quote(std::string(text).substr(0, cut ? static_cast<size_t>(atoi(cut->error.c_str())) : std::string::npos)));
        }
    if (expected != found)
        return broken("switching the LEDs off before the restart wrote " + std::to_string(found.size()) + " texts, not the " +
                      std::to_string(expected.size()) + " of both LEDs off" + (found.empty() ? "" : " (first: " + found[0] + ")"));
    return holds("both LEDs off before the restart");
}

}  // namespace swarm
