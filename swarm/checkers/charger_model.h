// chargescreen's charge control replayed by the system's rules: every battery update and
// every pass of the LED-update thread, thread by thread as the simulated kernel names them,
// with the attribute files as they stood at each read. What the rules say each one does
// (its reads, its kernel-log lines, its LED writes, the power-off, the wake lock) is
// compared, entry by entry, with what it did; the first departure is kept, with the
// invariant it breaks. The display state and the battery level it yields, entry by entry,
// are what the other checkers (the frames) go by.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "swarm/checkers/readings.h"

namespace swarm {

struct ChargerModel {
    // Why the run cannot be followed (no thread names, the program idles); empty if it can.
    std::string unfollowed;
    // The first departure from the rules, and the invariant it breaks.
    std::string invariant;
    std::string departure;
    size_t departure_entry = NONE;
    int updates = 0;
    int passes = 0;  // of the LED-update thread's loop
    // The display state and the battery level from each entry on (in entry order).
    std::vector<std::pair<size_t, int>> states;
    std::vector<std::pair<size_t, int>> levels;
    // The states in force at some moment between the two entries (both included).
    std::vector<int> states_between(size_t from, size_t to) const;
    std::vector<int> levels_between(size_t from, size_t to) const;
};

// The model of a chargescreen run, made once per run.
const ChargerModel& charger_model(const RunRecord& run);
// A checker's verdict from the model: broken when the first departure is of `invariant`.
Verdict model_verdict(const RunRecord& run, const std::string& invariant, const std::string& held);

}  // namespace swarm
