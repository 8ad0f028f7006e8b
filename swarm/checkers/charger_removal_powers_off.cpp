// A battery update that finds the charger gone (charging_source reads 0) powers the phone
// off, and a removal that a battery uevent announces, or that is there at start-up, is seen
// by the battery update it sets off, so the phone does not stay on after the charger is
// pulled.
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {
namespace {

// The entry from which charging_source reads 0 for the rest of the run; NONE when it never
// settles there.
size_t removal_position(const World& w, size_t journal_size)
{
    const std::string path = battery("charging_source");
    std::vector<size_t> candidates = {0};
    for (size_t p : w.changes_of(path)) candidates.push_back(p);
    size_t from = NONE;
    for (size_t p : candidates) {
        if (p >= journal_size) continue;
        std::optional<std::string> value = w.read_attr(path, p, 1024);
        const bool zero = value && attr_number(*value) == 0;
        if (zero && from == NONE) from = p;
        if (!zero) from = NONE;
    }
    return from;
}

}  // namespace

Verdict charger_removal_powers_off(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return not_applicable("chargescreen only");
    const Journal& j = run.journal;
    const World& w = run.world;
    const std::vector<Update> updates = battery_updates(j);
    const std::string source = battery("charging_source");

    // Every update that reads charging_source 0 powers the phone off before it ends.
    const size_t first_power_off = find_entry(j, "poweroff");
    bool powered_off = false;
    for (const Update& u : updates) {
        // The state is "off" from a power-off that failed (whatever that update read): an
        // update that finds it so again does not try once more.
        if (first_power_off < u.start) powered_off = true;
        // The field read of charging_source follows a good read of capacity; a read of it
        // after a failed one is the threshold's.
        const size_t capacity = find_entry(j, "open", battery("capacity") + " ", u.start);
        if (capacity == NONE || capacity >= u.end || !w.read_opened(battery("capacity"), capacity, 1024)) continue;
        const size_t field = find_entry(j, "open", BATTERY, capacity + 1);
        if (field == NONE || field >= u.end || entry_path(j[field]) != source) continue;
        std::optional<std::string> value = w.read_opened(source, field, 1024);
        if (!value || attr_number(*value) != 0) continue;
        const size_t off = find_entry(j, "poweroff", "", u.start);
        if (off != NONE && off < u.end) {
            powered_off = true;
            continue;
        }
        if (powered_off) continue;  // the state is already "off": the failed power-off is not retried
        if (fault_hit(run, {"reboot"}, {}, u.start, u.end) || fault_hit(run, {"read", "open"}, {source}, u.start, u.end))
            continue;
        return broken("the battery update at " + at_time(j[u.start].ms) +
                      " read charging_source 0 but did not power the phone off");
    }

    // A removal announced by a battery uevent is seen: some update runs after it.
    const size_t removed = removal_position(w, j.size());
    if (removed == NONE) return holds("no charger removal in this scenario");
    const size_t first_update = updates.empty() ? j.size() : updates[0].start;
    size_t announced = removed <= first_update ? removed : NONE;
    for (size_t i = removed; announced == NONE && i < j.size(); ++i)
        if (j[i].kind == "uevent" && names_battery(entry_bytes(j[i]))) announced = i;
    if (announced == NONE) return holds("the charger's removal was never announced");
    const int64_t announced_ms = announced < j.size() ? j[announced].ms : run_end_ms(j);
    // The update that the announcement sets off: the first one at start-up, else one that
    // begins at once (a second of grace for a failing poll).
    const bool at_start_up = announced <= first_update;
    const int64_t grace_ms = fault_hit(run, {"poll", "recv"}, {}, announced) ? INT64_MAX / 2 : 2000;
    size_t next_update = NONE;
    for (const Update& u : updates)
        if (u.start >= announced) {
            next_update = u.start;
            break;
        }
    const size_t off = find_entry(j, "poweroff", "", removed);
    if (off != NONE && (at_start_up || j[off].ms <= announced_ms + grace_ms)) return holds();
    if (run_end_ms(j) < announced_ms + 3000 && find_entry(j, "end", "time-limit") != NONE)
        return not_applicable("the run ended too soon after the removal");
    if (next_update != NONE && (at_start_up || j[next_update].ms <= announced_ms + grace_ms))
        return holds("the updates after the removal could not read the battery");
    // What keeps the program from seeing any uevent, by the scenario's own say.
    std::optional<std::string> cmdline = command_line(run, 1);
    if (cmdline && cmdline->find("offmode_charging") == std::string::npos)
        return not_applicable("no \"offmode_charging\" on the command line: the program idles");
    if (updates.empty()) {
        std::optional<std::string> state = w.read_attr(battery("batt_state"), j.size() - 1, 2048);
        if (state && *state != "1") return not_applicable("the battery driver never became ready");
    }
    if (fault_hit(run, {"socket", "setsockopt", "bind", "recv", "poll", "thread_create"}, {}))
        return not_applicable("faults hit the uevent socket or the threads");
    const bool end_early = find_entry(j, "end", "restart") != NONE;
    if (end_early) return holds("the phone restarted first");
    if (next_update != NONE)
        return broken("the charger's removal was announced by a battery uevent at " + at_time(announced_ms) +
                      ", but the next battery update came only at " + at_time(j[next_update].ms));
    return broken("the charger's removal was announced by a battery uevent at " + at_time(announced_ms) +
                  ", but no battery update ran after it: the phone was never powered off");
}

}  // namespace swarm
