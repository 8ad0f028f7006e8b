/*
 * Builds a KeyModel from one keywatch run by replaying its journal against the world's file states
 * and fault hits. It reads the command line and debounce file for the mode, then walks every entry
 * from inotify_init on, tracking which input devices are watched and collecting delivered events,
 * removals and wake-ups. Later passes add node changes, read failures and fault hits as wake-ups
 * or uncertain time windows. The result is only meaningful after the command-line open; with no
 * inotify_init it carries just the mode.
 */
#include "swarm/checkers/key_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace swarm {
namespace {

// Only a character node 13 with minor 64 or more, and no "noid" in its extra text, counts as an
// event device; anything else opened under /dev/input is never watched.
bool is_event_device(const FileState& node)
{
    return node.exists && node.node == 'c' && node.major == 13 && node.minor >= 64 && node.extra.find("noid") == std::string::npos;
}

}  // namespace

KeyModel key_model(const RunRecord& run)
{
    KeyModel m;
    const Journal& j = run.journal;
    const World& w = run.world;
    const size_t cmdline_open = find_entry(j, "open", "/proc/cmdline ");
    if (cmdline_open == NONE) {
        m.not_applicable = "the program never read the command line";
        return m;
    }
    // An unreadable command line counts as an empty one.
    const std::string cmdline = w.read_opened("/proc/cmdline", cmdline_open, 4096).value_or("");
    // Table order decides: only the first token found sets the mode, so a line holding both
    // "power_test" and "recovery" leaves recovery false.
    static const std::pair<const char*, int> gates[] = {
        {"androidboot.mode=mfgkernel", 0}, {"androidboot.mode=9kramdump", 0}, {"androidboot.mode=9kramdump2sd", 0},
        {"androidboot.mode=power_test", 0}, {"androidboot.mode=offmode_charging", 1}, {"androidboot.mode=recovery", 2}};
    for (const auto& [token, gate] : gates)
        if (cmdline.find(token) != std::string::npos) {
            m.recovery = gate == 2;
            break;
        }
    // Any one of these tokens turns long-press on; none of them turns it off.
    for (const char* token : {"torvik", "androidboot.mode=mfgkernel", "androidboot.mode=9kramdump"})
        if (cmdline.find(token) != std::string::npos) m.long_press = true;
    const size_t debounce = find_entry(j, "open", "/proc/powerkey_debounce_ms ");
    if (debounce != NONE) {
        std::optional<std::string> value = w.read_opened("/proc/powerkey_debounce_ms", debounce, 32);
        // A debounce of 0 or one that does not parse as 1 or more keeps the default hold of 1000
        // and leaves the mode as the command line set it.
        if (value && attr_number(*value) >= 1) {
            m.hold = attr_number(*value);
            m.long_press = true;
        }
    }
    const size_t init = find_entry(j, "inotify_init");
    if (init == NONE) return m;  // never got to watching (recovery, or the battery gate)
    const size_t watch = find_entry(j, "inotify_add_watch", "/dev/input ", init);
    const size_t scan = watch == NONE ? NONE : find_entry(j, "opendir", "/dev/input", watch);
    // init_failed points at the watch entry when there is one, else at inotify_init, so a caller
    // gets a time even when the watch was never added.
    if (watch == NONE || !w.directory_exists("/dev/input", watch) || w.failure("/dev/input", "open", watch) != 0 || scan == NONE)
        m.init_failed = watch == NONE ? init : watch;
    // A fault on any watch call leaves everything from inotify_init to the end of the run
    // uncertain.
    if (fault_hit(run, {"inotify_init", "inotify_add_watch", "opendir", "readdir"}, {}))
        m.uncertain.emplace_back(j[init].ms, INT64_MAX);

    // Which devices the program watches, entry by entry: opened as event devices, until
    // they are removed or hung up.
    std::map<std::string, size_t> watched;  // path -> entry of its open
    // True unless the world shows the path missing at some change after its open and up to entry
    // `at`; a device removed and recreated in between still counts as gone.
    auto still_there = [&](const std::string& path, size_t opened, size_t at) {
        for (size_t p : w.changes_of(path))
            if (p > opened && p <= at && !w.file(path, p).exists) return false;
        return true;
    };
    for (size_t i = init; i < j.size(); ++i) {
        const Entry& e = j[i];
        if (e.kind == "open" && starts_with(e.text, "/dev/input/")) {
            const std::string path = entry_path(e);
            // A device whose open or probe failed is taken for no event device.
            if (is_event_device(w.file(path, i)) && w.failure(path, "open", i) == 0 && w.failure(path, "ioctl", i) == 0 &&
                !w.faulted_after_open(path, i, {"open", "ioctl"}))
                watched[path] = i;
            // A fault on this path within the open and the next four entries leaves 2 s of input
            // uncertain.
            if (fault_hit(run, {}, {path}, i, i + 4)) m.uncertain.emplace_back(e.ms, e.ms + 2000);
        } else if (e.kind == "input-hangup") {
            // A hang-up counts as unseen only for a watched device with a poll fault at or after
            // it.
            if (watched.count(e.text) != 0 && fault_hit(run, {"poll"}, {}, i)) m.hung_up_unseen.insert(e.text);
            watched.erase(e.text);
            m.gone[e.text].push_back(e.ms);
            m.wakeups.push_back(e.ms);
        } else if (e.kind == "input") {
            std::vector<std::string> words;
            split_words(e.text, words);
            // Input text is "path type code value"; lines of any other shape are skipped.
            if (words.size() != 4) continue;
            auto found = watched.find(words[0]);
            if (found == watched.end()) continue;
            if (!still_there(words[0], found->second, i)) {
                watched.erase(found);
                continue;
            }
            m.events.push_back({i, e.ms, words[0], atoi(words[1].c_str()), atoi(words[2].c_str()), atoi(words[3].c_str())});
            m.wakeups.push_back(e.ms);
        } else if (e.kind == "poll-fail") {
            m.wakeups.push_back(e.ms);
            // An EINTR failure is an ordinary wake-up; any other error leaves the next 1.5 s
            // uncertain.
            if (e.text != strerror(EINTR)) m.uncertain.emplace_back(e.ms, e.ms + 1500);
        } else if (e.kind == "fault" && starts_with(e.text, "read /dev/input/") && e.text.size() > 7 &&
                   e.text.compare(e.text.size() - 7, 7, " ENODEV") == 0) {
            // A read that says the device is gone (it was revoked): the program drops it.
            const std::string path = entry_path(Entry{0, "", e.text.substr(5)});
            // substr(5) drops the leading "read " so the rest reads like an open's text for
            // entry_path.
            if (watched.erase(path) != 0) m.gone[path].push_back(e.ms);
        }
        // Counted after every entry, so most_watched is the peak number of devices both watched
        // and still present.
        size_t now_watched = 0;
        for (const auto& [path, opened] : watched)
            if (still_there(path, opened, i)) ++now_watched;
        m.most_watched = std::max(m.most_watched, now_watched);
    }
    for (const auto& [path, opened] : watched)
        if (still_there(path, opened, j.size() - 1)) m.watched_at_end.insert(path);
    // Node changes in the directory wake the watch; removals take devices away.
    int64_t last_poll_fault_ms = INT64_MIN;
    for (const FaultHit& hit : run.world.hits)
        if (hit.call == "poll") last_poll_fault_ms = std::max(last_poll_fault_ms, hit.ms);
    // E.g. a last poll fault at 9000 ms with the journal ending at 10400 ms gives true, since 9000
    // ≥ 8900.
    const bool polls_fail_to_the_end = !j.empty() && last_poll_fault_ms >= j.back().ms - 1500;
    std::set<std::string> paths;
    for (size_t i = 0; i < j.size(); ++i)
        if (j[i].kind == "open" && starts_with(j[i].text, "/dev/input/")) paths.insert(entry_path(j[i]));
    // Scenario lines can name devices the program never opened, so their changes still become
    // wake-ups and removals.
    for (const Line& line : run.scenario.lines)
        if (line.words.size() >= 2 && starts_with(line.words[1], "/dev/input/")) paths.insert(line.words[1]);
    for (const std::string& path : paths) {
        const auto changes = w.change_times_of(path);
        for (const auto& [p, ms] : changes) {
            // Changes the world records past the journal's last entry are ignored.
            if (p >= j.size()) continue;
            m.wakeups.push_back(ms);
            if (!w.file(path, p).exists) {
                m.gone[path].push_back(ms);
                // Removed while every poll fails to the end of the run: neither the directory
                // watch nor a hang-up can reach the program, so it may hold the device still.
                if (polls_fail_to_the_end && fault_hit(run, {"poll"}, {}, p)) m.hung_up_unseen.insert(path);
            }
            // A read failure of a device holds its input back until it heals.
            if (w.failure(path, "read", p) != 0) {
                int64_t healed = INT64_MAX;
                for (const auto& [q, healed_ms] : changes)
                    if (q > p && q < j.size() && w.failure(path, "read", q) == 0) {
                        healed = healed_ms;
                        break;
                    }
                // Uncertain until 2 s after the first later change with no read failure, or for
                // ever when none heals it.
                m.uncertain.emplace_back(ms, healed == INT64_MAX ? INT64_MAX : healed + 2000);
            }
        }
    }
    for (const auto& [at, error] : w.inotify_failures)
        if (at < j.size()) m.wakeups.push_back(j[at].ms);
    for (const FaultHit& hit : w.hits)
        if (hit.call == "poll" || hit.call == "clock_gettime" || starts_with(hit.path, "/dev/input"))
            m.uncertain.emplace_back(hit.ms, hit.ms + 2000);
    // Wake-ups are pushed from several passes out of time order; sorting them lets callers scan
    // them in order.
    std::sort(m.wakeups.begin(), m.wakeups.end());
    return m;
}

}  // namespace swarm
