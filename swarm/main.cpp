// swarm: random handsets, one per seed, each run with chargescreen or keywatch on the
// simulated handset and checked against the system's invariants. A failing seed is
// reported with a replay command and shrunk to a small scenario that fails the same way.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "swarm/checkers/registry.h"
#include "swarm/generator.h"
#include "swarm/runner.h"
#include "swarm/shrinker.h"

namespace {

using namespace swarm;
using Clock = std::chrono::steady_clock;

// Set by on_signal. Workers test it before taking a seed and again after a seed's run, the
// shrinking probe refuses every candidate once it is set, and main reports it and exits with
// status 1.
std::atomic<bool> interrupted{false};

// Only records the signal: a seed already in the simulator runs to its end or its timeout before
// any worker sees the flag.
void on_signal(int) { interrupted = true; }

struct Options {
    uint64_t from = 1;
    uint64_t seeds = 0;  // 0: as many as the time allows (with --minutes), else 100
    // Set by --seed: the run uses one worker only, and run_seed prints the scenario and every
    // verdict.
    bool single = false;
    // 0 means no deadline; above 0, workers stop taking seeds once that many minutes have passed
    // since the start.
    double minutes = 0;
    // 0 or less becomes the processor count in parse_options.
    int jobs = 0;
    ProgramChoice program = ProgramChoice::Both;
    Features features{true, true, true};
    // When empty, run directories are not kept and failing cases go beside the simulators.
    std::string keep_dir;
    std::string failures_dir;
    std::string sim_dir;
    int timeout = 60;
    bool shrink = true;
    int shrink_each = 3;  // failures of one invariant that are shrunk; the rest are only reported
    bool stats = false;
    bool print = false;
    // The run budget handed to shrink for each failing seed that is shrunk.
    int shrink_runs = 400;
};

// Goes to stdout for --help, which exits with 0, and to stderr for an unknown option, where
// parse_options returns 2.
void usage(FILE* to)
{
    fprintf(to,
            "usage: swarm [options]\n"
            "Runs chargescreen and keywatch on random simulated handsets, one per seed, and checks\n"
            "every run against the system's invariants. The same seed always gives the same\n"
            "scenario. A failing seed is printed with the invariant it breaks and a replay\n"
            "command, and shrunk to a small scenario that fails the same way.\n"
            "\n"
            "  --seeds N        run N seeds (default 100, or unlimited with --minutes)\n"
            "  --from S         the first seed (default 1)\n"
            "  --seed S         run seed S alone and print its scenario and every verdict\n"
            "  --minutes M      stop starting seeds after M minutes\n"
            "  --jobs J         runs in parallel (default: the number of processors)\n"
            "  --program P      chargescreen, keywatch or both (default both: every third seed is keywatch)\n"
            "  --no-faults      scenarios draw no random faults at boundary calls (\"fault\", \"short\",\n"
            "                   \"heal-faults\" lines); the failing devices of a handset's set-up stay\n"
            "  --no-switching   the simulator switches threads only where one blocks (no --seed, --switches)\n"
            "  --no-samples     the simulator takes no heap and descriptor samples (\"sample SECONDS\")\n"
            "  --keep DIR       keep every run's directory in DIR/seed-N (failing cases go there too)\n"
            "  --failures DIR   where failing cases are written (default: swarm-failures beside the build's sim/)\n"
            "  --sim-dir DIR    where chargescreen-sim and keywatch-sim are (default: sim/ beside the swarm's own directory)\n"
            "  --timeout S      real seconds a run may take before it counts as hung (default 60)\n"
            "  --no-shrink      report failing seeds without shrinking them\n"
            "  --shrink-all     shrink every failing seed (by default the first 3 of each invariant)\n"
            "  --print          print the scenarios of the seeds (with --seed: of that seed) and run nothing\n"
            "  --stats          count, for each invariant, the runs where it held, did not apply, or failed\n"
            "\n"
            "By default scenarios inject faults, and the simulator switches threads at seeded points and\n"
            "samples the heap and descriptors; each needs a simulator that has the feature.\n"
            "Each failing case's directory holds the shrunk scenario (and the original), its pictures,\n"
            "and failure.txt with the invariant and the replay command.\n"
            "The last line is \"swarm: N passed, M failed\"; the exit status is 1 when a seed failed.\n");
}

// Finds the directory of the running executable through Linux's /proc/self/exe. readlink writes no
// terminating NUL, so one byte is kept free for it. On failure the result is ".", and the default
// simulator directory becomes ./../sim.
std::string self_dir()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    return std::filesystem::path(path).parent_path().string();
}

// Options are read left to right, so a later one overrides an earlier one of the same kind.
// Numbers are read with strtoull, atoi and atof unchecked, so a value that is not a number reads
// as 0: --jobs x falls back to the processor count. Returns 2 on a bad option; a missing value
// exits with 2 at once.
int parse_options(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and steps i past it, so the value is not read again as an
        // option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "swarm: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--seeds") o.seeds = strtoull(value().c_str(), nullptr, 10);
        else if (a == "--from") o.from = strtoull(value().c_str(), nullptr, 10);
        else if (a == "--seed") {
            // Sets three fields at once. A later --seeds or --from still changes the count or the
            // start, but single stays set, so "--seed 5 --seeds 3" runs seeds 5 to 7 on one
            // verbose worker.
            o.from = strtoull(value().c_str(), nullptr, 10);
            o.seeds = 1;
            o.single = true;
        } else if (a == "--minutes") o.minutes = atof(value().c_str());
        else if (a == "--jobs") o.jobs = atoi(value().c_str());
        else if (a == "--program") {
            std::string p = value();
            if (p == "chargescreen") o.program = ProgramChoice::Chargescreen;
            else if (p == "keywatch") o.program = ProgramChoice::Keywatch;
            else if (p == "both") o.program = ProgramChoice::Both;
            else {
                fprintf(stderr, "swarm: --program is chargescreen, keywatch or both\n");
                return 2;
            }
        } else if (a == "--faults" || a == "--no-faults") o.features.faults = a == "--faults";
        else if (a == "--switching" || a == "--no-switching") o.features.switching = a == "--switching";
        else if (a == "--samples" || a == "--no-samples") o.features.samples = a == "--samples";
        else if (a == "--keep") o.keep_dir = value();
        else if (a == "--failures") o.failures_dir = value();
        else if (a == "--sim-dir") o.sim_dir = value();
        else if (a == "--timeout") o.timeout = atoi(value().c_str());
        else if (a == "--no-shrink") o.shrink = false;
        else if (a == "--shrink-all") o.shrink_each = INT32_MAX;
        else if (a == "--stats") o.stats = true;
        else if (a == "--print") o.print = true;
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else {
            usage(stderr);
            return 2;
        }
    }
    // With neither --seeds nor --minutes the run is 100 seeds. With --minutes alone, seeds stays 0
    // and only the deadline or a signal ends the run; with both, whichever comes first ends it.
    if (o.seeds == 0 && o.minutes <= 0) o.seeds = 100;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    if (o.jobs <= 0) o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // For a swarm binary in build/swarm, the simulators default to build/swarm/../sim and failures
    // to build/swarm/../sim/../swarm-failures, or to the --keep directory when one is given.
    if (o.sim_dir.empty()) o.sim_dir = self_dir() + "/../sim";
    o.sim_dir = absolute_path(o.sim_dir);
    if (o.failures_dir.empty()) o.failures_dir = o.keep_dir.empty() ? o.sim_dir + "/../swarm-failures" : o.keep_dir;
    o.failures_dir = absolute_path(o.failures_dir);
    if (!o.keep_dir.empty()) o.keep_dir = absolute_path(o.keep_dir);
    return 0;
}

// Whether the simulators have what the feature switches ask for, from their usage texts.
int check_features(const Options& o, const std::string& scratch)
{
    // marker is text that the simulator's --help output must contain for the feature; option is
    // the switch named in the error.
    struct Need {
        bool wanted;
        const char* marker;
        const char* option;
    };
    const Need needs[] = {{o.features.faults, "fault CALL", "--faults"},
                          {o.features.switching, "--switches", "--switching"},
                          {o.features.samples, "sample SECONDS", "--samples"}};
    // Both simulators are checked whatever --program says, and the first one that is missing or
    // lacks a feature ends the check with 2.
    for (const char* program : {"chargescreen-sim", "keywatch-sim"}) {
        const std::string sim = o.sim_dir + "/" + program;
        if (access(sim.c_str(), X_OK) != 0) {
            fprintf(stderr, "swarm: no %s in %s (see --sim-dir)\n", program, o.sim_dir.c_str());
            return 2;
        }
        // The usage text goes to a file in the scratch directory, and the second simulator's
        // output overwrites the first's.
        const std::string help = scratch + "/help";
        const std::string command = "'" + sim + "' --help >'" + help + "' 2>&1";
        // system returns non-zero when --help exits with a non-zero status, so such a simulator is
        // refused too.
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "swarm: %s --help failed\n", sim.c_str());
            return 2;
        }
        const std::string text = read_file(help);
        // A plain substring test: with faults wanted, the text must contain "fault CALL"
        // somewhere.
        for (const Need& n : needs)
            if (n.wanted && text.find(n.marker) == std::string::npos) {
                fprintf(stderr, "swarm: %s has no \"%s\": this simulator cannot do what %s asks for\n", program, n.marker, n.option);
                return 2;
            }
    }
    return 0;
}

// passed is false both for a broken invariant and for a run directory that could not be prepared;
// in the second case findings stays empty.
struct SeedResult {
    std::vector<Finding> findings;
    bool passed = true;
    std::string report;
    double run_seconds = 0;  // real time in the simulator
};

// One instance is shared by all workers. o_ refers to main's Options, and shrunk_ is the only
// state the workers change, guarded by shrunk_lock_.
class Swarm {
public:
    Swarm(const Options& o, std::string scratch) : o_(o), scratch_(std::move(scratch)) {}

    // Runs one seed in the worker's directory; the report is empty when it passed.
    SeedResult run_seed(uint64_t seed, const std::string& dir, bool verbose)
    {
        SeedResult outcome;
        const Program program = program_for_seed(seed, o_.program);
        const Case c = generate(seed, program, o_.features);
        std::string error;
        // A directory that cannot be prepared fails the seed without running it, keeping it or
        // shrinking it.
        if (prepare_run_dir(c, dir, error) != 0) {
            outcome.passed = false;
            outcome.report = "swarm: seed " + std::to_string(seed) + ": " + error + "\n";
            return outcome;
        }
        const RunOutput out = run_case(o_.sim_dir, c, dir, o_.timeout);
        outcome.run_seconds = out.seconds;
        const RunRecord record(program, dir, c.scenario, out);
        const std::vector<Finding> findings = check_run(record);
        outcome.findings = findings;
        // All findings go back for main's per-invariant tally, but the report and the shrinking
        // follow this one failure alone.
        const Finding* failure = first_failure(findings);
        // Only with --seed, where a single worker runs, so the printed lines cannot interleave.
        if (verbose) {
            printf("seed %llu: %s, %zu scenario lines, %.3f s real time, %zu journal entries\n", static_cast<unsigned long long>(seed),
                   program_name(program), scenario_lines(c.scenario).size(), out.seconds, record.journal.size());
            printf("--- scenario\n%s--- verdicts\n", c.scenario.c_str());
            for (const Finding& f : findings)
                printf("  %-40s %s: %s\n", f.checker.c_str(), outcome_name(f.verdict.outcome), f.verdict.explanation.c_str());
        }
        // Copied before any shrinking, so passing and failing seeds alike are kept as they first
        // ran.
        if (!o_.keep_dir.empty()) keep(dir, o_.keep_dir + "/seed-" + std::to_string(seed));
        if (failure == nullptr) return outcome;

        outcome.passed = false;
        const std::string failed_dir = o_.failures_dir + "/seed-" + std::to_string(seed);
        std::string report = "FAIL seed " + std::to_string(seed) + " (" + program_name(program) + "): " + failure->checker +
                             ": " + failure->verdict.explanation + "\n";
        Case final_case = c;
        Verdict final_verdict = failure->verdict;
        std::string shrunk_text;
        // The counter rises for every failure seen while shrinking is on, so with shrink_each 3
        // the fourth failure of one invariant finds 3 < 3 false and is only reported. With several
        // jobs, which seeds come first depends on when they reach this point.
        bool shrinking = o_.shrink;
        if (shrinking) {
            std::lock_guard<std::mutex> held(shrunk_lock_);
            shrinking = shrunk_[failure->checker]++ < o_.shrink_each;
        }
        if (shrinking) {
            const std::string checker = failure->checker;
            // Derived from the worker's own directory, so shrinks in parallel workers never share
            // a directory.
            const std::string probe_dir = dir + "-shrink";
            // A candidate reproduces only if the same invariant breaks again, and its verdict is
            // kept for the shrinker. A run where only other invariants fail, or where this one
            // holds, counts as not reproducing, and after a signal no candidate reproduces.
            Probe probe = [&](const Case& candidate, Verdict& verdict) {
                std::string e;
                if (interrupted || prepare_run_dir(candidate, probe_dir, e) != 0) return false;
                const RunOutput o = run_case(o_.sim_dir, candidate, probe_dir, o_.timeout);
                const RunRecord r(program, probe_dir, candidate.scenario, o);
                for (const Finding& f : check_run(r))
                    if (f.checker == checker) {
                        verdict = f.verdict;
                        return f.verdict.broken();
                    }
                return false;
            };
            // Allows at most shrink_runs probe runs; the result carries the case it shrank to and
            // its verdict.
            const Shrunk shrunk = shrink(c, failure->verdict, probe, o_.shrink_runs);
            remove_tree(probe_dir);
            final_case = shrunk.c;
            final_verdict = shrunk.verdict;
            // Appended under the replay line, for example "  shrunk:  40 -> 6 scenario lines in 85
            // runs, 3 switches: " followed by the explanation.
            shrunk_text = "  shrunk:  " + std::to_string(shrunk.lines_before) + " -> " + std::to_string(shrunk.lines_after) +
                          " scenario lines in " + std::to_string(shrunk.runs) + " runs" +
                          (final_case.switches > 0 ? ", " + std::to_string(final_case.switches) + " switches" : "") + ": " +
                          final_verdict.explanation + "\n";
        }
        // The case as a directory of its own: ready to be replayed, or to become a test.
        remove_tree(failed_dir);
        // Errors are ignored here; a directory that cannot be made shows up as prepare_run_dir
        // failing below.
        std::error_code ignored;
        std::filesystem::create_directories(o_.failures_dir, ignored);
        // failed_dir holds the final case, shrunk or not, with the unshrunk scenario beside it as
        // scenario.original.
        if (prepare_run_dir(final_case, failed_dir, error) == 0) {
            write_file(failed_dir + "/scenario.original", c.scenario);
            // Runs once more so the directory holds the final case's output; the result is not
            // checked again.
            const RunOutput replayed = run_case(o_.sim_dir, final_case, failed_dir, o_.timeout);
            (void)replayed;
            const std::string replay = replay_command(o_.sim_dir, final_case, failed_dir);
            // The invariant is the one from the first failure, and the explanation is the final
            // verdict's, which after shrinking comes from a reproducing probe.
            write_file(failed_dir + "/failure.txt", "seed " + std::to_string(seed) + " (" + program_name(program) + ")\n" +
                                                        failure->checker + ": " + final_verdict.explanation + "\nreplay: " + replay + "\n");
            report += "  replay:  " + replay + "\n" + shrunk_text;
        } else {
            report += "  (could not write " + failed_dir + ": " + error + ")\n";
        }
        // Printed only when this seed was shrunk; otherwise the final case is the scenario already
        // printed above.
        if (verbose && shrinking) printf("--- shrunk scenario (%s/scenario)\n%s", failed_dir.c_str(), final_case.scenario.c_str());
        outcome.report = report;
        return outcome;
    }

private:
    // Replaces any earlier copy at to; errors are ignored, so a copy that fails leaves nothing
    // behind and reports nothing.
    static void keep(const std::string& from, const std::string& to)
    {
        remove_tree(to);
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ignored);
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ignored);
    }

    const Options& o_;
    std::string scratch_;
    std::mutex shrunk_lock_;
    // Incremented in run_seed for every failure met while shrinking is on, including those past
    // shrink_each that are only reported.
    std::map<std::string, int> shrunk_;  // failures shrunk, by invariant
};

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (parse_options(argc, argv, o) != 0) return 2;
    // --print needs no scratch directory, signal handler or simulator. With --minutes and no
    // --seeds, seeds stays 0 and nothing is printed.
    if (o.print) {
        for (uint64_t k = 0; k < o.seeds; ++k) {
            const uint64_t seed = o.from + k;
            const Case c = generate(seed, program_for_seed(seed, o.program), o.features);
            // When the case has switches, the simulator's own --seed and --switches values follow
            // the program name.
            printf("# seed %llu: %s%s\n%s", static_cast<unsigned long long>(seed), program_name(c.program),
                   c.switches > 0 ? (" --seed " + std::to_string(c.sim_seed) + " --switches " + std::to_string(c.switches)).c_str() : "",
                   c.scenario.c_str());
        }
        return 0;
    }
    std::string error;
    const std::string scratch = make_temp_dir(error);
    if (scratch.empty()) {
        fprintf(stderr, "swarm: %s\n", error.c_str());
        return 2;
    }
    // Installed only after --print has returned, and before the simulators' usage texts are read.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (int status = check_features(o, scratch)) {
        remove_tree(scratch);
        return status;
    }

    Swarm swarm(o, scratch);
    const auto start = Clock::now();
    // With minutes 0 the deadline equals the start, but the workers test it only when minutes is
    // above 0.
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60));
    // Workers claim seeds from this counter, so with several jobs the reports appear in finishing
    // order, not seed order.
    std::atomic<uint64_t> next{0};
    std::mutex output;
    // These totals and tally change only while a worker holds output.
    uint64_t passed = 0, failed = 0, per_program[2] = {0, 0};
    double run_seconds = 0;
    std::map<std::string, std::array<uint64_t, 3>> tally;  // held, did not apply, failed
    auto worker = [&](int number) {
        // Each worker reuses one directory, job0, job1 and so on, for all of its seeds.
        const std::string dir = scratch + "/job" + std::to_string(number);
        for (;;) {
            // The deadline only stops new seeds; one that has started runs on, with its shrinking,
            // to the end.
            if (interrupted || (o.minutes > 0 && Clock::now() >= deadline)) return;
            const uint64_t k = next++;
            // With seeds 0 this never returns, so only the deadline or a signal stops the worker.
            if (o.seeds > 0 && k >= o.seeds) return;
            const uint64_t seed = o.from + k;
            SeedResult outcome = swarm.run_seed(seed, dir, o.single);
            std::lock_guard<std::mutex> held(output);
            // A seed that ends after a signal is dropped: it is not counted, tallied or reported.
            if (interrupted) return;
            ++(outcome.passed ? passed : failed);
            run_seconds += outcome.run_seconds;
            for (const Finding& f : outcome.findings)
                ++tally[f.checker][static_cast<int>(f.verdict.outcome)];
            // Index 1 counts keywatch seeds and index 0 every other seed.
            ++per_program[program_for_seed(seed, o.program) == Program::Keywatch ? 1 : 0];
            if (!outcome.report.empty()) {
                fputs(outcome.report.c_str(), stdout);
                fflush(stdout);
            }
        }
    };
    std::vector<std::thread> workers;
    // --seed runs one worker whatever --jobs says.
    for (int i = 0; i < (o.single ? 1 : o.jobs); ++i) workers.emplace_back(worker, i);
    for (std::thread& t : workers) t.join();
    remove_tree(scratch);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t total = passed + failed;
    // Only each seed's first run adds to run_seconds, not its shrinking or replay runs. The last
    // figure is that sum over wall time and jobs: 4 jobs, 100 s of wall time and 200 s in the
    // simulator give 50%.
    printf("swarm: %llu seeds (%llu chargescreen, %llu keywatch) from seed %llu in %.1f s: %.1f seeds/s on %d jobs"
           " (%.0f%% of the time in the simulator)\n",
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(per_program[0]),
           static_cast<unsigned long long>(per_program[1]), static_cast<unsigned long long>(o.from), seconds,
           seconds > 0 ? static_cast<double>(total) / seconds : 0.0, o.single ? 1 : o.jobs,
           seconds > 0 ? 100 * run_seconds / seconds / (o.single ? 1 : o.jobs) : 0.0);
    // tally[c.name] makes a zero row for a checker that never reported, so every registered
    // checker gets a line.
    if (o.stats)
        for (const Checker& c : checkers())
            printf("swarm: %-40s held %6llu, did not apply %6llu, failed %6llu\n", c.name,
                   static_cast<unsigned long long>(tally[c.name][0]), static_cast<unsigned long long>(tally[c.name][1]),
                   static_cast<unsigned long long>(tally[c.name][2]));
    if (interrupted) printf("swarm: interrupted\n");
    printf("swarm: %llu passed, %llu failed\n", static_cast<unsigned long long>(passed), static_cast<unsigned long long>(failed));
    // Returns 1 for a failed seed or a signal; setup errors have already returned 2.
    return failed > 0 || interrupted ? 1 : 0;
}
