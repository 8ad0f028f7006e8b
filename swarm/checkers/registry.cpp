/*
 * Names every invariant once in the INVARIANTS list. DECLARE turns that list into function
 * declarations, and LIST turns it into name and function pairs. checkers() builds that table once,
 * in list order. check_run runs each checker in that order, and first_failure returns the first
 * broken verdict.
 */
#include "swarm/checkers/registry.h"

namespace swarm {

#define INVARIANTS(X)                                                                                  \
    X(scenario_is_accepted) X(ran_to_a_proper_end) X(kernel_log_lines_are_the_programs_own)            \
    X(charger_removal_powers_off) X(led_writes_follow_state) X(frames_show_the_state)                \
    X(state_follows_the_battery) X(wake_lock_is_let_go) X(descriptors_and_heap_stay_bounded)         \
    X(power_key_restarts_as_configured) X(offmode_alarm_is_armed_and_fires) X(main_loop_paces_the_phone)
#define DECLARE(name) Verdict name(const RunRecord& run);
#define LIST(name) {#name, name},
INVARIANTS(DECLARE)

const std::vector<Checker>& checkers()
{
    // A function-local static, built on first call and shared by every later call.
    static const std::vector<Checker> all = {INVARIANTS(LIST)};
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
        if (f.verdict.broken()) return &f;
    return nullptr;
}

}  // namespace swarm
