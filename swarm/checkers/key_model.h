// keywatch's input as the swarm reads it from a run: which devices it watches, the
// events that reach it, and the times at which faults or hang-ups leave what it saw
// uncertain. The power-key invariant and the descriptor bound both read it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "swarm/checkers/readings.h"

namespace swarm {

struct Delivered {
    size_t index;
    int64_t ms;
    std::string path;
    int type, code, value;
    bool power() const { return type == 1 && code == 116; }
};

struct KeyModel {
    std::string not_applicable;  // why nothing can be said
    bool recovery = false;
    bool long_press = false;
    int hold = 1000;
    size_t init_failed = NONE;  // entry at which the watch could not be set up
    std::vector<Delivered> events;
    std::set<std::string> watched_at_end;
    // Hung up while polls failed: the program may never have learnt that they went.
    std::set<std::string> hung_up_unseen;
    size_t most_watched = 0;
    std::vector<std::pair<int64_t, int64_t>> uncertain;  // the program may see input late or not at all
    std::vector<int64_t> wakeups;                         // moments that start the wait's timeout anew
    std::map<std::string, std::vector<int64_t>> gone;     // device paths and when they went away

    bool uncertain_during(int64_t from, int64_t to) const
    {
        for (const auto& [a, b] : uncertain)
            if (a <= to && b >= from) return true;
        return false;
    }
    bool gone_during(const std::string& path, int64_t from, int64_t to) const
    {
        auto found = gone.find(path);
        if (found == gone.end()) return false;
        for (int64_t t : found->second)
            if (t >= from && t <= to) return true;
        return false;
    }
};

KeyModel key_model(const RunRecord& run);

}  // namespace swarm
