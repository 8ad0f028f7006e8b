// Scenario files: the handset's set-up and what happens to it while the program runs.
#include <sys/auxv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/sim.h"

namespace sim {
namespace {

// What each command of the table does.
std::map<std::string, Command>& actions()
{
    // Created on first use and never deleted, so register_command can fill it from any caller
    // without depending on initialisation order.
    static auto* table = new std::map<std::string, Command>;
    return *table;
}

// The action that waits for `condition` (from when it runs, lock held) and then runs `then`.
std::function<void()> armed(const Condition& condition, std::function<void()> then)
{
    // At waits for an absolute simulated time; In counts from when the returned action runs, so an
    // In of 2 s armed at 5 s fires at 7 s; After and Logged both wait for journal entries of the
    // condition's kind.
    switch (condition.kind) {
    case Condition::Kind::At:
        return [ns = condition.ns, then] { schedule(ns, then); };
    case Condition::Kind::In:
        return [ns = condition.ns, then] { schedule(elapsed_ns() + ns, then); };
    case Condition::Kind::After:
    case Condition::Kind::Logged:
        break;
    }
    return [condition, then] { on_journal(condition.journal_kind, condition.count, then, condition.contains); };
}

// Writes bytes to path; on failure, error names the path and errno's text.
int file_command(const std::string& path, const std::string& bytes, std::string& error)
{
    if (write_file(path, bytes) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// The attribute files of a healthy phone on a charger, at 50 percent.
int default_handset(std::string& error)
{
    // Written in order; the first file that cannot be written stops the set-up, leaving earlier
    // files in place, and /dev is made last.
    static const std::pair<const char*, const char*> files[] = {
        {"/proc/cmdline", "console=ttyS0 androidboot.mode=offmode_charging offmode_charging\n"},
        {"/sys/class/power_supply/battery/batt_state", "1\n"},
        {"/sys/class/power_supply/battery/status", "Charging\n"},
        {"/sys/class/power_supply/battery/health", "Good\n"},
        {"/sys/class/power_supply/battery/batt_id", "1\n"},
        {"/sys/class/power_supply/battery/batt_vol", "3800\n"},
        {"/sys/class/power_supply/battery/batt_vol_now", "3800\n"},
        {"/sys/class/power_supply/battery/batt_temp", "250\n"},
        {"/sys/class/power_supply/battery/capacity", "50\n"},
        {"/sys/class/power_supply/battery/charging_source", "1\n"},
        {"/sys/class/power_supply/battery/charging_enabled", "1\n"},
        {"/sys/class/power_supply/battery/kvo_extension", "0\n"},
        {"/sys/power/wake_lock", ""},
        {"/sys/power/wake_unlock", ""},
        {"/sys/power/state", "on\n"},
        {"/sys/class/leds/amber/brightness", "0\n"},
        {"/sys/class/leds/amber/blink", "0\n"},
        {"/sys/class/leds/amber/off_timer", "0 0\n"},
        {"/sys/class/leds/green/brightness", "0\n"},
        {"/sys/class/leds/green/blink", "0\n"},
        {"/sys/class/leds/green/off_timer", "0 0\n"},
        {"/sys/class/backlight/tegra-pwm-bl/brightness", "255\n"},
        {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed", "1000000\n"},
        {"/sys/kernel/cluster/immediate", "0\n"},
        {"/sys/kernel/cluster/force", "0\n"},
        {"/sys/kernel/cluster/active", "G\n"},
        {"/sys/module/cpu_tegra/parameters/cpu_user_cap", "0\n"},
    };
    for (const auto& [path, text] : files)
        if (file_command(path, text, error) != 0) return -1;
    return make_dirs("/dev") == 0 ? 0 : -1;
}

int run_sample(const Args& args, std::string& error);

}  // namespace

// On ARM the real auxiliary vector is read; elsewhere a fixed hardware-capability word is returned
// for AT_HWCAP and 0 for every other type.
unsigned long auxval(unsigned long type)
{
#if defined(__arm__)
    unsigned long value = getauxval(type);
#else
    // What a Cortex-A9 with NEON reports: swp, half, thumb, fastmult, vfp, edsp, neon,
    // vfpv3, tls.
    unsigned long value = type == AT_HWCAP ? 0xb0d7ul : 0;
#endif
    // The scenario's cpu no-neon clears the NEON bit from either source.
    if (type == AT_HWCAP && config().cpu_without_neon) value &= ~ARM_HWCAP_NEON;
    return value;
}

void register_core_commands()
{
    // Each command's args[0] is its own name, so arguments start at args[1].
    register_command("handset", [](const Args&, std::string& error) { return default_handset(error); });
    register_command("file", [](const Args& args, std::string& error) { return file_command(args[1], args[2], error); });
    // attr is file with a newline appended to the value.
    register_command("attr",
                     [](const Args& args, std::string& error) { return file_command(args[1], args[2] + "\n", error); });
    register_command("cmdline", [](const Args& args, std::string& error) {
        return file_command("/proc/cmdline", args[1] + "\n", error);
    });
    register_command("battery", [](const Args& args, std::string& error) {
        // Each NAME=VALUE word writes VALUE and a newline to that battery file, so capacity=15
        // writes 15 and a newline to .../battery/capacity; a bad word stops the command, with
        // earlier words already written.
        for (size_t i = 1; i < args.size(); ++i) {
            size_t equals = args[i].find('=');
            if (equals == std::string::npos) {
                error = "battery takes NAME=VALUE words";
                return -1;
            }
            std::string path = "/sys/class/power_supply/battery/" + args[i].substr(0, equals);
            if (file_command(path, args[i].substr(equals + 1) + "\n", error) != 0) return -1;
        }
        return 0;
    });
    register_command("remove", [](const Args& args, std::string& error) {
        // The removal is journaled before it is tried, so the journal shows it even when it fails.
        journal("remove", args[1]);
        if (remove_file(args[1]) != 0) {
            error = "cannot remove " + args[1] + ": " + strerror(errno);
            return -1;
        }
        return 0;
    });
    register_command("mkdir", [](const Args& args, std::string&) { return make_dirs(args[1]); });
    register_command("node", [](const Args& args, std::string& error) {
        if (args[2] != "c" && args[2] != "b") {
            error = "node type is c or b";
            return -1;
        }
        // Major and minor go through atoi, so non-numeric text becomes 0; the sixth word is
        // optional and passed as empty when absent.
        if (make_node(args[1], args[2][0], static_cast<unsigned>(atoi(args[3].c_str())),
                      static_cast<unsigned>(atoi(args[4].c_str())), args.size() > 5 ? args[5] : "") != 0) {
            error = "cannot make node " + args[1] + ": " + strerror(errno);
            return -1;
        }
        return 0;
    });
    register_command("until", [](const Args& args, std::string& error) {
        // until and monotonic only store the parsed time in the config; nothing is scheduled here.
        if (parse_seconds(args[1], config().until_ns) == 0) return 0;
        error = "bad time " + args[1];
        return -1;
    });
    register_command("wallclock", [](const Args& args, std::string&) {
        set_wall_seconds(strtoll(args[1].c_str(), nullptr, 10));
        journal("wallclock", args[1]);
        return 0;
    });
    register_command("monotonic", [](const Args& args, std::string& error) {
        if (parse_seconds(args[1], config().monotonic_start_ns) == 0) return 0;
        error = "bad time " + args[1];
        return -1;
    });
    register_command("cpu", [](const Args& args, std::string& error) {
        // Any word other than no-neon asks for NEON, which is refused when the reported
        // capabilities lack it.
        config().cpu_without_neon = args[1] == "no-neon";
        if (config().cpu_without_neon) return 0;
        if ((auxval(AT_HWCAP) & ARM_HWCAP_NEON) != 0) return 0;
        error = "the CPU the simulator runs on has no NEON";
        return -1;
    });
    register_command("mark", [](const Args& args, std::string&) {
        journal("mark", args[1]);
        return 0;
    });
    register_command("journal-threads", [](const Args&, std::string&) {
        config().journal_threads = true;
        return 0;
    });
    register_command("end", [](const Args&, std::string&) -> int { end("scenario", 0); });
    register_command("sample", run_sample);
}

namespace {

// Journals the heap in use and the number of open paths, then schedules itself one interval later,
// so it repeats at every interval.
void sample_every(int64_t every)
{
    journal("resources", "heap=" + std::to_string(heap_bytes()) + " fds=" + std::to_string(open_paths().size()));
    schedule(elapsed_ns() + every, [every] { sample_every(every); });
}

int run_sample(const Args& args, std::string& error)
{
    int64_t every = 0;
    // The interval must parse and be positive; a zero interval would reschedule at the same
    // instant forever.
    if (parse_seconds(args[1], every) != 0 || every <= 0) {
        error = "bad interval " + args[1];
        return -1;
    }
    // The first sample comes one interval after the command runs: sample 2 at 10 s samples at 12,
    // 14, 16 s and on.
    schedule(elapsed_ns() + every, [every] { sample_every(every); });
    return 0;
}

}  // namespace

void register_command(const std::string& name, Command command)
{
    // Names must appear in the command table of sim/script.cpp, and check_commands checks the
    // reverse, so table and actions match both ways; a mismatch aborts.
    if (command_rule(name) == nullptr) {
        fprintf(stderr, "sim: the command %s is not in the table of sim/script.cpp\n", name.c_str());
        abort();
    }
    // A second registration of a name replaces the first.
    actions()[name] = std::move(command);
}

void check_commands()
{
    for (const CommandRule& rule : command_rules())
        if (actions().count(std::string(rule.name)) == 0) {
            fprintf(stderr, "sim: the command %s of the table has no action\n", std::string(rule.name).c_str());
            abort();
        }
}

int run_scenario_text(std::string_view text, std::string& error)
{
    std::istringstream lines{std::string(text)};
    std::string text_line;
    int number = 0;
    // Lines are numbered from 1 for the error text; a parse error or a failing unconditional
    // command stops the whole text at that line, with earlier lines already applied.
    while (std::getline(lines, text_line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        ScenarioLine line;
        if (parse_scenario_line(text_line, line, error) != 0) {
            error = where + error;
            return -1;
        }
        // Blank lines, and any line parse_scenario_line leaves without words, are skipped.
        if (line.words.empty()) continue;
        const Args& words = line.words;
        const std::string usage = "; usage: " + usage_of(*line.command);
        Command command = actions()[words[0]];
        // The lock is held while the line runs or arms its conditions and released before the next
        // line.
        Lock held(lock());
        if (line.conditions.empty()) {
            if (command(words, error) != 0) {
                error = where + words[0] + ": " + error + usage;
                return -1;
            }
            continue;
        }
        // The conditions nest: the first is armed now, each one met arms the next, and the
        // last one met runs the command.
        std::function<void()> action = [command, words, where, usage] {
            std::string failure_text;
            if (command(words, failure_text) != 0)
                journal("scenario-error", where + words[0] + ": " + failure_text + usage);
        };
        // Wrapping from the last condition back makes the first one outermost: conditions A, B
        // give armed(A, armed(B, action)).
        for (auto it = line.conditions.rbegin(); it != line.conditions.rend(); ++it)
            action = armed(*it, std::move(action));
        // Runs the outermost arming now, which only waits for the first condition.
        action();
    }
    return 0;
}

int run_scenario_file(const std::string& path, std::string& error)
{
    // The whole file is read into memory and run as one text, so its errors carry the file's line
    // numbers.
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return -1;
    }
    std::stringstream text;
    text << in.rdbuf();
    return run_scenario_text(text.str(), error);
}

}  // namespace sim
