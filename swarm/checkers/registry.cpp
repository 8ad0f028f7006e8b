#include "swarm/checkers/registry.h"

namespace swarm {

const std::vector<Checker>& checkers()
{
    static const std::vector<Checker> all = {
        {"scenario_is_accepted", scenario_is_accepted},
        {"ran_to_a_proper_end", ran_to_a_proper_end},
        {"kernel_log_lines_are_the_programs_own", kernel_log_lines_are_the_programs_own},
        {"charger_removal_powers_off", charger_removal_powers_off},
        {"led_writes_follow_state", led_writes_follow_state},
        {"frames_show_the_state", frames_show_the_state},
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
