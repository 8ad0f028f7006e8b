// A run ends only as the program may end: at the scenario's end or its time limit, with a
// power-off (chargescreen), with a restart for its own reason ("oem-33" for chargescreen,
// "oem-88" for keywatch), or with the exit that follows a restart the kernel refused, each
// with the simulator's matching exit status; never with a crash, a sanitizer report, a hang,
// a thread that never blocks ("end busy-loop") or threads that can never run again
// ("end idle", "end deadlock").
#include <cstring>

#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict ran_to_a_proper_end(const RunRecord& run)
{
    const RunOutput& out = run.output;
    if (out.timed_out) return broken("the run did not finish within its real-time limit: the simulator hung");
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer"}) {
        size_t found = out.err.find(marker);
        if (found != std::string::npos) {
            size_t start = out.err.rfind('\n', found);
            start = start == std::string::npos ? 0 : start + 1;
            return broken("sanitizer report: " + out.err.substr(start, out.err.find('\n', found) - start));
        }
    }
    if (out.signalled) return broken("the run was killed by signal " + std::to_string(out.signal) + " (" + strsignal(out.signal) + ")");
    size_t end = end_entry(run.journal);
    if (end == NONE) return broken("the run ended without its end line (exit status " + std::to_string(out.status) + ")");
    const Entry& e = run.journal[end];
    const std::string& why = e.text;
    if (why == "busy-loop") return broken("a thread ran without ever blocking at " + at_time(e.ms) + " (end busy-loop): a busy loop");
    if (why == "idle") return broken("at " + at_time(e.ms) + " no thread could ever run again while the run was not over (end idle): a deadlock");
    if (starts_with(why, "deadlock")) return broken("deadlock at " + at_time(e.ms) + ": " + why);
    const bool chargescreen = run.program == Program::Chargescreen;
    // The programs exit only when a restart returned: the scenario made the reboot call fail.
    const bool proper = why == "time-limit" || why == "scenario" || (why == "poweroff" && chargescreen) ||
                        why == (chargescreen ? "restart oem-33" : "restart oem-88") ||
                        (why == (chargescreen ? "exit 0" : "exit 1") && fault_hit(run, {"reboot"}, {}));
    if (!proper) return broken("the run ended in a way the program never should: end " + why + " at " + at_time(e.ms));
    if (out.status != (why == "exit 1" ? 1 : 0))
        return broken("the simulator's exit status is " + std::to_string(out.status) + " after end " + why);
    return holds();
}

}  // namespace swarm
