// When the charger is pulled, the phone powers off: a battery update that reads
// charging_source 0 switches the backlight off and powers off (followed in the charger
// model), and a removal the generator made is powered off at the moment the program can
// first know it: when its battery uevent is sent, or, made before the battery driver was
// ready, at the first battery update.
#include <algorithm>

#include "swarm/checkers/charger_model.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict charger_removal_powers_off(const RunRecord& run)
{
    const Verdict model = model_verdict(run, "charger_removal_powers_off", "");
    if (model.outcome != Outcome::Holds) return model;
    const Expectation* e = run.expectation("poweroff");
    if (e == nullptr || e->tags.empty()) return holds("every update that read no charger powered off; no removal in this scenario");
    const Journal& j = run.journal;
    // The removal and its announcement: the lines that carry the expectation's tag.
    int64_t known = 0;
    size_t removed = 0;
    for (const Line& line : run.scenario.lines) {
        if (line.text.size() < e->tags[0].size() + 3 || line.text.compare(line.text.size() - e->tags[0].size() - 3, std::string::npos, " # " + e->tags[0]) != 0)
            continue;
        const Effect effect = effect_of(line.conditions, j);
        if (effect.position >= j.size()) return does_not_apply("the run ended before the charger was pulled");
        known = std::max(known, effect.ms);
        removed = std::max(removed, effect.position);
    }
    const size_t first_update = find_entry(j, "open", "/sys/power/wake_lock ");
    if (first_update == NONE) return does_not_apply("no battery update ran: the driver never became ready");
    const int64_t due = paced(run, "poll", "", known, std::max(known, j[first_update].ms));
    const size_t off = find_entry(j, "poweroff");
    if (off != NONE && j[off].ms <= due) return holds("the charger pulled at " + at_time(known) + " powered the phone off at " + at_time(j[off].ms));
    if (run_end_ms(j) <= due || find_entry(j, "restart") != NONE) return does_not_apply("the run ended before the removal could be seen");
    // A uevent reaches only a socket bound when it is sent: without the uevent thread's
    // socket the program learns nothing after its first update.
    if (removed > first_update && fault_hit(run, {"socket", "bind", "thread_create"}, {}))
        return does_not_apply("the kernel gave no uevent socket to hear the removal on");
    // A read that fails gives no value: the update keeps the charging source it had, and
    // reads it not at all after an attribute before it that gives nothing.
    const size_t at = entry_at(j, due);
    if (fault_hit(run, {"open", "read"}, {BATTERY}, at, entry_at(j, due + 1)))
        return does_not_apply("faults made the battery's attributes unreadable after the removal");
    for (const char* name : {"status", "health", "batt_id", "batt_vol", "batt_temp", "capacity", "charging_source"})
        if (!regular_file(run.world, battery(name), at) || attr_value(run.world.file(battery(name), at).bytes, 1024).empty())
            return does_not_apply(std::string("the update after the removal could not read ") + name);
    return broken("the charger pulled (and announced) by " + at_time(known) + " did not power the phone off by " + at_time(due));
}

}  // namespace swarm
