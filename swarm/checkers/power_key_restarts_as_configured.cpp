// The power key restarts the phone as the command line and /proc/powerkey_debounce_ms
// configure it: in release mode a release restarts it; in long-press mode a hold of the
// hold time restarts it within 500 ms (plus the wake-ups between), and a shorter press
// never does; in recovery mode the key is not watched; and when the input devices cannot
// be watched keywatch restarts the phone at once.
#include <algorithm>

#include "swarm/checkers/key_model.h"
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict power_key_restarts_as_configured(const RunRecord& run)
{
    if (run.program != Program::Keywatch) return not_applicable("keywatch only");
    const KeyModel m = key_model(run);
    if (!m.not_applicable.empty()) return not_applicable(m.not_applicable);
    const Journal& j = run.journal;
    const size_t restart = find_entry(j, "restart");
    const int64_t restart_ms = restart == NONE ? INT64_MAX : j[restart].ms;
    const int64_t end_ms = run_end_ms(j);
    if (m.recovery) return restart == NONE ? holds("recovery mode: the key is never watched") : broken("the phone restarted in recovery mode");
    if (m.init_failed != NONE) {
        if (restart != NONE && restart_ms <= j[m.init_failed].ms + 1) return holds("the watch could not be set up: restarted at once");
        return broken("the input devices could not be watched, but the phone did not restart at once");
    }
    if (restart != NONE && m.uncertain_during(restart_ms, restart_ms)) return holds("restarted while faults held input back");
    if (!m.long_press) {
        for (const Delivered& e : m.events) {
            if (!e.power() || e.value != 0) continue;
            if (m.uncertain_during(e.ms, e.ms)) return holds("faults held input back");
            if (restart != NONE && restart < e.index)
                return broken("release mode: the phone restarted at " + at_time(restart_ms) + " before the power key was released");
            if (restart == NONE || restart_ms > e.ms + 1)
                return broken("release mode: the power key's release on " + e.path + " at " + at_time(e.ms) +
                              " did not restart the phone");
            return holds("release mode: the release at " + at_time(e.ms) + " restarted the phone");
        }
        if (restart != NONE) return broken("release mode: the phone restarted at " + at_time(restart_ms) + " without a release of the power key");
        return holds("release mode: " + std::to_string(m.events.size()) + " input events, no release");
    }
    // Long-press mode: the watch's state machine, event by event.
    bool pressed = false;
    int64_t pressed_at = 0;
    std::string pressed_on;
    bool known = true;  // false after input was held back: the state is then unknown
    for (size_t k = 0; k < m.events.size(); ++k) {
        const Delivered& e = m.events[k];
        if (restart != NONE && e.index > restart) break;
        if (m.uncertain_during(e.ms, e.ms)) {
            known = false;
            continue;
        }
        const int64_t held = e.ms - pressed_at;
        if (e.power() && e.value == 1) {
            pressed = true;
            known = true;
            pressed_at = e.ms;
            pressed_on = e.path;
            // A hold that reaches the hold time on a device that stays must restart the phone.
            int64_t deadline = e.ms + m.hold + 500;
            for (bool moved = true; moved;) {
                moved = false;
                int64_t latest = -1;
                for (int64_t t : m.wakeups)
                    if (t > e.ms && t <= deadline) latest = t;
                const int64_t next = std::max<int64_t>(e.ms + m.hold, latest) + 500;
                if (next > deadline) {
                    deadline = next;
                    moved = true;
                }
            }
            // Unless the key goes up in time, or a new press, before the watch wakes to find the
            // hold complete, starts the timing again.
            bool superseded = false;
            for (size_t n = k + 1; n < m.events.size(); ++n) {
                const Delivered& later = m.events[n];
                if (later.power() && ((later.value == 0 && later.ms <= e.ms + m.hold) || (later.value == 1 && later.ms <= deadline)))
                    superseded = true;
            }
            if (superseded || deadline > end_ms || m.gone_during(e.path, e.ms, deadline) || m.uncertain_during(e.ms, deadline)) continue;
            if (restart == NONE || restart_ms > deadline + 1)
                return broken("long-press mode: the power key held from " + at_time(e.ms) + " on " + e.path + " for " +
                              std::to_string(m.hold) + " ms did not restart the phone by " + at_time(deadline));
        } else if (e.power() && e.value == 0) {
            if (pressed && known && held > m.hold) {
                if (restart == NONE || restart_ms > e.ms + 1)
                    return broken("long-press mode: a release after " + std::to_string(held) + " ms (more than " +
                                  std::to_string(m.hold) + ") at " + at_time(e.ms) + " did not restart the phone");
                return holds("long-press mode: the release after " + std::to_string(held) + " ms restarted the phone");
            }
            pressed = false;
        } else if (pressed && known && held >= m.hold) {
            // Any other event while the key has been held long enough completes the gesture;
            // what is queued behind it is never read.
            if (restart == NONE || restart_ms > e.ms + 1)
                return broken("long-press mode: an input event at " + at_time(e.ms) + " after a hold of " + std::to_string(held) +
                              " ms (" + std::to_string(m.hold) + " asked for) did not restart the phone");
            return holds("long-press mode: restarted at an input event after a hold of " + std::to_string(held) + " ms");
        }
    }
    const std::string summary = "long-press mode, " + std::to_string(m.hold) + " ms: " + std::to_string(m.events.size()) + " input events";
    if (restart == NONE) return holds(summary + ", no restart");
    if (!known) return holds("input was held back before the restart");
    if (pressed && restart_ms - pressed_at >= m.hold) return holds(summary + ", restarted after a hold of " + std::to_string(restart_ms - pressed_at) + " ms");
    return broken("long-press mode: the phone restarted at " + at_time(restart_ms) + " though no press of " +
                  std::to_string(m.hold) + " ms was held" +
                  (pressed ? " (the key was down for " + std::to_string(restart_ms - pressed_at) + " ms on " + pressed_on + ")" : ""));
}

}  // namespace swarm
