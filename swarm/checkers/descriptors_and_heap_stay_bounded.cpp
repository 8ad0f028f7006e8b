// Only the long-lived descriptors stay open: chargescreen's kernel log, uevent socket,
// panel, console and alarm device, and keywatch's kernel log, inotify watch and one for
// each event device still there; a run that ends at a power-off or restart may leave open
// what chargescreen's other threads were reading. Where the run takes samples, the
// descriptors stay within that bound and the heap does not grow with the run's length:
// the programs run for hours on the charger.
#include <algorithm>
#include <cstdio>
#include <map>

#include "swarm/checkers/readings.h"

namespace swarm {

Verdict descriptors_and_heap_stay_bounded(const RunRecord& run)
{
    const Journal& j = run.journal;
    std::map<std::string, int> allowed = {{"/dev/__kmsg__", 1}};
    size_t bound = 5;
    for (const char* path : {"netlink:uevent", "/dev/graphics/fb0", "/dev/tty0", "/dev/alarm"})
        if (run.program == Program::Chargescreen) allowed[path] = 1;
    if (run.program == Program::Keywatch) {
        allowed["inotify"] = 1;
        bound = 2;
        for (const Line& line : run.scenario.lines) {
            if (line.words.size() < 2 || !starts_with(line.words[1], "/dev/input/")) continue;
            const std::string& p = line.words[1];
            // Each device still there, and not revoked since the program opened it, once.
            size_t opened = 0, revoked = 0;
            for (size_t i = 0; i < j.size(); ++i) {
                if (j[i].kind == "open" && entry_path(j[i]) == p) opened = i;
                if (j[i].kind == "input-hangup" && j[i].text == p) revoked = i;
            }
            const FileState node = run.world.file(p, j.empty() ? 0 : j.size() - 1);
            const bool there = node.exists && node.node == 'c' && node.major == 13 && node.minor >= 64 && node.extra != "noid";
            bound += line.words[0] == "node";
            // A failed poll or directory-watch read tells nothing: a device that went while
            // they failed may stay open.
            allowed[p] = (there && revoked <= opened) || fault_hit(run, {"poll"}, {}, opened) || fault_hit(run, {"read"}, {"inotify"}, opened);
        }
    }
    // A power-off, restart or exit ends chargescreen wherever its other threads are: each
    // of them may be between the open and the close of a file it reads.
    const size_t end = end_entry(j);
    const bool abrupt = run.program == Program::Chargescreen && end != NONE && !starts_with(j[end].text, "time-limit") && j[end].text != "scenario";
    int others = 3;
    std::string in_other_threads;
    for (size_t i = j.size(); i-- > 0;) {
        if (j[i].kind != "open-fds") continue;
        std::vector<std::string> paths;
        split_words(j[i].text, paths);
        std::map<std::string, int> count;
        for (const std::string& p : paths) ++count[p];
        for (const auto& [path, n] : count) {
            const int extra = n - allowed[path];
            if (extra <= 0) continue;
            if (abrupt && (others -= extra) >= 0) {
                in_other_threads += " " + path;
                continue;
            }
            return broken(allowed[path] ? path + " is open " + std::to_string(n) + " times at the end" : "a descriptor is left open at the end: " + path);
        }
        break;
    }
    std::vector<std::pair<int64_t, long long>> heap;
    for (const Entry& e : j) {
        long long bytes = 0;
        long fds = 0;
        if (e.kind != "resources" || sscanf(e.text.c_str(), "heap=%lld fds=%ld", &bytes, &fds) != 2) continue;
        if (static_cast<size_t>(fds) > bound + 1) return broken(std::to_string(fds) + " descriptors open at " + at_time(e.ms) + ", more than " + std::to_string(bound + 1));
        heap.emplace_back(e.ms, bytes);
    }
    auto base = std::find_if(heap.begin(), heap.end(), [&](const auto& s) { return s.first >= run.scenario.until_ms / 3; });
    if (heap.size() >= 3 && base != heap.end() && heap.back().second - base->second > 16384)
        return broken("the heap grew from " + std::to_string(base->second) + " bytes at " + at_time(base->first) + " to " +
                      std::to_string(heap.back().second) + " at " + at_time(heap.back().first));
    return holds(in_other_threads.empty() ? "held" : "held; open in other threads at the end " + j[end].text + ":" + in_other_threads);
}

}  // namespace swarm
