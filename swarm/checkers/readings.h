// The invariants: what must hold on every run, whatever the handset and its scenario.
//
// Each checker is one function that reads the run (its scenario, its journal, its
// standard error, the panel's pages) and gives a verdict with a one-line explanation.
// Where the scenario makes an invariant not apply (a fault on the file it depends on,
// say), the checker says so in its explanation; it learns that from the scenario and
// from the faults the simulator reports, never from what the program did.
#pragma once

#include <string>
#include <vector>

#include "swarm/runner.h"
#include "swarm/world.h"

namespace swarm {

struct Verdict {
    bool holds = true;
    std::string explanation;
};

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

struct Checker {
    const char* name;
    Verdict (*check)(const RunRecord& run);
};
const std::vector<Checker>& checkers();
const Checker* checker_named(const std::string& name);

struct Finding {
    std::string checker;
    Verdict verdict;
};
// Every checker's verdict, in the order of checkers().
std::vector<Finding> check_run(const RunRecord& run);
// The first checker that fails, or nullptr.
const Finding* first_failure(const std::vector<Finding>& findings);

// --- Shared readings of a journal (also used by the frame checker) -------------------------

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
// Whether any fault the simulator reports hit a call or a path of the given kinds.
bool fault_hit(const RunRecord& run, const std::vector<std::string>& calls, const std::vector<std::string>& path_prefixes,
               size_t from = 0, size_t to = SIZE_MAX);

Verdict check_frames(const RunRecord& run);  // frames_show_the_state.cpp

}  // namespace swarm
