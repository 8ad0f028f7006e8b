// What the checkers share: the verdict, the display states, a finished run read back with
// the expectations its generator recorded, and places and faults in its journal.
//
// A checker judges a run from the world the scenario made (the World: files as they stood
// at each call, the faults the simulated kernel reports it gave) and from the system's
// rules, never from the program's account of itself: a kernel-log line of the program is
// something to check, not a source of truth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "swarm/runner.h"
#include "swarm/world.h"

namespace swarm {

struct ChargerModel;

enum class Outcome { Holds, DoesNotApply, Broken };
const char* outcome_name(Outcome outcome);  // "holds", "does not apply", "BROKEN"
struct Verdict {
    Outcome outcome = Outcome::Holds;
    std::string explanation;
    bool broken() const { return outcome == Outcome::Broken; }
};
Verdict holds(const std::string& why = "held");
Verdict does_not_apply(const std::string& why);
Verdict broken(const std::string& why);

// The display state, as chargescreen names it; the same numbers are its LED settings.
enum DisplayState : int { NO_STATE = -1, CHARGING_ERROR, CHARGING_FULL, CHARGING_CHARGING, CHARGING_DIE, CHARGING_OFF };
const char* state_name(int state);  // "CHARGING_FULL", ...; "no state" for -1

// What the generator knows must happen, a comment of the scenario: "# expect TAG...: KIND
// ARG...". It rests on the lines tagged "... # TAG"; the shrinker drops it with any of them.
struct Expectation {
    std::vector<std::string> tags;
    std::string kind;
    std::vector<std::string> args;
};

// A finished run, read back.
struct RunRecord {
    RunRecord(Program program, const std::string& dir, const std::string& scenario_text, const RunOutput& output);
    Program program;
    std::string dir;  // the run's directory: the scenario's relative paths start here
    Scenario scenario;
    std::string scenario_error;  // when the swarm cannot read its own scenario
    std::vector<Expectation> expectations;
    Journal journal;
    RunOutput output;
    World world;
    const Expectation* expectation(const std::string& kind) const;
    mutable std::shared_ptr<const ChargerModel> charger;  // made once, by charger_model()
};

constexpr size_t NONE = SIZE_MAX;  // no such entry
constexpr const char* BATTERY = "/sys/class/power_supply/battery/";
std::string battery(const char* name);  // the battery attribute's path
std::string at_time(int64_t ms);        // "12.5 s"
bool starts_with(const std::string& text, const std::string& prefix);
// The first entry of a kind (and with a text prefix) at or after `from`.
size_t find_entry(const Journal& j, const std::string& kind, const std::string& text_prefix = "", size_t from = 0);
size_t end_entry(const Journal& j);  // the last "end" entry
int64_t run_end_ms(const Journal& j);
size_t entry_at(const Journal& j, int64_t ms);  // the first entry stamped `ms` or later
bool regular_file(const World& w, const std::string& path, size_t at);
// The fault the kernel reports for `call` on `path` right after entry `at`, by the thread
// that made `at` (among its fault entries before any other of its entries).
const FaultHit* fault_after(const RunRecord& run, size_t at, const std::string& call, const std::string& path);
// The text the program's open of `path` at entry `at` read into `size` bytes, as an
// attribute read keeps it; nullopt for none (no file, nothing in it, a fault).
std::optional<std::string> read_at(const RunRecord& run, const std::string& path, size_t at, size_t size);
// What the program's `which`-th open of the command line read (1-based); nullopt for none.
std::optional<std::string> command_line(const RunRecord& run, int which, size_t size);
// Whether a reported fault hit one of `calls` (all when empty) on a path starting with one
// of `prefixes` (any when empty), between entries `from` and `to`.
bool fault_hit(const RunRecord& run, const std::vector<std::string>& calls, const std::vector<std::string>& prefixes,
               size_t from = 0, size_t to = SIZE_MAX);
// `due` moved on by a call that keeps failing (faults of `call` on paths starting with
// `prefix`) from `from` on: what fails again and again is tried at a pace, or the program
// would spin, so from the second failure in a row the next try may come a second later.
// An input device's reads are in a row until one succeeds; polls, when the next failure
// comes within a second. One failure delays nothing.
int64_t paced(const RunRecord& run, const std::string& call, const std::string& prefix, int64_t from, int64_t due);
// Whether chargescreen's second read of the command line asks for the animation
// ("enable_zcharge=1" or "enable_zcharge=3").
bool animation_asked(const RunRecord& run);
// Whether the program's kernel log works: it wrote a line, and no fault hit the node.
bool log_works(const RunRecord& run);
// Whether the header of a uevent message names the battery as chargescreen looks for it.
bool names_battery(const std::string& message);

}  // namespace swarm
