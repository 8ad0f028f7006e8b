// The swarm's reading of a scenario and of the journal of its run.
//
// A scenario is read with the simulator's own grammar (sim/script.h: the words, the
// conditions, the commands and their words, the fault lines of sim/faults.h), so that the
// swarm takes every line as the simulator does. What each command does to the phone is
// the swarm's own model, shared with neither the programs nor the simulated devices, so
// that what it checks is judged by an independent reading of the rules.
//
// A scenario line takes effect at a place in the journal: set-up lines before the first
// entry; "at T" lines before the first entry stamped T or later (the simulated clock runs
// the actions due at T before any program thread runs at T); "after KIND N" lines right
// after the N-th entry of KIND, "logged TEXT N" right after the N-th kernel-log entry
// holding TEXT, and "in S" that long after the condition before. The World answers what
// the phone looked like at any entry: which files existed with what bytes, and which
// failures were in force.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "sim/script.h"
#include "sim/text.h"

namespace swarm {

enum class Program { Chargescreen, Keywatch };
const char* program_name(Program program);

// --- Text ---------------------------------------------------------------------------
// Words of a scenario line; "..." is one word with C escapes. -1 on bad quoting.
int split_words(std::string_view line, std::vector<std::string>& words);
using sim::quote;    // "..." with C escapes, as the simulator writes them
using sim::unquote;
// A decimal number as the programs read attributes: leading blanks, a sign, digits; 0
// without digits; saturated to 32 bits.
int attr_number(std::string_view text);
// What a whole-file read into a buffer of `size` bytes keeps: at most size - 1 bytes, up
// to the first zero byte, trailing newlines dropped. Empty means no value.
std::string attr_value(std::string_view bytes, size_t size);
int64_t parse_ms(const std::string& seconds);  // "12.5" -> 12500; -1 when not a time

// --- Scenario ------------------------------------------------------------------------
struct Line {
    int number = 0;  // 1-based line number in the file
    std::string text;
    std::vector<sim::Condition> conditions;  // none: set-up
    std::vector<std::string> words;          // the command and its arguments
};

struct Scenario {
    std::vector<Line> lines;
    int64_t until_ms = 3600 * 1000;
};
// -1 with "line N: " and the simulator's reason for the first line it would refuse.
int parse_scenario(const std::string& text, Scenario& scenario, std::string& error);

// --- Journal -------------------------------------------------------------------------
struct Entry {
    int64_t ms = 0;
    int thread = -1;  // the program thread that made it ("@N" with journal-threads), -1 if not named
    std::string kind;
    std::string text;
};
using Journal = std::vector<Entry>;
Journal parse_journal(const std::string& text);
// The bytes of a kmsg entry, or of any entry whose text is one quoted string.
std::string entry_bytes(const Entry& entry);
// The path of an "open PATH MODE" or "write PATH BYTES" entry.
std::string entry_path(const Entry& entry);

// Where a line takes effect: entries from the returned index on see it, journal.size()
// when the run ended first; and when, in simulated time (an "at" line's own time, which
// can come before the time of the entry it precedes).
struct Effect {
    size_t position = 0;
    int64_t ms = 0;
};
Effect effect_of(const std::vector<sim::Condition>& conditions, const Journal& journal);

// --- The phone as the scenario made it -----------------------------------------------
struct FileState {
    bool exists = false;
    bool directory = false;
    char node = 0;  // 'c' or 'b' for a device node, 0 for a file
    unsigned major = 0;
    unsigned minor = 0;
    std::string extra;  // a node's extra word ("noid", a partition's name)
    std::string bytes;  // a file's contents
};

// A fault the simulator reports it injected ("fault CALL [PATH] [request=REQUEST] ERRNO"
// entries, and "fault CALL PATH short BYTES" as the call "short-CALL"): what the checkers
// go by, since a "fault" line's own words cannot tell which call it will hit.
struct FaultHit {
    size_t index = 0;  // journal entry
    int64_t ms = 0;
    int thread = -1;
    std::string call;
    std::string path;
    std::string request;  // an ioctl's ("FBIOBLANK")
    std::string error;
};

class World {
public:
    World(const Scenario& scenario, const Journal& journal);

    // A path of the phone at journal entry `at`.
    FileState file(const std::string& path, size_t at) const;
    bool directory_exists(const std::string& path, size_t at) const;
    // The errno of a failure of the call `op` ("open", "read", "write", "ioctl", ...) on the
    // path that a "fault" line set for good (times=always, from the first call on, for
    // every request), 0 when none is in force.
    int failure(const std::string& path, const std::string& op, size_t at) const;
    // What a whole-file read opened at entry `at` gives: nullopt when it fails or is empty.
    std::optional<std::string> read_attr(const std::string& path, size_t at, size_t size) const;
    // Whether a fault the simulator reports failed one of `calls` on the descriptor of
    // `path` opened at entry `open_entry` (the open itself included): a hit on the path
    // before the path's next open.
    bool faulted_after_open(const std::string& path, size_t open_entry, const std::vector<std::string>& calls) const;
    // read_attr of the open at `open_entry`, and nullopt when a reported fault failed that
    // open or its read.
    std::optional<std::string> read_opened(const std::string& path, size_t open_entry, size_t size) const;
    // Entries at which the path's state or failures change, in order.
    std::vector<size_t> changes_of(const std::string& path) const;
    // The same changes with the simulated time of each (an "at" line's own time, which can
    // come before the time of the entry it precedes).
    std::vector<std::pair<size_t, int64_t>> change_times_of(const std::string& path) const;
    // Whether such a failure is set for this path at any time.
    bool ever_fails(const std::string& path, const std::string& op) const;

    const Scenario& scenario() const { return scenario_; }
    const Journal& journal() const { return journal_; }

    // Set-up of the panel and the console, as the scenario described it.
    struct Framebuffer {
        bool present = false;
        int width = 720, height = 1280, line = 0, bpp = 16;
        int64_t smem = -1;
        bool keeps_depth = false;
    };
    Framebuffer framebuffer;
    std::string pictures_dir;     // host directory, relative to the run's directory
    std::string screenshots_dir;  // likewise
    int64_t wall_start_s = 1700000000;
    std::vector<FaultHit> hits;
    // Commands this model does not know; checkers that need the phone's files do not
    // apply to such a scenario.
    std::vector<std::string> unknown_commands;

private:
    struct Change {
        size_t position;
        int order;
        FileState state;
        int64_t ms;
    };
    struct Failure {
        size_t position;
        int order;
        std::string op;
        int error;  // 0: healed
        int64_t ms;
    };
    // A "heal-faults" line: of every call and path, or of the call (on the path).
    struct Heal {
        size_t position;
        int order;
        int64_t ms;
        sim::FaultLine line;
    };
    void set(const std::string& path, size_t position, const FileState& state);
    void apply(const Line& line, size_t position);
    void apply_fault_line(const std::vector<std::string>& words, size_t position);
    void end_healed_failures();

    Scenario scenario_;
    Journal journal_;
    int order_ = 0;
    int64_t applying_ms_ = 0;  // the time of the line being applied
    std::map<std::string, std::vector<Change>> files_;
    std::map<std::string, std::vector<Failure>> failures_;
    std::vector<Heal> heals_;
    std::map<std::string, std::string> latest_bytes_;  // in scenario order, for appends
};


}  // namespace swarm
