// Scenario files: the handset's set-up and what happens to it while the program runs.
#include <sys/auxv.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/sim.h"

namespace sim {
namespace {

struct CommandEntry {
    Command command;
    std::string usage;
    size_t min_words;
    size_t max_words;
    Command check;
};

std::map<std::string, CommandEntry>& commands()
{
    static auto* table = new std::map<std::string, CommandEntry>;
    return *table;
}


int parse_seconds(const std::string& text, int64_t& ns)
{
    char* end = nullptr;
    double seconds = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 1e9) return -1;
    ns = static_cast<int64_t>(std::llround(seconds * 1e9));
    return 0;
}

// What a scenario line waits for before its command runs.
struct Condition {
    enum class Kind { At, In, After, Logged } kind;
    int64_t ns = 0;         // At: elapsed time; In: time from when the condition is armed
    std::string journal_kind;  // After: the kind of journal line; Logged: "kmsg"
    std::string contains;   // Logged: the record's text, as journaled (quoted, without its quotes)
    int count = 0;
};

// Reads the conditions at the start of a scenario line: "at SECONDS", "in SECONDS",
// "after KIND COUNT" and "logged TEXT COUNT", in any order and number.
int parse_conditions(const Args& words, size_t& at, std::vector<Condition>& out, std::string& error)
{
    while (at < words.size()) {
        const std::string& word = words[at];
        Condition c;
        if (word == "at" || word == "in") {
            if (at + 2 >= words.size() || parse_seconds(words[at + 1], c.ns) != 0) {
                error = word + " SECONDS COMMAND ...";
                return -1;
            }
            c.kind = word == "at" ? Condition::Kind::At : Condition::Kind::In;
            at += 2;
        } else if (word == "after" || word == "logged") {
            if (at + 3 >= words.size() || (c.count = atoi(words[at + 2].c_str())) <= 0) {
                error = word + (word == "after" ? " KIND" : " TEXT") + " COUNT COMMAND ...";
                return -1;
            }
            if (word == "after") {
                c.kind = Condition::Kind::After;
                c.journal_kind = words[at + 1];
            } else {
                c.kind = Condition::Kind::Logged;
                c.journal_kind = "kmsg";
                std::string quoted = quote(words[at + 1]);
                c.contains = quoted.substr(1, quoted.size() - 2);
            }
            at += 3;
        } else {
            return 0;
        }
        out.push_back(c);
    }
    return 0;
}

// The action that waits for `condition` (from when it runs, lock held) and then runs `then`.
std::function<void()> armed(const Condition& condition, std::function<void()> then)
{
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

const std::map<std::string, Op>& operations()
{
    static const std::map<std::string, Op> ops = {
        {"open", Op::Open}, {"read", Op::Read}, {"write", Op::Write}, {"mount", Op::Mount}, {"ioctl", Op::Ioctl}};
    return ops;
}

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

// "fail PATH OPERATION [ERRNO]": the errno must be one the operation's call can give, and
// one that can last: a failure stays until it is healed, and no signal comes for ever.
int fail_errno(const Args& args, Op& op, int& code, std::string& error)
{
    auto found = operations().find(args[2]);
    if (found == operations().end()) {
        error = "the operation is open, read, write, mount or ioctl";
        return -1;
    }
    op = found->second;
    static const std::map<Op, Call> calls = {
        {Op::Open, Call::Open}, {Op::Read, Call::Read}, {Op::Write, Call::Write}, {Op::Mount, Call::Mount},
        {Op::Ioctl, Call::Ioctl}};
    code = args.size() > 3 ? call_errno(calls.at(op), args[3], error) : EIO;
    if (code > 0 && is_event(calls.at(op), code)) {
        error = errno_name(code) + " reports one event, and a fail lasts until it is healed (see fault ... times=K)";
        return -1;
    }
    return code > 0 ? 0 : -1;
}

int run_fail(const Args& args, std::string& error)
{
    Op op;
    int code = 0;
    if (fail_errno(args, op, code, error) != 0) return -1;
    set_failure(args[1], op, code);
    return 0;
}

int check_fail(const Args& args, std::string& error)
{
    Op op;
    int code = 0;
    return fail_errno(args, op, code, error);
}

int run_heal(const Args& args, std::string& error)
{
    auto op = operations().find(args[2]);
    if (op == operations().end()) {
        error = "the operation is open, read, write, mount or ioctl";
        return -1;
    }
    set_failure(args[1], op->second, 0);
    return 0;
}

int run_sample(const Args& args, std::string& error);

}  // namespace

unsigned long auxval(unsigned long type)
{
#if defined(__arm__)
    unsigned long value = getauxval(type);
#else
    // What a Cortex-A9 with NEON reports: swp, half, thumb, fastmult, vfp, edsp, neon,
    // vfpv3, tls.
    unsigned long value = type == AT_HWCAP ? 0xb0d7ul : 0;
#endif
    if (type == AT_HWCAP && config().cpu_without_neon) value &= ~ARM_HWCAP_NEON;
    return value;
}

void register_core_commands()
{
    register_command(
        "handset", [](const Args&, std::string& error) { return default_handset(error); },
        "handset                        the attribute files of a phone charging at 50%", 1, 1);
    register_command(
        "file", [](const Args& args, std::string& error) { return file_command(args[1], args[2], error); },
        "file PATH TEXT                 a file and its whole contents", 3, 3);
    register_command(
        "attr", [](const Args& args, std::string& error) { return file_command(args[1], args[2] + "\n", error); },
        "attr PATH VALUE                an attribute file: VALUE and a newline", 3, 3);
    register_command(
        "cmdline",
        [](const Args& args, std::string& error) { return file_command("/proc/cmdline", args[1] + "\n", error); },
        "cmdline TEXT                   the kernel command line", 2, 2);
    register_command(
        "battery",
        [](const Args& args, std::string& error) {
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
        },
        "battery NAME=VALUE...          battery attributes (status=Full capacity=100 ...)", 2);
    register_command(
        "remove",
        [](const Args& args, std::string& error) {
            if (remove_file(args[1]) != 0) {
                error = "cannot remove " + args[1] + ": " + strerror(errno);
                return -1;
            }
            return 0;
        },
        "remove PATH                    removes a file or node", 2, 2);
    register_command(
        "mkdir", [](const Args& args, std::string&) { return make_dirs(args[1]); },
        "mkdir PATH                     a directory and its parents", 2, 2);
    register_command(
        "node",
        [](const Args& args, std::string& error) {
            if (args[2] != "c" && args[2] != "b") {
                error = "node type is c or b";
                return -1;
            }
            if (make_node(args[1], args[2][0], static_cast<unsigned>(atoi(args[3].c_str())),
                          static_cast<unsigned>(atoi(args[4].c_str())), args.size() > 5 ? args[5] : "") != 0) {
                error = "cannot make node " + args[1] + ": " + strerror(errno);
                return -1;
            }
            return 0;
        },
        "node PATH c|b MAJOR MINOR [X]  a device node (X: what its device needs)", 5, 6);
    register_command("fail", run_fail,
                     "fail PATH OPERATION [ERRNO]    OPERATION (open read write mount ioctl) on PATH fails from\n"
                     "                               now on (default EIO)",
                     3, 4, check_fail);
    register_command("heal", run_heal, "heal PATH OPERATION            undoes a fail", 3, 3,
                     [](const Args& args, std::string& error) {
                         if (operations().count(args[2]) != 0) return 0;
                         error = "the operation is open, read, write, mount or ioctl";
                         return -1;
                     });
    register_command(
        "until",
        [](const Args& args, std::string& error) {
            if (parse_seconds(args[1], config().until_ns) == 0) return 0;
            error = "bad time " + args[1];
            return -1;
        },
        "until SECONDS                  the run ends at this simulated time", 2, 2);
    register_command(
        "wallclock",
        [](const Args& args, std::string&) {
            set_wall_seconds(strtoll(args[1].c_str(), nullptr, 10));
            journal("wallclock", args[1]);
            return 0;
        },
        "wallclock SECONDS              sets the time of day (seconds since 1970)", 2, 2);
    register_command(
        "monotonic",
        [](const Args& args, std::string& error) {
            if (parse_seconds(args[1], config().monotonic_start_ns) == 0) return 0;
            error = "bad time " + args[1];
            return -1;
        },
        "monotonic SECONDS              the monotonic clock at the start", 2, 2);
    register_command(
        "cpu",
        [](const Args& args, std::string& error) {
            if (args[1] != "neon" && args[1] != "no-neon") {
                error = "cpu takes neon or no-neon";
                return -1;
            }
            config().cpu_without_neon = args[1] == "no-neon";
            if (config().cpu_without_neon) return 0;
            if ((auxval(AT_HWCAP) & ARM_HWCAP_NEON) != 0) return 0;
            error = "the CPU the simulator runs on has no NEON";
            return -1;
        },
        "cpu neon|no-neon               the CPU's vector unit as AT_HWCAP reports it (default:\n"
        "                               there, unless the CPU the simulator runs on lacks it)",
        2, 2, [](const Args& args, std::string& error) {
            if (args[1] == "neon" || args[1] == "no-neon") return 0;
            error = "cpu takes neon or no-neon";
            return -1;
        });
    register_command(
        "reboot-returns",
        [](const Args&, std::string&) {
            config().reboot_returns = true;
            return 0;
        },
        "reboot-returns                 power-off and restart are recorded, then fail", 1, 1);
    register_command(
        "mark", [](const Args& args, std::string&) {
            journal("mark", args[1]);
            return 0;
        },
        "mark TEXT                      a journal line \"mark TEXT\": where a scenario stands", 2, 2);
    register_command(
        "journal-threads", [](const Args&, std::string&) {
            config().journal_threads = true;
            return 0;
        },
        "journal-threads                each journal line names the running thread (\"@0\": main)", 1, 1);
    register_command(
        "end", [](const Args&, std::string&) -> int { end("scenario", 0); },
        "end                            ends the run", 1, 1);
    register_command("sample", run_sample,
                     "sample SECONDS                 journals \"resources heap=BYTES fds=N\" every SECONDS of\n"
                     "                               simulated time from now",
                     2, 2, [](const Args& args, std::string& error) {
                         int64_t every = 0;
                         if (parse_seconds(args[1], every) == 0 && every > 0) return 0;
                         error = "bad interval " + args[1];
                         return -1;
                     });
}

namespace {

void sample_every(int64_t every)
{
    journal("resources", "heap=" + std::to_string(heap_bytes()) + " fds=" + std::to_string(open_paths().size()));
    schedule(elapsed_ns() + every, [every] { sample_every(every); });
}

int run_sample(const Args& args, std::string& error)
{
    int64_t every = 0;
    if (parse_seconds(args[1], every) != 0 || every <= 0) {
        error = "bad interval " + args[1];
        return -1;
    }
    schedule(elapsed_ns() + every, [every] { sample_every(every); });
    return 0;
}

}  // namespace

void register_command(const std::string& name, Command command, const std::string& usage, size_t min_words,
                      size_t max_words, Command check)
{
    commands()[name] = CommandEntry{std::move(command), usage, min_words, max_words, std::move(check)};
}

std::string scenario_usage()
{
    std::string text;
    text += "  Any command may follow conditions, met one after the other: \"at SECONDS\" (when the\n"
            "  simulated clock gets there), \"in SECONDS\" (that long after the condition before),\n"
            "  \"after KIND COUNT\" (right after the COUNT-th journal line of KIND from then on) and\n"
            "  \"logged TEXT COUNT\" (right after the COUNT-th kernel-log record holding TEXT).\n";
    for (const auto& [name, entry] : commands()) text += "  " + entry.usage + "\n";
    return text;
}

namespace {

// The first line of a command's usage, without its explanation.
std::string usage_of(const CommandEntry& entry)
{
    std::string first = entry.usage.substr(0, entry.usage.find('\n'));
    size_t gap = first.find("  ");
    return first.substr(0, gap);
}

}  // namespace

int run_scenario_text(std::string_view text, std::string& error)
{
    std::istringstream lines{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        Args words;
        if (split_words(line, words, error) != 0) {
            error = where + error;
            return -1;
        }
        if (words.empty()) continue;
        std::vector<Condition> conditions;
        size_t first = 0;
        if (parse_conditions(words, first, conditions, error) != 0) {
            error = where + error;
            return -1;
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
        auto found = commands().find(words[0]);
        if (found == commands().end()) {
            error = where + "unknown command " + words[0];
            return -1;
        }
        const CommandEntry& entry = found->second;
        const std::string usage = "; usage: " + usage_of(entry);
        if (words.size() < entry.min_words || words.size() > entry.max_words) {
            error = where + "wrong number of words for " + words[0] + usage;
            return -1;
        }
        Command command = entry.command;
        Lock held(lock());
        if (!conditions.empty() && entry.check && entry.check(words, error) != 0) {
            error = where + words[0] + ": " + error + usage;
            return -1;
        }
        if (conditions.empty()) {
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
        for (auto it = conditions.rbegin(); it != conditions.rend(); ++it) action = armed(*it, std::move(action));
        action();
    }
    return 0;
}

int run_scenario_file(const std::string& path, std::string& error)
{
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
