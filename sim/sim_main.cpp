/*
 * Turns the command line into a sim::Config, makes a temporary root when none is given, starts the
 * simulator, runs the demo and scenario set-up, then starts the clock and hands the calling thread
 * to the program's entry. The order matters: start() comes before any scenario line, because it
 * registers the devices and commands the lines need; --until is applied after the scenarios, so it
 * wins over a scenario's own change to the config; begin() comes last, just before entry().
 */
#include "sim/sim_main.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/sim.h"

namespace {

// Written to standard error; the table of scenario commands comes from scenario_usage(), so it
// lists whatever commands script.h defines.
void usage(const char* program)
{
    fprintf(stderr,
            "usage: %s [options]\n"
            "Runs %s on a simulated handset.\n"
            "  --root DIR        the directory standing for the phone's root (default: a new temporary\n"
            "                    one, removed when the run ends)\n"
            "  --scenario FILE   set-up and timed events (see below)\n"
            "  --demo            the built-in demo scenario\n"
            "  --speed N         simulated seconds per real second (default 0: as fast as possible)\n"
            "  --free            threads run freely on a real-time clock scaled by --speed\n"
            "  --until SECONDS   end the run at this simulated time (default 3600)\n"
            "  --journal FILE    write the journal to FILE\n"
            "  --quiet           print nothing of the journal\n"
            "  --verbose         print all of the journal, opens and ioctls included, and journal\n"
            "                    each preemptive switch of a seeded run (\"switch FROM -> TO\")\n"
            "  --seed N          the threads may be switched at any boundary call: a seeded choice in\n"
            "                    the manner of probabilistic concurrency testing (random thread\n"
            "                    priorities, the highest runnable thread runs, and at K random change\n"
            "                    points the running thread drops below all others). The same seed,\n"
            "                    scenario and build give the same journal. Without it, a thread runs\n"
            "                    until it blocks. No effect with --free.\n"
            "  --switches K      a seeded run makes at most K preemptive switches (default %d)\n"
            "The run ends with \"end REASON\": poweroff, restart REASON, exit N, time-limit, scenario,\n"
            "idle (nothing can happen any more), busy-loop (a thread never blocks; status 3) or\n"
            "deadlock THREAD waits MUTEX held by THREAD[, ended][; ...] (status 4); then \"open-fds\"\n"
            "and \"heap BYTES\".\n"
            "Scenario commands:\n%s",
            program, program, sim::DEFAULT_SWITCHES, sim::scenario_usage().c_str());
}

}  // namespace

int sim_main(int argc, char** argv, const char* program, const char* demo_scenario, void (*entry)())
{
    sim::Config config;
    // The journal is echoed unless --quiet turns it off.
    config.echo = true;
    std::string scenario_path;
    bool demo = false;
    // -1 stands for no --until, which leaves the config's default of an hour.
    double until = -1;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Takes the next argument as this option's value and moves i past it; an option that ends
        // the line exits with status 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: %s needs a value\n", program, name);
                exit(2);
            }
            return argv[++i];
        };
        if (option == "--root") config.root = value("--root");
        else if (option == "--scenario") scenario_path = value("--scenario");
        else if (option == "--demo") demo = true;
        else if (option == "--speed") config.speed = atof(value("--speed"));
        else if (option == "--free") config.free_running = true;
        else if (option == "--until") until = atof(value("--until"));
        else if (option == "--journal") config.journal_path = value("--journal");
        else if (option == "--quiet") config.echo = false;
        else if (option == "--verbose") config.echo_all = true;
        else if (option == "--seed") {
            const char* text = value("--seed");
            char* end = nullptr;
            config.seed = strtoull(text, &end, 10);
            config.seeded = true;
            // An empty value or one with trailing characters ("12x") is refused with status 2.
            if (*text == '\0' || *end != '\0') {
                fprintf(stderr, "%s: --seed takes a number\n", program);
                return 2;
            }
        } else if (option == "--switches") {
            const char* text = value("--switches");
            char* end = nullptr;
            long count = strtol(text, &end, 10);
            // Counts outside 0 to 1000000, empty values and trailing characters are refused.
            if (*text == '\0' || *end != '\0' || count < 0 || count > 1000000) {
                fprintf(stderr, "%s: --switches takes a count\n", program);
                return 2;
            }
            config.switches = static_cast<int>(count);
        }
        else {
            // Any option not matched above, including --help and -h, prints the usage; only those
            // two end with status 0.
            usage(program);
            return option == "--help" || option == "-h" ? 0 : 2;
        }
    }
    // Free-running needs a pace, so a missing or zero --speed becomes 100 simulated seconds per
    // real second.
    if (config.free_running && config.speed <= 0) config.speed = 100;
    // The host schedules real threads, so a seed cannot change anything there.
    if (config.free_running) config.seeded = false;  // real threads: the host schedules them
    if (config.root.empty()) {
        // mkdtemp fills in the six X's in place, and the new directory is removed when the run
        // ends.
        char pattern[] = "/tmp/handset-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        config.root = pattern;
        sim::remove_root_at_end(config.root);
        fprintf(stderr, "%s: handset root %s\n", program, pattern);
    }
    while (config.root.size() > 1 && config.root.back() == '/') config.root.pop_back();
    sim::start(config);
    std::string error;
    // The demo runs before the scenario file, so the file's set-up lines come after the demo's.
    if (demo && sim::run_scenario_text(demo_scenario, error) != 0) {
        fprintf(stderr, "%s: demo scenario: %s\n", program, error.c_str());
        return 2;
    }
    if (!scenario_path.empty() && sim::run_scenario_file(scenario_path, error) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program, scenario_path.c_str(), error.c_str());
        return 2;
    }
    // Seconds to nanoseconds: --until 12.5 gives 12500000000.
    if (until >= 0) sim::config().until_ns = static_cast<int64_t>(until * 1e9);
    sim::begin();
    // The program runs as the main thread; 0 is returned only if entry() itself returns.
    entry();
    return 0;
}
