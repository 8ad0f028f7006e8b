// The simulator takes every scenario the swarm generates, each of its lines takes effect,
// and the swarm's own model of the phone knows every command in it. Where not, the swarm
// is at fault, not the program: its scenario asks for what the simulated handset cannot do,
// and no other verdict of the run can be trusted.
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict scenario_is_accepted(const RunRecord& run)
{
    if (!run.scenario_error.empty()) return broken("the swarm cannot read the scenario: " + run.scenario_error);
    if (!run.world.unknown_commands.empty())
        return broken("the swarm's model of the phone does not know the command " + run.world.unknown_commands[0]);
    if (run.output.status == 2 && run.journal.empty())
        return broken("the simulator refused the scenario: " + run.output.err.substr(0, run.output.err.find('\n')));
    for (const Entry& e : run.journal)
        if (e.kind == "scenario-error") return broken("a scenario line failed at " + at_time(e.ms) + ": " + e.text);
    return holds();
}

}  // namespace swarm
