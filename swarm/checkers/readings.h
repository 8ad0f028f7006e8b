// The shared readings of a finished run that the checkers build on: the run read back,
// its verdicts, where things are in its journal, the battery updates and the charging
// state the program's kernel log tells, the levels it read, and the faults the simulator
// reports. Each reading says what the journal shows, never what the program should do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "swarm/runner.h"
#include "swarm/world.h"

namespace swarm {

struct Verdict {
    bool holds = true;
    std::string explanation;
};

Verdict holds(const std::string& why = "held");
Verdict not_applicable(const std::string& why);  // "does not apply: WHY", and holds
Verdict broken(const std::string& why);

// A finished run, read back.
struct RunRecord {
    RunRecord(Program program, const std::string& dir, const std::string& scenario_text, const RunOutput& output);
    Program program;
    std::string dir;  // the run's directory: the scenario's relative paths start here
    Scenario scenario;
    std::string scenario_error;  // when the swarm cannot read its own scenario
    Journal journal;
    RunOutput output;
    World world;
};

// --- Places in the journal -----------------------------------------------------------------

constexpr size_t NONE = SIZE_MAX;  // no such entry

std::string at_time(int64_t ms);  // "12.5 s"
bool starts_with(const std::string& text, const std::string& prefix);
// The first entry of a kind (and with a text prefix) at or after `from`.
size_t find_entry(const Journal& j, const std::string& kind, const std::string& text_prefix = "", size_t from = 0);
// The last "end" entry.
size_t end_entry(const Journal& j);
// The simulated time of the journal's last entry.
int64_t run_end_ms(const Journal& j);

// --- The phone ---------------------------------------------------------------------------

constexpr const char* BATTERY = "/sys/class/power_supply/battery/";
std::string battery(const char* name);  // the battery attribute's path
// Whether `path` is a plain file (no directory, no device node) at entry `at`.
bool regular_file(const World& w, const std::string& path, size_t at);
// What the program's `which`-th read of the command line found: nullopt when it was
// unreadable or there is no such read.
std::optional<std::string> command_line(const RunRecord& run, int which);

// --- Battery updates and the charging state --------------------------------------------------

// A battery update runs from its take of the wake lock to its release.
struct Update {
    size_t start;
    size_t end;  // the wake_unlock's open, or the journal's end
};
std::vector<Update> battery_updates(const Journal& j);

// Whether the header of a uevent message names the battery as chargescreen looks for it.
bool names_battery(const std::string& message);

// ui_ctrl_status as the program's kernel log tells it, entry by entry.
struct StateTrace {
    std::vector<std::pair<size_t, int>> changes;          // (entry, new state), in order
    std::vector<std::pair<size_t, size_t>> voltage_loop;  // the LED-update thread's loop: [from, to)
    // The state the LED-update thread's loop ends with is logged only after the thread let
    // go of the lock: from its last voltage read to that line, the state may already be it.
    struct Early {
        size_t from, to;
        int state;
    };
    std::vector<Early> early;
    int at(size_t entry) const;  // -1 before the first update
    // Whether the LED-update thread's loop runs somewhere in [from, to]; it may then set the
    // state to CHARGING_DIE and back without a log line.
    bool loop_runs(size_t from, size_t to) const;
};
StateTrace state_trace(const Journal& journal);
// Whether the scenario keeps the program from logging (its kernel-log node is taken, or
// a fault hits it): then the log says nothing about the state.
bool kernel_log_silenced(const RunRecord& run);
// The battery levels the program read, entry by entry: (entry of the read, level).
std::vector<std::pair<size_t, int>> level_trace(const RunRecord& run);
// The end of the first battery update: the main loop starts after it. journal.size() if none.
size_t first_update_end(const Journal& journal);

// --- Faults ------------------------------------------------------------------------------

// Whether any fault the simulator reports hit a call or a path of the given kinds.
bool fault_hit(const RunRecord& run, const std::vector<std::string>& calls, const std::vector<std::string>& path_prefixes,
               size_t from = 0, size_t to = SIZE_MAX);

}  // namespace swarm
