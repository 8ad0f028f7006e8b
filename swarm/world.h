// The swarm's reading of a scenario and of the journal of its run.
//
// Everything here is the swarm's own: it parses the simulator's scenario and journal
// formats itself and shares no code with the programs or the simulated devices, so that
// what it checks is judged by an independent reading of the rules. It shares one thing
// with the simulator: the table of what each boundary call can fail with (sim/faults.h),
// which says what the scenarios may inject rather than how the phone behaves.
//
// A scenario line takes effect at a place in the journal: set-up lines before the first
// entry; "at T" lines before the first entry stamped T or later (the simulated clock runs
// the actions due at T before any program thread runs at T); "after KIND N" lines right
// after the N-th entry of KIND. The World answers what the phone looked like at any entry:
// which files existed with what bytes, and which failures were in force.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
int errno_number(const std::string& name);  // "EIO" or "5"; 0 when unknown
int64_t parse_ms(const std::string& seconds);  // "12.5" -> 12500; -1 when not a time

// --- Scenario ------------------------------------------------------------------------
struct When {
    enum Kind { Setup, At, After } kind = Setup;
    int64_t at_ms = 0;       // At; for After, when the trigger was armed (0: set-up)
    std::string after_kind;  // After
    int after_count = 0;
};

struct Line {
    int number = 0;  // 1-based line number in the file
    std::string text;
    When when;
    std::vector<std::string> words;  // the command and its arguments
};

struct Scenario {
    std::vector<Line> lines;
    int64_t until_ms = 3600 * 1000;
};
int parse_scenario(const std::string& text, Scenario& scenario, std::string& error);

// --- Journal -------------------------------------------------------------------------
struct Entry {
    int64_t ms = 0;
    std::string kind;
    std::string text;
};
using Journal = std::vector<Entry>;
Journal parse_journal(const std::string& text);
// The bytes of a kmsg entry, or of any entry whose text is one quoted string.
std::string entry_bytes(const Entry& entry);
// The path of an "open PATH MODE" or "write PATH BYTES" entry.
std::string entry_path(const Entry& entry);

// Where a line takes effect: entries from the returned index on see it. journal.size()
// when the run ended first.
size_t effect_position(const When& when, const Journal& journal);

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

// A fault the simulator reports it injected ("fault CALL [PATH] ERRNO" entries, and
// "fault CALL PATH short BYTES" as the call "short-CALL"): what the checkers go by, since
// a "fault" line's own words cannot tell which call it will hit.
struct FaultHit {
    size_t index = 0;  // journal entry
    int64_t ms = 0;
    std::string call;
    std::string path;
    std::string error;
};

class World {
public:
    World(const Scenario& scenario, const Journal& journal);

    // A path of the phone at journal entry `at`.
    FileState file(const std::string& path, size_t at) const;
    bool directory_exists(const std::string& path, size_t at) const;
    // The errno of a failure of `op` ("open", "read", "write", "ioctl", "mount") on the
    // path set by "fail", 0 when none is in force.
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
    // Whether a "fail" line of the scenario names this path (at any time).
    bool ever_fails(const std::string& path, const std::string& op) const;

    const Scenario& scenario() const { return scenario_; }
    const Journal& journal() const { return journal_; }

    // Set-up of the panel and the console, as the scenario described it.
    struct Framebuffer {
        bool present = false;
        int width = 720, height = 1280, line = 0, bpp = 16;
        int64_t smem = -1;
        bool keeps_depth = false;
        std::vector<std::pair<size_t, std::string>> failures;  // (entry, step); step "" heals all
    };
    Framebuffer framebuffer;
    bool console_graphics_fails = false;
    std::string pictures_dir;     // host directory, relative to the run's directory
    std::string screenshots_dir;  // likewise
    int64_t wall_start_s = 1700000000;
    bool reboot_returns = false;
    std::vector<FaultHit> hits;
    // inotify-fail lines: (entry, errno)
    std::vector<std::pair<size_t, int>> inotify_failures;
    // Commands this model does not know; checkers that need the phone's files do not
    // apply to such a scenario.
    std::vector<std::string> unknown_commands;

private:
    struct Effect {
        size_t position;
        int order;
        FileState state;
        int64_t ms;
    };
    struct Failure {
        size_t position;
        int order;
        std::string op;
        int error;
        int64_t ms;
    };
    void set(const std::string& path, size_t position, const FileState& state);
    void apply(const Line& line, size_t position);

    Scenario scenario_;
    Journal journal_;
    int order_ = 0;
    int64_t applying_ms_ = 0;  // the time of the line being applied
    std::map<std::string, std::vector<Effect>> files_;
    std::map<std::string, std::vector<Failure>> failures_;
    std::map<std::string, std::string> latest_bytes_;  // in scenario order, for appends
};


}  // namespace swarm
