// Test support: runs a program on the simulated handset and reads what it did.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace test {

struct JournalLine {
    std::string time;  // simulated seconds, "12.345"
    std::string kind;  // kmsg, write, open, poweroff, restart, end, ...
    std::string text;  // the rest of the line, as journaled
};

std::vector<JournalLine> parse_journal(const std::string& text);
// The bytes of a journaled quoted string (sim::unquote; a malformed one fails the test).
std::string unquoted(const std::string& quoted);

struct Journal {
    int status = -1;  // exit status of the simulator, or -1 when it had to be killed
    std::string out;  // the program's standard output
    std::string err;  // and standard error
    std::vector<JournalLine> journal;

    std::vector<std::string> kmsg() const;  // kernel-log records, in order
    // Attribute writes, in order: (path, bytes). With a prefix, only paths starting with it.
    std::vector<std::pair<std::string, std::string>> writes(const std::string& prefix = "") const;
    std::vector<std::string> opens() const;  // paths opened, in order
    std::vector<JournalLine> of_kind(const std::string& kind) const;
    std::string end() const;   // why the run ended ("poweroff", "restart oem-88", "time-limit", ...)
    // Index of the first kmsg record equal to `line` at or after `from`; -1 when none.
    int find_kmsg(const std::string& line, size_t from = 0) const;
    int count_kmsg(const std::string& line) const;
};

// A handset of its own, in a temporary directory, with a scenario built line by line.
class Handset {
public:
    explicit Handset(std::string program = "");
    ~Handset();
    Handset(const Handset&) = delete;
    Handset& operator=(const Handset&) = delete;

    const std::string& root() const { return root_; }
    Handset& line(const std::string& scenario_line);
    Handset& at(double seconds, const std::string& scenario_line);
    Handset& until(double seconds);
    // The line happens right after the count-th journal line of `kind`.
    Handset& after(const std::string& kind, int count, const std::string& scenario_line);
    // The run gets no --root: the simulator makes a temporary root of its own.
    Handset& without_root()
    {
        own_root_ = false;
        return *this;
    }
    // Runs the program with the scenario; extra options go to the simulator.
    Journal run(const std::vector<std::string>& options = {}) const;

private:
    std::string program_;
    std::string root_;
    std::string dir_;
    std::string scenario_;
    bool own_root_ = true;
};

// "..." with the simulator's own escapes (sim::quote), for scenario lines.
std::string q(const std::string& text);

// Attribute writes as Journal::writes gives them: (path, bytes).
using Writes = std::vector<std::pair<std::string, std::string>>;
// What set_led_status writes on the two-LED phone: amber, then green, each its brightness,
// blink and off_timer ("0 0").
Writes led_writes(const std::string& amber_brightness, const std::string& amber_blink,
                  const std::string& green_brightness, const std::string& green_blink);
// The attributes of each of the two LEDs, in that order.
inline constexpr const char* LED_ATTRIBUTES[] = {"brightness", "blink", "off_timer"};

// The simulator executables, as built with the tests.
const char* chargescreen_sim();
const char* keywatch_sim();

}  // namespace test
