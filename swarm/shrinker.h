// Shrinking a failing case: fewer scenario lines, faults that fire fewer times, fewer
// thread switches, as long as the same invariant still fails.
#pragma once

#include <functional>
#include <string>

#include "swarm/checkers/readings.h"
#include "swarm/generator.h"

namespace swarm {

// Runs a candidate and tells whether the invariant being shrunk for still fails (with its
// verdict in `verdict`).
using Probe = std::function<bool(const Case& candidate, Verdict& verdict)>;

struct Shrunk {
    Case c;
    Verdict verdict;
    int runs = 0;
    size_t lines_before = 0;
    size_t lines_after = 0;
};

// Delta debugging over the scenario's lines (the "until" line stays; an expectation goes
// with any line it rests on), then over each fault
// line's repetitions, the run's length and the switches. At most `max_runs` probes.
Shrunk shrink(const Case& failing, const Verdict& verdict, const Probe& probe, int max_runs);

std::vector<std::string> scenario_lines(const std::string& text);

}  // namespace swarm
