// Reading a scenario: a line's words, the conditions it waits for, and the table of the
// commands with their word counts, usages and the checks of their words. No part of the
// simulator is behind it: the simulated handset runs what it reads with it, and the swarm
// reads the scenarios it writes with it, so that both take a line the same way.
//
// A scenario is a text file of commands, one per line: "[CONDITIONS] COMMAND ARGS...".
// Words are separated by blanks; "..." quotes a word with C escapes, "#" starts a
// comment. Lines without conditions are done before the program starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Args = std::vector<std::string>;

// What a scenario line waits for before its command runs: "at SECONDS" (the simulated
// clock's elapsed time), "in SECONDS" (that long after the condition before is met),
// "after KIND COUNT" (right after the COUNT-th journal line of KIND from then on) and
// "logged TEXT COUNT" (right after the COUNT-th kernel-log record holding TEXT). They are
// met one after the other, in the order of the line.
struct Condition {
    enum class Kind { At, In, After, Logged } kind = Kind::At;
    int64_t ns = 0;            // At, In
    std::string journal_kind;  // After: the kind of journal line; Logged: "kmsg"
    std::string contains;      // Logged: the record's text, as journaled (quoted, without its quotes)
    int count = 0;             // After, Logged
};

// "12.5" -> 12500000000 ns; -1 for anything but a time from 0 to 1e9 seconds.
int parse_seconds(const std::string& text, int64_t& ns);

// A scenario command: its line has from `min_words` to `max_words` words, its name
// included, and `check`, when there is one, finds its words right or says what is wrong.
// The first line of `usage` is "NAME WORDS", blanks, and what the command does.
using Check = int (*)(const Args& args, std::string& error);
struct CommandRule {
    std::string_view name;
    size_t min_words;
    size_t max_words;
    std::string_view usage;
    Check check = nullptr;
};
// Every command of the simulated handset.
const std::vector<CommandRule>& command_rules();
const CommandRule* command_rule(std::string_view name);
// The usage's first line without its explanation: "fault CALL ERRNO [PATH] ...".
std::string usage_of(const CommandRule& rule);
// The conditions and the usage of every command, for --help.
std::string scenario_usage();

// One line of a scenario, read: empty `words` for a blank or comment line.
struct ScenarioLine {
    std::vector<Condition> conditions;
    Args words;  // the command and its words
    const CommandRule* command = nullptr;
};
// Splits the line, reads its conditions, finds its command and checks its words: -1 with
// the reason ("unknown command X", "wrong number of words for X; usage: ...", "X: what is
// wrong; usage: ...").
int parse_scenario_line(std::string_view text, ScenarioLine& line, std::string& error);

}  // namespace sim
