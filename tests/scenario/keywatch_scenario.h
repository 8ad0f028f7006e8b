// keywatch on the simulated handset: set-up and reading of its runs.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/handset.h"

namespace kw {

// Expected kernel-log records are compared verbatim, level prefix included; only START carries a
// trailing newline, so each constant must match the record exactly as logged.
inline const std::string START = "<6>DK: start\n";
inline const std::string DETECTING = "<6>DK: Start PowerKey detection...";
inline const std::string REBOOT = "<6>DK: Reboot device...";
inline const std::string RELEASED = "<6>DK: PowerKey release is detected!";
inline const std::string IDLE_TIMEOUT = "<6>DK: getevent timeout(10000 ms)";
inline const std::string PRESSED_TIMEOUT = "<6>DK: getevent timeout(500 ms)";
inline const std::string DOWN_1000 = "<6>DK: PowerKey down! Start long press 1000(ms) detecting...";
inline const std::string WAKE_LOCK_1000 =
    "<6>DK: acquire_user_wake_lock: detect_key 2000000000(ns) len=21 timeout_ns=2000000000";

// Setup line for a character node of an event device, using the Linux evdev numbering of major 13
// and minor 64 + index; index 2 gives "c 13 66".
inline std::string device(int index)
{
    return "node /dev/input/event" + std::to_string(index) + " c 13 " + std::to_string(64 + index);
}

// The phone's files, the command line and event devices /dev/input/event0 .. N-1.
inline void setup(test::Handset& h, const std::string& cmdline, int devices = 1)
{
    h.line("handset").line("cmdline " + test::q(cmdline));
    // With zero devices the loop adds no node, so the directory is made explicitly.
    if (devices == 0) h.line("mkdir /dev/input");
    for (int i = 0; i < devices; ++i) h.line(device(i));
}

// Key line for the power key on one event device; value 1 is a press, 0 a release and 2 an
// auto-repeat, as the tests use them.
inline std::string power(int value, int device_index = 0)
{
    return "key /dev/input/event" + std::to_string(device_index) + " power " + std::to_string(value);
}

// Kernel-log records with their simulated times: "1.500 <6>DK: ...".
inline std::vector<std::string> timeline(const test::Journal& run)
{
    std::vector<std::string> lines;
    // Only kmsg journal lines are kept, in journal order; the time and the unquoted text are
    // joined by one space.
    for (const test::JournalLine& line : run.of_kind("kmsg"))
        lines.push_back(line.time + " " + test::unquoted(line.text));
    return lines;
}

inline std::string restart_time(const test::Journal& run)
{
    auto restarts = run.of_kind("restart");
    // Only exactly one restart whose quoted reason is "oem-88" yields its time; no restart, two
    // restarts or another reason all yield "none".
    return restarts.size() == 1 && restarts[0].text == "\"oem-88\"" ? restarts[0].time : "none";
}

// The descriptors still open when the run ended, sorted.
inline std::vector<std::string> open_at_end(const test::Journal& run)
{
    std::vector<std::string> paths;
    auto open = run.of_kind("open-fds");
    // Only the first open-fds line is read, split on whitespace; with no such line the result is
    // empty.
    std::istringstream words(open.empty() ? "" : open[0].text);
    for (std::string word; words >> word;) paths.push_back(word);
    // Sorting makes the comparison independent of the order in which descriptors were listed.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace kw
