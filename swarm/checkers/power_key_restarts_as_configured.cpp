// The power key restarts the phone as the command line and /proc/powerkey_debounce_ms
// configure it, at the moment its generator worked out from the gestures it made: in
// release mode at a release; in long-press mode once a press has been held for the hold
// time, at the first input or poll timeout after that (a release only when the hold is
// strictly longer), and never for a shorter press; in recovery mode never, the program
// only sleeping a minute at a time; and at once when the input devices cannot be watched.
// The battery gate before the watch reads the driver's state once a second and the
// voltage every three.
#include <algorithm>
#include <map>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict power_key_restarts_as_configured(const RunRecord& run)
{
    if (run.program != Program::Keywatch) return does_not_apply("keywatch only");
    const Journal& j = run.journal;
    // The battery gate's waits, which decide when watching starts: the driver's state is
    // read once a second, the voltage every three.
    for (const auto& [name, pace] : {std::pair<const char*, int64_t>{"batt_state", 1000}, {"batt_vol_now", 3000}}) {
        int64_t previous = -1;
        for (const Entry& x : j) {
            if (x.kind != "open" || x.text != battery(name) + " r") continue;
            if (previous >= 0 && x.ms - previous != pace)
                return broken(std::string("the battery gate read ") + name + " at " + at_time(previous) + " and again at " + at_time(x.ms) + ", not " + at_time(pace) + " later");
            previous = x.ms;
        }
    }
    // A read of the directory watch is reported as failed only when the kernel failed it:
    // a record with no name (an overflow) is a whole record.
    if (run.output.err.find("could not get event, ") != std::string::npos && !fault_hit(run, {"read"}, {"inotify"}))
        return broken("keywatch reported a failed read of its directory watch, but no read of it failed");
    const Expectation* e = run.expectation("restart");
    if (e == nullptr) e = run.expectation("none");
    if (e == nullptr || e->args.empty()) return does_not_apply("the generator expected nothing of this scenario");
    // Recovery mode idles for ever in sleeps of a minute and never touches the input devices.
    if (e->args.front() == "recovery" && !fault_hit(run, {"open", "read"}, {"/proc/cmdline"}))
        for (const Entry& x : j)
            if ((x.kind == "sleep" && x.text != "60") || x.kind == "inotify_init" || (x.kind == "open" && starts_with(x.text, "/dev/input/")))
                return broken("in recovery mode the program went to " + x.kind + " " + x.text + " at " + at_time(x.ms));
    const size_t restart = find_entry(j, "restart");
    const int64_t restart_ms = restart == NONE ? INT64_MAX : j[restart].ms;
    // The mode, the hold time and the battery gate are what these files say: a fault on
    // them changes what the program may read there.
    if (fault_hit(run, {"open", "read"}, {"/proc/cmdline", "/proc/powerkey_debounce_ms", BATTERY}))
        return does_not_apply("faults hit the files the mode, the hold time or the battery gate come from");
    // Without the directory watch nothing can be watched: the phone restarts at once.
    const size_t init = find_entry(j, "inotify_init");
    if (init != NONE && fault_hit(run, {"inotify_init", "inotify_add_watch", "opendir"}, {}, init)) {
        if (restart_ms == j[init].ms) return holds("the devices could not be watched: restarted at once");
        return broken("the input devices could not be watched from " + at_time(j[init].ms) + ", but the phone did not restart then");
    }
    const bool long_press = e->args.back() == "long";
    // A hold is timed from the moment its press is read to the moment its release (or a
    // timeout) is: behind reads or polls that fail two or more times in a row, which are
    // tried again a second apart, either may be read up to a second late, and the hold
    // comes out that much shorter or longer.
    auto hold_unknown = [&](int64_t from_ms, int64_t to_ms) {
        std::map<std::string, int64_t> previous;  // a device's or the poll's failure before, if one came within a second
        for (const FaultHit& hit : run.world.hits) {
            if ((hit.call != "poll" && (hit.call != "read" || !starts_with(hit.path, "/dev/input/"))) || hit.ms > to_ms) continue;
            auto found = previous.find(hit.call + hit.path);
            if (hit.ms >= from_ms && found != previous.end() && hit.ms - found->second <= 1000) return long_press;
            previous[hit.call + hit.path] = hit.ms;
        }
        return false;
    };
    // A device unplugged (revoked, or its node removed) while its reads or the polls kept
    // failing loses what it had queued, a release among it: the program then times a
    // hold that never ended. The kernel drops a gone device's queue; its node's removal
    // makes the program let go of it.
    auto lost_with_device = [&](const std::string& device, int64_t from_ms, int64_t to_ms) {
        for (size_t i = 0; i < j.size() && j[i].ms <= to_ms; ++i) {
            if (j[i].ms < from_ms) continue;
            const bool gone = j[i].kind == "input-hangup" || j[i].kind == "remove" || j[i].kind == "input-unlink";
            if (!gone || (!device.empty() && j[i].text != device)) continue;
            for (const FaultHit& hit : run.world.hits)
                if ((hit.call == "poll" || (hit.call == "read" && hit.path == j[i].text)) && hit.ms <= j[i].ms && hit.ms + 1000 >= j[i].ms)
                    return true;
        }
        return false;
    };
    const bool none = e->kind == "none";
    if (none && restart == NONE) return holds(e->args.back() + " mode: no gesture asked for a restart, and none came");
    if (!none && e->args.size() < 5) return does_not_apply("an expectation without its gesture");
    // Holds are timed by the clock: one that could not be read leaves unknown the holds it
    // timed, and whether one of them was complete before this gesture's.
    if (long_press && fault_hit(run, {"clock_gettime"}, {}, 0, restart)) return does_not_apply("the clock could not be read: the holds are unknown");
    const int64_t lo = none ? INT64_MAX : parse_ms(e->args[0]), key = none ? 0 : parse_ms(e->args[3]);
    if (restart_ms < lo && hold_unknown(restart_ms - 1000, restart_ms)) return does_not_apply("reads or polls that kept failing lengthened the hold measured");
    if (restart_ms < lo && long_press && lost_with_device("", 0, restart_ms))
        return does_not_apply("a device went while faults held its input back: a release may be lost with it");
    // The kernel keeps a device whose node is unlinked, for the clients that hold it: the
    // program lets go of it when its directory watch says so, and while reads of the
    // watch fail it may go on reading that device.
    for (size_t i = 0; i < j.size() && j[i].ms <= restart_ms && restart_ms < lo; ++i)
        if (j[i].kind == "input-unlink" && fault_hit(run, {"read"}, {"inotify"}, i, restart))
            return does_not_apply("a read of the directory watch failed after " + j[i].text + " was unlinked at " + at_time(j[i].ms));
    if (none) return broken(e->args.back() + " mode: the phone restarted at " + at_time(restart_ms) + ", though no gesture asked for it");
    int64_t hi = parse_ms(e->args[1]);
    const std::string& device = e->args[2];
    const std::string gesture = (long_press ? "the hold from " : "the release at ") + at_time(key) + " on " + device;
    const size_t from = entry_at(j, key);
    if (restart_ms < lo) return broken(gesture + " should restart the phone from " + at_time(lo) + ", but it restarted at " + at_time(restart_ms));
    if (restart_ms <= hi) return holds(gesture + " restarted the phone at " + at_time(restart_ms));
    // A device that is gone (a read says ENODEV) loses what it held; one the program could
    // not open or learn of hands it nothing (an event device gives a client only the
    // events after its open).
    for (const FaultHit& hit : run.world.hits)
        if (hit.index >= from && hit.path == device && hit.call == "read" && hit.error == "ENODEV")
            return does_not_apply("the device was revoked at " + at_time(hit.ms) + ": its input is lost");
    if (fault_hit(run, {"open", "ioctl"}, {device}, 0, from) || fault_hit(run, {"readdir"}, {}, 0, from) || fault_hit(run, {"read"}, {"inotify"}, 0, from))
        return does_not_apply("faults kept the program from opening " + device + " before the gesture");
    // A poll that fails returns at once and the wait starts again from it: the wake-ups
    // move, but while the key is held they stay at most the pressed wait (500 ms) apart, so
    // a complete hold is seen within that. A failed read delays nothing, the event stays
    // queued for the next; reads or polls that keep failing may be paced.
    for (const FaultHit& hit : run.world.hits)
        if (long_press && hit.index >= from && hit.call == "poll" && hit.ms <= hi) hi = std::max(hi, lo + 500);
    // Each wait a rest adds can bring more failures within reach: paced until it settles.
    for (int64_t before = -1; before != hi;) before = hi, hi = paced(run, "poll", "", key, paced(run, "read", device, key, hi));
    if (restart_ms <= hi) return holds(gesture + " restarted the phone at " + at_time(restart_ms) + ", after the faults of its device or polls");
    if (lost_with_device(device, key, hi)) return does_not_apply("the device went before faults let its input be read");
    if (hold_unknown(key - 1000, hi)) return does_not_apply("reads or polls that kept failing shortened the hold measured");
    if (run_end_ms(j) <= hi) return does_not_apply("the run ended before " + at_time(hi));
    return broken(gesture + " should restart the phone by " + at_time(hi) +
                  (restart == NONE ? ", but it never restarted" : ", but it restarted only at " + at_time(restart_ms)));
}

}  // namespace swarm
