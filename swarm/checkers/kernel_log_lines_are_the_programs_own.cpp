// Every line the program writes to the kernel log is one of its own messages: one of the
// format strings of its sources that carries its tag ("<3>OC: " for chargescreen,
// "<6>DK: " for keywatch), with the conversions filled in, or the start of one where the
// writer cut a line at its 511 bytes.
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"
#include "swarm/kmsg_grammar.h"

namespace swarm {

Verdict kernel_log_lines_are_the_programs_own(const RunRecord& run)
{
    const std::string tag = run.program == Program::Chargescreen ? "<3>OC: " : "<6>DK: ";
    const Journal& j = run.journal;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind != "kmsg") continue;
        const std::string line = entry_bytes(j[i]);
        // A line the writer cut at its 511 bytes (the kernel log takes every write whole).
        const bool cut = line.size() >= 511;
        const std::string* format = format_of(line, cut);
        if (format == nullptr || !starts_with(*format, tag))
            return broken("the kernel-log line " + quote(line) + " at " + at_time(j[i].ms) + " is none of " +
                          program_name(run.program) + "'s messages");
    }
    return holds();
}

}  // namespace swarm
