// The scenario's grammar: conditions, the command table, one line read and checked.
#include "sim/script.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "sim/faults.h"
#include "sim/text.h"

namespace sim {
namespace {

// As a command's most words it means no upper limit.
constexpr size_t ANY = SIZE_MAX;

// The rules' word counts guarantee args[1] exists; the parsed value is dropped, only its validity
// counts.
int check_seconds(const Args& args, std::string& error)
{
    int64_t ns = 0;
    if (parse_seconds(args[1], ns) == 0) return 0;
    error = "bad time " + args[1];
    return -1;
}

// Zero is refused so that sampling has a positive period; "0.5" passes.
int check_interval(const Args& args, std::string& error)
{
    int64_t every = 0;
    if (parse_seconds(args[1], every) == 0 && every > 0) return 0;
    error = "bad interval " + args[1];
    return -1;
}

int check_cpu(const Args& args, std::string& error)
{
    if (args[1] == "neon" || args[1] == "no-neon") return 0;
    error = "cpu takes neon or no-neon";
    return -1;
}

int check_alarm_device(const Args& args, std::string& error)
{
    if (args.size() == 1 || args[1] == "rtc") return 0;
    error = "alarm-device [rtc]";
    return -1;
}

// Parses into a FaultLine that is thrown away, so a bad fault, short or heal-faults line is
// refused when read rather than when it runs.
int check_fault_line(const Args& args, std::string& error)
{
    FaultLine line;
    return parse_fault_line(args, line, error);
}

// By name. A usage's explanation starts in its 32nd column, and so do its further lines.
const std::vector<CommandRule>& table()
{
    // Each rule holds the name, the least and most words counting the name itself, the usage and
    // an optional check run after the count fits.
    static const std::vector<CommandRule> rules = {
        {"alarm-device", 1, 2,
         "alarm-device [rtc]             the alarm driver's node /dev/alarm (c 10 60); rtc: its RTC alarms\n"
         "                               fire by themselves at their wall-clock time",
         check_alarm_device},
        {"alarm-fire", 1, 1, "alarm-fire                     the armed alarms fire: the wait returns"},
        {"attr", 3, 3, "attr PATH VALUE                an attribute file: VALUE and a newline"},
        {"battery", 2, ANY, "battery NAME=VALUE...          battery attributes (status=Full capacity=100 ...)"},
        {"cmdline", 2, 2, "cmdline TEXT                   the kernel command line"},
        {"console", 1, 1, "console                        the virtual console /dev/tty0"},
        {"cpu", 2, 2,
         "cpu neon|no-neon               the CPU's vector unit as AT_HWCAP reports it (default:\n"
         "                               there, unless the CPU the simulator runs on lacks it)",
         check_cpu},
        {"end", 1, 1, "end                            ends the run"},
        {"fault", 3, 7,
         "fault CALL ERRNO [PATH] [request=REQUEST] [nth=N] [times=K|times=always]\n"
         "                               the Nth call of CALL from now (default 1; on PATH, of the\n"
         "                               ioctl REQUEST only, when given) fails with ERRNO, K times in\n"
         "                               a row (default 1) or until healed; a call waiting then counts",
         check_fault_line},
        {"file", 3, 3, "file PATH TEXT                 a file and its whole contents"},
        {"framebuffer", 1, 6,
         "framebuffer [WxH] [line=PIXELS] [bpp=16|32] [smem=BYTES] [keeps-depth]\n"
         "                               the panel (default 720x1280, RGB565, memory for two pages);\n"
         "                               bpp: the depth reported before RGB565 is asked for;\n"
         "                               keeps-depth: the driver refuses to change it"},
        {"handset", 1, 1, "handset                        the attribute files of a phone charging at 50%"},
        {"heal-faults", 1, 4,
         "heal-faults [CALL [PATH] [request=REQUEST]]\n"
         "                               clears the faults and shorts of CALL (on PATH, of REQUEST),\n"
         "                               or all of them",
         check_fault_line},
        {"input", 5, 5, "input PATH TYPE CODE VALUE     an input event on the device at PATH"},
        {"input-dir-overflow", 1, 1,
         "input-dir-overflow             the directory watches' queues overflow: one nameless record"},
        {"input-hangup", 2, 2, "input-hangup PATH              the device is revoked; its node stays"},
        {"input-unlink", 2, 2, "input-unlink PATH              the node is removed; its device stays, and a node made again reaches it"},
        {"journal-threads", 1, 1,
         "journal-threads                each journal line names the running thread (\"@0\": main)"},
        {"key", 4, 4,
         "key PATH CODE VALUE            a key event (CODE a number or power; VALUE 1 down, 0 up, 2 repeat)"},
        {"mark", 2, 2, "mark TEXT                      a journal line \"mark TEXT\": where a scenario stands"},
        {"mkdir", 2, 2, "mkdir PATH                     a directory and its parents"},
        {"monotonic", 2, 2, "monotonic SECONDS              the monotonic clock at the start", check_seconds},
        {"node", 5, 6, "node PATH c|b MAJOR MINOR [X]  a device node (X: what its device needs)"},
        {"partition", 3, 3,
         "partition DEVICE NAME          a partition: /dev/block/DEVICE, its line in /proc/emmc, its files"},
        {"partition-file", 4, 4,
         "partition-file NAME PATH TEXT  a file on partition NAME's file system (PATH relative to its top)"},
        {"pictures", 2, 2,
         "pictures DIR                   the host directory DIR stands for /res/offmode_charging_images"},
        {"remove", 2, 2, "remove PATH                    removes a file or node"},
        {"sample", 2, 2,
         "sample SECONDS                 journals \"resources heap=BYTES fds=N\" every SECONDS of\n"
         "                               simulated time from now",
         check_interval},
        {"screenshots", 2, 2,
         "screenshots DIR                every page the panel shows becomes DIR/frame-NNNN.png"},
        {"short", 3, 6,
         "short CALL BYTES [PATH] [nth=N] [times=K|times=always]\n"
         "                               a write of an attribute takes at most BYTES bytes",
         check_fault_line},
        {"uevent", 2, ANY,
         "uevent HEADER [KEY=VALUE...]   a kernel uevent (\"change@/devices/.../power_supply/battery\")"},
        {"uevent-overflow", 1, 1, "uevent-overflow                the socket's queue overflows: uevents are lost"},
        {"uevent-padded", 3, 3, "uevent-padded HEADER SIZE      a uevent of SIZE bytes, its header first"},
        {"until", 2, 2, "until SECONDS                  the run ends at this simulated time", check_seconds},
        {"wallclock", 2, 2, "wallclock SECONDS              sets the time of day (seconds since 1970)"},
    };
    return rules;
}

// Reads the conditions at the start of a line's words, in any order and number.
int parse_conditions(const Args& words, size_t& at, std::vector<Condition>& out, std::string& error)
{
    // `at` moves past each condition and stops on the first word that is none, the command: "at 5
    // in 2 mark x" gives At 5 s and In 2 s with `at` at 4.
    while (at < words.size()) {
        const std::string& word = words[at];
        Condition c;
        if (word == "at" || word == "in") {
            // Requires a word after the seconds, so a line of conditions alone is refused and the
            // caller's words[0] is always a command word.
            if (at + 2 >= words.size() || parse_seconds(words[at + 1], c.ns) != 0) {
                error = word + " SECONDS COMMAND ...";
                return -1;
            }
            c.kind = word == "at" ? Condition::Kind::At : Condition::Kind::In;
            at += 2;
        } else if (word == "after" || word == "logged") {
            // KIND or TEXT, COUNT and a command must follow; atoi gives 0 for a non-number, which
            // is refused along with negatives.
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
                // The text is kept as quote renders it, less its first and last characters, and is
                // matched against journal lines of kind "kmsg".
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

}  // namespace

int parse_seconds(const std::string& text, int64_t& ns)
{
    char* end = nullptr;
    double seconds = strtod(text.c_str(), &end);
    // Refuses empty text, trailing characters, negatives, NaN (which fails seconds >= 0) and more
    // than 1e9 seconds, so the product fits in int64_t; "1.5" rounds to 1500000000 ns.
    if (end == text.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 1e9) return -1;
    ns = static_cast<int64_t>(std::llround(seconds * 1e9));
    return 0;
}

const std::vector<CommandRule>& command_rules() { return table(); }

// A linear search over the table; an unknown name gives null.
const CommandRule* command_rule(std::string_view name)
{
    for (const CommandRule& rule : table())
        if (rule.name == name) return &rule;
    return nullptr;
}

// The first usage line up to its first double space: "alarm-device [rtc]" from its padded line, or
// the whole line when, as for fault, it has no explanation on it.
std::string usage_of(const CommandRule& rule)
{
    std::string_view first = rule.usage.substr(0, rule.usage.find('\n'));
    return std::string(first.substr(0, first.find("  ")));
}

// Every usage line, continuations too, is indented by two spaces, so explanations keep their
// shared column.
std::string scenario_usage()
{
    std::string text;
    text += "  Any command may follow conditions, met one after the other: \"at SECONDS\" (when the\n"
            "  simulated clock gets there), \"in SECONDS\" (that long after the condition before),\n"
            "  \"after KIND COUNT\" (right after the COUNT-th journal line of KIND from then on) and\n"
            "  \"logged TEXT COUNT\" (right after the COUNT-th kernel-log record holding TEXT).\n";
    for (const CommandRule& rule : table()) {
        text += "  ";
        for (char c : rule.usage) text += c == '\n' ? "\n  " : std::string(1, c);
        text += "\n";
    }
    return text;
}

// Order: words, conditions, command, word count, check. A blank line returns 0 with no command
// set; on failure `line` may hold conditions or a command already found.
int parse_scenario_line(std::string_view text, ScenarioLine& line, std::string& error)
{
    line = ScenarioLine{};
    Args words;
    if (split_words(text, words, error) != 0) return -1;
    if (words.empty()) return 0;
    size_t first = 0;
    if (parse_conditions(words, first, line.conditions, error) != 0) return -1;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    line.command = command_rule(words[0]);
    if (line.command == nullptr) {
        error = "unknown command " + words[0];
        return -1;
    }
    const std::string usage = "; usage: " + usage_of(*line.command);
    // The count covers the command and its arguments, not the conditions: "at 5 until 60" counts 2
    // for until, within its 2..2.
    if (words.size() < line.command->min_words || words.size() > line.command->max_words) {
        error = "wrong number of words for " + words[0] + usage;
        return -1;
    }
    if (line.command->check != nullptr && line.command->check(words, error) != 0) {
        error = words[0] + ": " + error + usage;
        return -1;
    }
    // Kept with the command name first, so args[1] is the first argument, as the checks assume.
    line.words = std::move(words);
    return 0;
}

}  // namespace sim
