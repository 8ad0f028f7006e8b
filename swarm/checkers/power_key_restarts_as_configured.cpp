// The power key restarts the phone as the command line and /proc/powerkey_debounce_ms
// configure it, at the moment its generator worked out from the gestures it made: in
// release mode at a release; in long-press mode once a press has been held for the hold
// time, at the first input or poll timeout after that (a release only when the hold is
// strictly longer), and never for a shorter press; in recovery mode never, the program
// only sleeping a minute at a time; and at once when the input devices cannot be watched.
// The battery gate before the watch reads the driver's state once a second and the
// voltage every three.
#include <algorithm>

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
    // timeout) is, and an event is read late only behind a device's reads or the polls
    // failing in a row (tried again a second apart): `read_by` is the latest an event
    // injected at `ms` on `device` is read. The presses and releases are the world's.
    auto read_by = [&](const std::string& device, int64_t ms) {
        int64_t late = ms;
        for (int64_t before = -1; before != late;) before = late, late = paced(run, "poll", "", ms, paced(run, "read", device, ms, late));
        return late;
    };
    struct Press {
        std::string device;
        int64_t down, up;  // up: NEVER_UP while not released
    };
    constexpr int64_t NEVER_UP = INT64_MAX / 2;
    std::vector<Press> presses;
    for (const Entry& x : j) {
        std::vector<std::string> w;
        if (x.kind != "input" || split_words(x.text, w) != 0 || w.size() != 4 || w[1] != "1" || w[2] != "116") continue;
        auto open = std::find_if(presses.begin(), presses.end(), [&](const Press& p) { return p.device == w[0] && p.up == NEVER_UP; });
        if (w[3] == "1" && open == presses.end()) presses.push_back({w[0], x.ms, NEVER_UP});
        if (w[3] == "0" && open != presses.end()) open->up = x.ms;
    }
    const Expectation* hold_expected = run.expectation("hold");
    const int64_t hold = hold_expected != nullptr && !hold_expected->args.empty() ? atoll(hold_expected->args[0].c_str()) : -1;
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
    // A press whose release was read late may be measured as long enough, until it is read.
    for (const Press& p : presses)
        if (long_press && hold > 0 && restart_ms < lo && p.up != NEVER_UP && restart_ms >= p.down + hold && restart_ms <= read_by(p.device, p.up))
            return does_not_apply("the release at " + at_time(p.up) + " on " + p.device + " was read late behind failures: the hold measured was longer");
    // ... or never read at all, when its device went before the failures let it be read.
    for (const Press& p : presses)
        if (long_press && hold > 0 && restart_ms < lo && p.up != NEVER_UP && restart_ms >= p.down + hold &&
            lost_with_device(p.device, p.up, read_by(p.device, p.up)))
            return does_not_apply("the release at " + at_time(p.up) + " on " + p.device + " was lost with its device");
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
    // A device that is gone (a read says ENODEV) loses what it held, and the program lets
    // go of it until its node is made again; one the program could not open or learn of
    // hands it nothing (an event device gives a client only the events after its open).
    for (const FaultHit& hit : run.world.hits)
        if (hit.path == device && hit.call == "read" && hit.error == "ENODEV" && (hit.index >= from || find_entry(j, "open", device + " ", hit.index) >= from))
            return does_not_apply("the device was revoked at " + at_time(hit.ms) + ": its input is lost");
    if (fault_hit(run, {"open", "ioctl"}, {device}, 0, from) || fault_hit(run, {"readdir"}, {}, 0, from) || fault_hit(run, {"read"}, {"inotify"}, 0, from))
        return does_not_apply("faults kept the program from opening " + device + " before the gesture");
    // A poll that fails returns at once and the wait starts again from it, or from the end
    // of the rest that failed polls begin: while the key is held the wake-ups stay at most
    // the pressed wait (500 ms) apart from then on. A failed read delays nothing, the
    // event stays queued for the next; reads or polls that keep failing may be paced. Each
    // wait a rest adds can bring more failures within reach: paced until it settles.
    for (int64_t before = -1; before != hi;) {
        before = hi;
        hi = paced(run, "poll", "", key, paced(run, "read", device, key, hi));
        for (const FaultHit& hit : run.world.hits)
            if (long_press && hit.index >= from && hit.call == "poll" && hit.ms <= hi)
                hi = std::max(hi, std::max(lo, paced(run, "poll", "", hit.ms, hit.ms)) + 500);
    }
    if (restart_ms <= hi) return holds(gesture + " restarted the phone at " + at_time(restart_ms) + ", after the faults of its device or polls");
    if (lost_with_device(device, key, hi)) return does_not_apply("the device went before faults let its input be read");
    // A press read late is timed from then: the restart may come that much later, or never
    // when its release is read before the hold time is reached.
    if (long_press && hold > 0) {
        const int64_t delay = read_by(device, key) - key;
        auto p = std::find_if(presses.begin(), presses.end(), [&](const Press& q) { return q.device == device && q.down == key; });
        if (delay > 0 && p != presses.end() && p->up - (key + delay) < hold)
            return does_not_apply("the press was read " + std::to_string(delay) + " ms late: its release comes before the hold time");
        hi += delay;
        if (delay > 0 && restart_ms <= hi) return holds(gesture + " restarted the phone at " + at_time(restart_ms) + ", after its press was read late");
    }
    if (run_end_ms(j) <= hi) return does_not_apply("the run ended before " + at_time(hi));
    return broken(gesture + " should restart the phone by " + at_time(hi) +
                  (restart == NONE ? ", but it never restarted" : ", but it restarted only at " + at_time(restart_ms)));
}

}  // namespace swarm
