// The alarm chargescreen arms is the one its generator chose from the userdata partition's
// alarm lists: the earliest listed time later than the wall clock less 15 s, and none when
// no listed time is due (or the program idles, or there is no alarm device); it stays
// armed until it fires, and its firing restarts the phone with "oem-33", which nothing
// else does.
#include <algorithm>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict offmode_alarm_is_armed_and_fires(const RunRecord& run)
{
    if (run.program != Program::Chargescreen) return does_not_apply("chargescreen only");
    const Journal& j = run.journal;
    // A call of the alarm thread that fails leaves the partition, its lists, the clock or
    // the alarm device unknown (or the thread is never made): what it would arm is too. A
    // failed wait is what this invariant follows.
    for (const FaultHit& hit : run.world.hits)
        if (hit.call == "mount" || hit.call == "umount" || hit.call == "gettimeofday" || hit.call == "mkdir" || hit.call == "thread_create" ||
            ((starts_with(hit.path, "/proc/emmc") || starts_with(hit.path, "/offalarm") || starts_with(hit.path, "/dev/alarm") ||
              starts_with(hit.path, "/dev/block")) &&
             hit.request != "ALARM_WAIT"))
            return does_not_apply("faults hit the alarm's files or calls");
    const Expectation* e = run.expectation("alarm");
    if (e == nullptr || e->args.empty()) return does_not_apply("the generator chose no alarm for this scenario");
    const std::string chosen = e->args[0];
    const size_t set = find_entry(j, "alarm-set");
    // A power-off or a restart ends the alarm thread wherever it is.
    const size_t end = end_entry(j);
    const bool went_off = end != NONE && j[end].text != "time-limit" && j[end].text != "scenario";
    if (chosen == "0" && set != NONE) return broken("an alarm was armed (" + j[set].text + ") though none is due");
    if (chosen != "0" && set == NONE) {
        if (went_off) return holds("the phone went off (end " + j[end].text + ") before the alarm was armed");
        return broken("no alarm was armed, but " + chosen + " is the earliest time due");
    }
    if (set != NONE && j[set].text != "type=0 sec=" + chosen + " nsec=0")
        return broken("the alarm armed is " + j[set].text + ", but the earliest listed time later than the wall clock less 15 s is " + chosen);
    // The armed alarm stays armed, through signals, until it fires or the wait fails.
    int64_t due = INT64_MAX;
    if (set != NONE) {
        const size_t wait = find_entry(j, "alarm-wait", "", set);
        for (size_t i = 0; wait != NONE && i < j.size() && due == INT64_MAX; ++i) {
            if (j[i].kind == "alarm-ioctl-failed" && j[i].text.find("Interrupted") == std::string::npos) break;
            if (j[i].kind != "alarm-fire" || (i < set && !starts_with(j[i].text, "mask="))) continue;
            if (!starts_with(j[i].text, "mask="))
                return broken("the alarm armed at " + at_time(j[set].ms) + " was no longer armed when it fired at " + at_time(j[i].ms));
            due = std::max(j[i].ms, j[wait].ms);
        }
    }
    const size_t restart = find_entry(j, "restart", "\"oem-33\"");
    if (restart != NONE && (due == INT64_MAX || j[restart].ms < due))
        return broken("the phone restarted with oem-33 at " + at_time(j[restart].ms) + " though no alarm fired");
    if (due != INT64_MAX && restart == NONE) {
        if (went_off && j[end].ms <= due) return holds("the phone went off first");
        if (run_end_ms(j) > due) return broken("the alarm fired at " + at_time(due) + " but the phone did not restart with oem-33");
    }
    if (restart != NONE && j[restart].ms > due + 1) return broken("the alarm fired at " + at_time(due) + " but the restart came at " + at_time(j[restart].ms));
    if (set == NONE) return holds("no alarm due, none armed");
    return holds("armed " + chosen + (restart != NONE ? ", fired and restarted" : due != INT64_MAX ? ", fired" : ""));
}

}  // namespace swarm
