// The invariants: what must hold on every run, whatever the handset and its scenario.
//
// Each checker is one function that reads the run (its scenario, its journal, its
// standard error, the panel's pages) and gives a verdict with a one-line explanation.
// Where the scenario makes an invariant not apply (a fault on the file it depends on,
// say), the checker says so in its explanation; it learns that from the scenario and
// from the faults the simulator reports, never from what the program did.
//
// Each invariant is one file of this folder, named for it; the readings of a run they
// share are in readings.h and key_model.h.
#pragma once

#include <string>
#include <vector>

#include "swarm/checkers/readings.h"

namespace swarm {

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

// The invariants, each in the file of its name, in the order checkers() runs them.
Verdict scenario_is_accepted(const RunRecord& run);
Verdict ran_to_a_proper_end(const RunRecord& run);
Verdict kernel_log_lines_are_the_programs_own(const RunRecord& run);
Verdict charger_removal_powers_off(const RunRecord& run);
Verdict led_writes_follow_state(const RunRecord& run);
Verdict frames_show_the_state(const RunRecord& run);
Verdict state_follows_the_battery(const RunRecord& run);
Verdict wake_lock_is_let_go(const RunRecord& run);
Verdict descriptors_and_heap_stay_bounded(const RunRecord& run);
Verdict power_key_restarts_as_configured(const RunRecord& run);
Verdict offmode_alarm_is_armed_and_fires(const RunRecord& run);

}  // namespace swarm
