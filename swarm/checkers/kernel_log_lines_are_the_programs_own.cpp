// The program logs to the kernel, and every line it writes there is one of its own
// messages: one of the format strings of its sources that carries its tag ("<3>OC: " for
// chargescreen, "<6>DK: " for keywatch), with the conversions filled in, or the start of
// one where the writer cut a line at its 511 bytes. It logs unless the world keeps it
// from setting up its node of the kernel log: a path taken by something that is not the
// kernel log device (which it never opens), or a fault on the node's calls. keywatch says
// so when its command line gives it nothing, and when its battery gate finds no voltage.
#include "swarm/checkers/readings.h"
#include "swarm/checkers/registry.h"
#include "swarm/kmsg_grammar.h"

namespace swarm {
namespace {

// The scenario put something at the node's path that is not the kernel log device (the
// World holds the scenario's files, not the node the program makes itself).
bool taken(const FileState& node) { return node.exists && !(node.node == 'c' && node.major == 1 && node.minor == 11); }

}  // namespace

Verdict kernel_log_lines_are_the_programs_own(const RunRecord& run)
{
    const std::string tag = run.program == Program::Chargescreen ? "<3>OC: " : "<6>DK: ";
    const Journal& j = run.journal;
    size_t lines = 0;
    for (size_t i = 0; i < j.size(); ++i) {
        if (j[i].kind == "open" && entry_path(j[i]) == "/dev/__kmsg__" && taken(run.world.file("/dev/__kmsg__", i)))
            return broken("the program opened /dev/__kmsg__ at " + at_time(j[i].ms) + ", which is not the kernel log device");
        if (j[i].kind != "kmsg") continue;
        ++lines;
        const std::string line = entry_bytes(j[i]);
        // A line the writer cut at its 511 bytes (the kernel log takes every write whole).
        const std::string* format = format_of(line, line.size() >= 511);
        if (format == nullptr || !starts_with(*format, tag))
            return broken("the kernel-log line " + quote(line) + " at " + at_time(j[i].ms) + " is none of " +
                          program_name(run.program) + "'s messages");
    }
    // keywatch says so when its command line gives it nothing (no file, no text, a fault).
    const bool said = find_entry(j, "kmsg", quote("<6>DK: ERROR: read cmdline failed!")) != NONE;
    const bool judged = run.program == Program::Keywatch && log_works(run);
    if (judged && said == command_line(run, 1, 4096).has_value())
        return broken(said ? "keywatch said it could not read its command line, which it could" : "keywatch did not say that its command line gave it nothing");
    // Its battery gate says it has no voltage right after "batt_vol", read because
    // "batt_vol_now" gave nothing, gives nothing too.
    for (size_t i = 0; judged && i < j.size(); ++i) {
        if (j[i].kind != "open" || j[i].text != battery("batt_vol") + " r") continue;
        const size_t next = find_entry(j, "kmsg", "", i + 1);
        const bool says = next != NONE && j[next].text == quote("<6>DK: ERROR: cannot read batt_vol") && next < find_entry(j, "open", "", i + 1);
        if (says != !read_at(run, battery("batt_vol"), i, 32))
            return broken("batt_vol read at " + at_time(j[i].ms) + (says ? " gave a voltage, but keywatch said it could not read one" : " gave nothing, but keywatch did not say so"));
    }
    if (lines > 0 || j.empty()) return holds(std::to_string(lines) + " lines");
    if (taken(run.world.file("/dev/__kmsg__", 0)))
        return holds("no line: /dev/__kmsg__ is taken by something else");
    if (fault_hit(run, {}, {"/dev/__kmsg__"})) return holds("no line: faults hit the kernel log's node");
    return broken("the program wrote nothing to the kernel log, which it could have set up");
}

}  // namespace swarm
