// Every battery update and every pass of the LED-update thread does what the rules say
// for the attribute files as they stood when it read them: the values it keeps and the
// "batt_status" line, the display state (no charger: off; an unusable battery, a status
// neither charging nor full, a health not good or the driver's error bit: error; a
// die-battery boot below its boot-up voltage: die; then full or charging), the die gate
// against the voltages, and no update that no battery uevent asked for takes back a boot
// the gate allowed. And every battery uevent is read: an update begins at the moment it
// is sent, or, sent before the uevent socket was bound, right after the bind.
#include "swarm/checkers/charger_model.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict state_follows_the_battery(const RunRecord& run)
{
    const Verdict model = model_verdict(run, "state_follows_the_battery", "");
    if (model.outcome != Outcome::Holds) return model;
    const ChargerModel& m = charger_model(run);
    const Journal& j = run.journal;
    // The bind of the uevent socket; a uevent reaches only the sockets bound when it is sent.
    const size_t bind = find_entry(j, "bind", "netlink:uevent ");
    const std::string followed = std::to_string(m.updates) + " updates and " + std::to_string(m.passes) + " voltage passes followed the rules";
    // A uevent socket the kernel would not make or bind ends the uevent thread, which says so.
    for (const FaultHit& hit : run.world.hits) {
        if ((hit.call != "socket" && hit.call != "bind") || !starts_with(hit.path, "netlink:uevent")) continue;
        size_t later = hit.index + 1;
        while (later < j.size() && (j[later].thread != hit.thread || j[later].kind == "fault")) ++later;
        if (log_works(run) && later < j.size() && !(j[later].kind == "kmsg" && starts_with(j[later].text, "\"<3>OC: uevent_init failed.")))
            return broken("the kernel refused the uevent socket at " + at_time(hit.ms) + ", but the uevent thread went on to " + j[later].kind + " " + j[later].text);
        break;
    }
    if (bind == NONE) {
        const size_t first = find_entry(j, "open", "/sys/power/wake_lock ");
        // No uevent thread: none to start (no first update, or the run ended with it), or the
        // kernel could not give it a thread or a socket.
        if (first == NONE || j[first].ms == run_end_ms(j) || fault_hit(run, {"socket", "bind", "thread_create"}, {}))
            return holds(followed + "; no uevent socket");
        return broken("no uevent socket was bound after the first battery update at " + at_time(j[first].ms));
    }
    if (fault_after(run, bind, "bind", "netlink:uevent") != nullptr) return holds(followed + "; the socket could not be bound");
    int read = 0;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "uevent" || !names_battery(entry_bytes(j[i]))) continue;
        int64_t due = std::max(j[i].ms, j[bind].ms);
        const size_t update = find_entry(j, "open", "/sys/power/wake_lock ", std::max(i, bind));
        if (update != NONE && j[update].ms == due) {
            ++read;
            continue;
        }
        due = paced(run, "poll", "", j[i].ms, due);
        if (due >= run_end_ms(j)) break;
        if (update == NONE || j[update].ms > due)
            return broken("the battery uevent at " + at_time(j[i].ms) + " was read by no battery update by " + at_time(due));
        ++read;
    }
    return holds(followed + "; " + std::to_string(read) + " battery uevents were read");
}

}  // namespace swarm
