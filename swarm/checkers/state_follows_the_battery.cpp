// The state a battery update settles on is the one the attributes it logged give: no
// charger is off; a battery that cannot be used, is not charging or full, is not healthy or
// reports a charging error is an error; a die-battery boot below its boot-up voltage waits
// (die); then full or charging. Only what the update itself logged is used, so a read that
// failed or a value a fault bent cannot mislead the check.
#include <cstdio>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {
namespace {

constexpr int CHARGING_ERROR_STATE = 0, CHARGING_FULL_STATE = 1, CHARGING_CHARGING_STATE = 2, CHARGING_DIE_STATE = 3,
              CHARGING_OFF_STATE = 4;

}  // namespace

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

}  // namespace swarm
