// Each battery update takes the wake lock and lets it go before the next takes it, and none
// is held when a run ends quietly; one held past its update keeps the phone from
// suspending, and it drains on the charger or off it.
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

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

}  // namespace swarm
