// The invariants: what must hold on every run, whatever the handset and its scenario. Each
// is one function, in the file of its name in this folder, that reads the run (its
// scenario, journal, standard error, the panel's pages) and gives a verdict: it holds, it
// does not apply, or it is broken, with a one-line explanation. An invariant does not
// apply only where the world took away what it rests on (a fault on the file it reads,
// say), by a kernel fact or a rule of the system that the checker names; it learns that
// from the scenario and the faults the simulator reports, never from what the program did.
#pragma once

#include <string>
#include <vector>

#include "swarm/checkers/readings.h"

namespace swarm {

struct Checker {
    const char* name;
    Verdict (*check)(const RunRecord& run);
};
const std::vector<Checker>& checkers();  // in the order they run
const Checker* checker_named(const std::string& name);

struct Finding {
    std::string checker;
    Verdict verdict;
};
std::vector<Finding> check_run(const RunRecord& run);
const Finding* first_failure(const std::vector<Finding>& findings);  // nullptr when none broke

}  // namespace swarm
