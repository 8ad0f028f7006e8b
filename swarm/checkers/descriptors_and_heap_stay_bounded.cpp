// Only the long-lived descriptors stay open: chargescreen's kernel log, uevent socket,
// panel, console and alarm device, and keywatch's kernel log, inotify watch and the input
// devices it still watches; a run that ends at a power-off or restart may leave open what
// chargescreen's other threads were reading. Where the run takes samples, the descriptors
// stay within that bound and the heap does not grow with the run's length: the programs run
// for hours on the charger.
#include <algorithm>
#include <cstdio>
#include <map>

#include "swarm/checkers/key_model.h"
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict descriptors_and_heap_stay_bounded(const RunRecord& run)
{
    const Journal& j = run.journal;
    std::map<std::string, int> allowed;
    size_t bound;
    if (run.program == Program::Chargescreen) {
        for (const char* path : {"/dev/__kmsg__", "netlink:uevent", "/dev/graphics/fb0", "/dev/tty0", "/dev/alarm"}) allowed[path] = 1;
        bound = allowed.size();
    } else {
        const KeyModel m = key_model(run);
        allowed["/dev/__kmsg__"] = 1;
        allowed["inotify"] = 1;
        for (const std::string& path : m.watched_at_end) allowed[path] = 1;
        for (const std::string& path : m.hung_up_unseen) allowed[path] = 1;
        bound = 2 + m.most_watched;
    }
    size_t open_fds = NONE;
    for (size_t i = j.size(); i-- > 0;)
        if (j[i].kind == "open-fds") {
            open_fds = i;
            break;
        }
    // A power-off, restart or exit ends chargescreen wherever its other threads are: each
    // of them may be between the open and the close of a file it reads.
    const size_t end = end_entry(j);
    const bool ended_abruptly = run.program == Program::Chargescreen && end != NONE &&
                                (j[end].text == "poweroff" || starts_with(j[end].text, "restart") || starts_with(j[end].text, "exit"));
    constexpr int OTHER_THREADS = 3;
    std::string in_other_threads;
    if (open_fds != NONE) {
        std::vector<std::string> paths;
        split_words(j[open_fds].text, paths);
        std::map<std::string, int> count;
        for (const std::string& p : paths) ++count[p];
        int transient = 0;
        for (const auto& [path, n] : count) {
            auto found = allowed.find(path);
            const int extra = n - (found == allowed.end() ? 0 : found->second);
            if (extra <= 0) continue;
            if (ended_abruptly && (transient += extra) <= OTHER_THREADS) {
                in_other_threads += " " + path;
                continue;
            }
            if (found == allowed.end()) return broken("a descriptor is left open at the end: " + path);
            return broken(path + " is open " + std::to_string(n) + " times at the end");
        }
    }
    // Samples taken while the program runs: the descriptors stay within the bound and the
    // heap does not grow with the run's length.
    std::vector<std::pair<int64_t, long long>> heap;
    for (const Entry& e : j) {
        if (e.kind != "resources") continue;
        long long bytes = 0;
        long fds = 0;
        if (sscanf(e.text.c_str(), "heap=%lld fds=%ld", &bytes, &fds) != 2) continue;
        if (static_cast<size_t>(fds) > bound + 1)
            return broken(std::to_string(fds) + " descriptors open at " + at_time(e.ms) + ", more than " + std::to_string(bound + 1));
        heap.emplace_back(e.ms, bytes);
    }
    if (heap.size() >= 3) {
        const int64_t settled = run.scenario.until_ms / 3;
        auto base = std::find_if(heap.begin(), heap.end(), [&](const auto& s) { return s.first >= settled; });
        if (base != heap.end() && heap.back().second - base->second > 16384)
            return broken("the heap grew from " + std::to_string(base->second) + " bytes at " + at_time(base->first) + " to " +
                          std::to_string(heap.back().second) + " at " + at_time(heap.back().first));
    }
    if (!in_other_threads.empty()) return holds("held; open in other threads at the end " + j[end].text + ":" + in_other_threads);
    return holds();
}

}  // namespace swarm
