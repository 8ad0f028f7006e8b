/*
 * Reads a finished run back for the checkers and finds places and faults in it. The constructor
 * parses the journal and the scenario, builds the World from both, and collects the scenario's "#
 * expect" comment lines. The helpers find journal entries by kind, text prefix or time, and join
 * them with the World's file states and fault hits. read_at gives a value only when the file was a
 * regular file at that entry and its thread's next entries report no open or read fault on it.
 */
#include "swarm/checkers/readings.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "swarm/generator.h"

namespace swarm {

const char* outcome_name(Outcome o) { return o == Outcome::Holds ? "holds" : o == Outcome::DoesNotApply ? "does not apply" : "BROKEN"; }
Verdict holds(const std::string& why) { return Verdict{Outcome::Holds, why}; }
Verdict does_not_apply(const std::string& why) { return Verdict{Outcome::DoesNotApply, why}; }
Verdict broken(const std::string& why) { return Verdict{Outcome::Broken, why}; }

// Indexes follow DisplayState's enumerators, CHARGING_ERROR at 0 to CHARGING_OFF at 4, so -1 and
// any other out-of-range number give "no state".
const char* state_name(int state)
{
    static const char* const names[] = {"CHARGING_ERROR", "CHARGING_FULL", "CHARGING_CHARGING", "CHARGING_DIE", "CHARGING_OFF"};
    return state >= 0 && state <= 4 ? names[state] : "no state";
}

RunRecord::RunRecord(Program p, const std::string& d, const std::string& scenario_text, const RunOutput& o)
    : program(p), dir(d), journal(parse_journal(o.journal)), output(o), world(Scenario{}, Journal{})
{
    if (parse_scenario(scenario_text, scenario, scenario_error) != 0) scenario = Scenario{};
    // The initializer list can give the World only an empty scenario, since the scenario is parsed
    // in the body; here it is rebuilt from the parsed scenario, or from an empty one when parsing
    // failed and scenario_error says why.
    world = World(scenario, journal);
    std::istringstream in(scenario_text);
    for (std::string line; std::getline(in, line);) {
        if (!starts_with(line, "# expect ") || line.find(':') == std::string::npos) continue;
        Expectation e;
        // The tags lie between "# expect " (9 characters) and the first colon; after it come the
        // kind, then the arguments. For example, "# expect r a: poweroff" gives the tags r and a,
        // the kind poweroff, and no arguments.
        std::istringstream tags(line.substr(9, line.find(':') - 9)), words(line.substr(line.find(':') + 1));
        for (std::string tag; tags >> tag;) e.tags.push_back(tag);
        words >> e.kind;
        for (std::string word; words >> word;) e.args.push_back(word);
        expectations.push_back(e);
    }
}

// With several expectations of one kind, the first in the scenario wins. The pointer stays valid
// while the record lives.
const Expectation* RunRecord::expectation(const std::string& kind) const
{
    for (const Expectation& e : expectations)
        if (e.kind == kind) return &e;
    return nullptr;
}

std::string battery(const char* name) { return std::string(BATTERY) + name; }
std::string at_time(int64_t ms) { return seconds_text(ms) + " s"; }
bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

size_t find_entry(const Journal& j, const std::string& kind, const std::string& text_prefix, size_t from)
{
    for (size_t i = from; i < j.size(); ++i)
        if (j[i].kind == kind && starts_with(j[i].text, text_prefix)) return i;
    return NONE;
}

size_t end_entry(const Journal& j)
{
    // Walks backwards so that the last "end" entry is the one returned; the i-- > 0 test stops at
    // index 0 without wrapping the unsigned index.
    for (size_t i = j.size(); i-- > 0;)
        if (j[i].kind == "end") return i;
    return NONE;
}

int64_t run_end_ms(const Journal& j) { return j.empty() ? 0 : j.back().ms; }

size_t entry_at(const Journal& j, int64_t ms)
{
    // A binary search that holds only while the journal is in time order; when every entry is
    // earlier than ms, it returns j.size(), not NONE.
    return static_cast<size_t>(std::lower_bound(j.begin(), j.end(), ms, [](const Entry& e, int64_t t) { return e.ms < t; }) - j.begin());
}

bool regular_file(const World& w, const std::string& path, size_t at)
{
    const FileState s = w.file(path, at);
    // An existing path that is a directory or has a nonzero node does not count.
    return s.exists && !s.directory && s.node == 0;
}

const FaultHit* fault_after(const RunRecord& run, size_t at, const std::string& call, const std::string& path)
{
    const Journal& j = run.journal;
    // Only the entries of the thread that made `at` are looked at; its first entry that is not a
    // fault ends the search. Hits are matched to that entry by journal index.
    for (size_t i = at + 1; i < j.size(); ++i) {
        if (j[i].thread != j[at].thread) continue;
        if (j[i].kind != "fault") return nullptr;
        for (const FaultHit& hit : run.world.hits)
            if (hit.index == i && hit.call == call && hit.path == path) return &hit;
    }
    return nullptr;
}

std::optional<std::string> read_at(const RunRecord& run, const std::string& path, size_t at, size_t size)
{
    if (at == NONE || !regular_file(run.world, path, at) || fault_after(run, at, "open", path) || fault_after(run, at, "read", path))
        return std::nullopt;
    const std::string value = attr_value(run.world.file(path, at).bytes, size);
    // An empty attribute value means nothing was read; otherwise the text ends at its first NUL
    // byte.
    return value.empty() ? std::nullopt : std::optional<std::string>(value.substr(0, value.find('\0')));
}

std::optional<std::string> command_line(const RunRecord& run, int which, size_t size)
{
    size_t at = NONE;
    // Each search starts one past the previous open, so which = 2 finds the second open. With
    // which <= 0, at stays NONE and read_at gives nullopt. The trailing space keeps longer paths
    // from matching.
    for (int i = 0; i < which; ++i) at = find_entry(run.journal, "open", "/proc/cmdline ", at == NONE ? 0 : at + 1);
    return read_at(run, "/proc/cmdline", at, size);
}

bool fault_hit(const RunRecord& run, const std::vector<std::string>& calls, const std::vector<std::string>& prefixes, size_t from, size_t to)
{
    // from and to are inclusive journal indices.
    for (const FaultHit& hit : run.world.hits)
        if (hit.index >= from && hit.index <= to && (calls.empty() || std::find(calls.begin(), calls.end(), hit.call) != calls.end()) &&
            (prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return starts_with(hit.path, p); })))
            return true;
    return false;
}

int64_t paced(const RunRecord& run, const std::string& call, const std::string& prefix, int64_t from, int64_t due)
{
    // Starts far enough back that the first hit is never within a second of it, and the
    // subtraction below cannot overflow.
    int64_t previous = INT64_MIN / 2;
    size_t previous_index = NONE;
    for (const FaultHit& hit : run.world.hits) {
        if (hit.call != call || !starts_with(hit.path, prefix)) continue;
        if (hit.ms > due) break;
        // An input device's failed reads are in a row until one of its reads succeeds,
        // however long a wait between them lasts; a poll's, when the next comes within the
        // second a rest lasts.
        bool in_a_row = hit.ms - previous <= 1000;
        if (call == "read" && starts_with(hit.path, "/dev/input/"))
            in_a_row = previous_index != NONE && find_entry(run.journal, "read", hit.path + " ", previous_index) > hit.index;
        // For example, from 0 and due 5000, with poll hits at 4000 and 4500: the second is within
        // 1000 ms of the first, so due becomes 5500.
        if (in_a_row && hit.ms + 1000 >= from) due = std::max(due, hit.ms + 1000);
        previous = hit.ms;
        previous_index = hit.index;
    }
    return due;
}

bool animation_asked(const RunRecord& run)
{
    // The second open of the command line, read into 2048 bytes.
    const std::optional<std::string> cmdline = command_line(run, 2, 2048);
    return cmdline && (cmdline->find("enable_zcharge=1") != std::string::npos || cmdline->find("enable_zcharge=3") != std::string::npos);
}

bool log_works(const RunRecord& run) { return find_entry(run.journal, "kmsg") != NONE && !fault_hit(run, {}, {"/dev/__kmsg__"}); }

bool names_battery(const std::string& message)
{
    // Only the first 1023 bytes up to a NUL, lowercased, so an upper-case header matches too. The
    // test is a substring test, so a header ending in "battery2" also counts.
    std::string header = message.substr(0, std::min<size_t>(message.size(), 1023));
    header = header.substr(0, header.find('\0'));
    for (char& c : header) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return header.find("power_supply/battery") != std::string::npos;
}

}  // namespace swarm
