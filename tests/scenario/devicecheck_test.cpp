// devicecheck on simulated handsets: what it finds and what it says the programs will do,
// and that it only looks.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/handset.h"
#include "tests/support/screen.h"

namespace {

struct Verdict {
    std::string item;
    std::string verdict;
    std::string found;   // a part of what was found
    std::string effect;  // a part of what the programs will do
};

struct Case {
    const char* name;
    std::vector<std::string> lines;  // after the whole handset's
    std::vector<std::string> options;
    int status;
    std::vector<Verdict> expected;
};

struct JsonItem {
    std::string program, item, verdict, found, effect;
};

// The report's lines as --json prints them: one object a line.
std::vector<JsonItem> items_of(const std::string& out)
{
    static const std::regex line(
        R"re(^\{"program": "([^"]*)", "item": "([^"]*)", "verdict": "([^"]*)", "found": "((?:[^"\\]|\\.)*)", "effect": "((?:[^"\\]|\\.)*)"\},?$)re");
    std::vector<JsonItem> items;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) items.push_back({m[1], m[2], m[3], m[4], m[5]});
    }
    return items;
}

// A phone with everything the programs use: battery, two LEDs and the other driver files,
// a 60 x 48 panel with its console and pictures, a power key, the debounce file, the alarm
// driver and a userdata partition holding an alarm an hour ahead.
const std::vector<std::string> WHOLE_HANDSET = {
    "handset",
    "cmdline \"androidboot.mode=offmode_charging offmode_charging enable_zcharge=1\"",
    "framebuffer 60x48",
    "console",
    "node /dev/input/event0 c 13 64",
    "node /dev/input/event1 c 13 65 nopower",
    "file /proc/powerkey_debounce_ms \"1500\\n\"",
    "alarm-device",
    "partition mmcblk0p37 userdata",
    "partition-file userdata misc/offalarm \"1700003600,\"",
};

const Case CASES[] = {
    {"whole handset", {}, {"--alarms"}, 0,
     {{"batt_vol", "ok", "\\\"3800\\\" = 3800 mV", ""},
      {"display state", "ok", "chg_src=1", "2 CHARGING_CHARGING"},
      {"amber/off_timer", "ok", "writable", ""},
      {"uevent socket", "ok", "bound", ""},
      {"two pages", "ok", "2 x 5760 bytes in 11520", ""},
      {"pictures", "ok", "44 of 44 load", ""},
      {"NEON", "ok", "NEON", ""},
      {"userdata", "ok", "/dev/block/mmcblk0p37", ""},
      {"alarm lists", "ok", "misc/offalarm \\\"1700003600,\\\"", "would arm 1700003600, 3600 s from now"},
      {"/dev/input/event0", "ok", "power key", "its power key restarts the phone"},
      {"/dev/input/event1", "ok", "no power key", ""},
      {"power key", "ok", "on /dev/input/event0", ""},
      {"powerkey_debounce_ms", "ok", "1500 ms", "long-press mode: holding the power key 1500 ms"}}},
    {"without batt_vol", {"remove /sys/class/power_supply/battery/batt_vol"}, {}, 1,
     {{"batt_vol", "FAIL", "cannot be read", "the first update powers the phone off at once"},
      {"capacity", "ok", "50", "not read by chargescreen's updates"},
      {"display state", "warn", "chg_src=0", "4 CHARGING_OFF"}}},
    {"without a power key", {"remove /dev/input/event0", "node /dev/input/event0 c 13 64 nopower"}, {}, 1,
     {{"/dev/input/event0", "ok", "no power key", ""}, {"power key", "FAIL", "", "the power key does nothing"}}},
    {"a small panel without its console, a CPU without NEON",
     {"framebuffer 60x48 line=64 smem=8000", "remove /dev/tty0", "cpu no-neon"}, {}, 1,
     {{"two pages", "FAIL", "2 x 6144 bytes, memory 8000", "no room for two pages"},
      {"line length", "warn", "64 pixels a line, xres 60", "2 pixels right of the panel's centre"},
      {"tty0", "warn", "", "without graphics mode"},
      {"NEON", "ok", "no NEON", "plain loops"}}},
};

TEST(Devicecheck, JudgesEachItemAndOnlyLooks)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        test::Handset h(DEVICECHECK_SIM);
        for (const std::string& line : WHOLE_HANDSET) h.line(line);
        for (const std::string& line : c.lines) h.line(line);
        test::write_pictures(h.root() + "/res/offmode_charging_images");
        std::vector<std::string> options = c.options;
        options.push_back("--json");
        const test::Journal run = h.run(options);

        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(run.end(), "exit " + std::to_string(c.status));
        const std::vector<JsonItem> items = items_of(run.out);
        ASSERT_FALSE(items.empty()) << run.out;
        int fails = 0;
        for (const JsonItem& item : items) fails += item.verdict == "FAIL";
        EXPECT_EQ(fails > 0, c.status == 1) << run.out;
        for (const Verdict& want : c.expected) {
            bool seen = false;
            for (const JsonItem& item : items) {
                if (item.item != want.item) continue;
                seen = true;
                EXPECT_EQ(item.verdict, want.verdict) << want.item << ": " << item.found << " -> " << item.effect;
                EXPECT_NE(item.found.find(want.found), std::string::npos) << want.item << ": " << item.found;
                EXPECT_NE(item.effect.find(want.effect), std::string::npos) << want.item << ": " << item.effect;
            }
            EXPECT_TRUE(seen) << "no item " << want.item << " in\n" << run.out;
        }

        // It only looks: no attribute written, nothing logged, no mode, page or alarm set,
        // no mount but a read-only one, no power-off or restart, every descriptor closed.
        for (const test::JournalLine& line : run.journal) {
            for (const char* kind : {"write", "write-failed", "kmsg", "mknod", "unlink", "tty-mode", "fb-page",
                                     "fb-put-refused", "fb-blank", "fb-mmap", "alarm-set", "poweroff", "restart",
                                     "reboot"})
                EXPECT_NE(line.kind, kind) << line.kind << " " << line.text;
            if (line.kind != "mount") continue;
            std::istringstream words(line.text);
            std::string source, target, type;
            unsigned long flags = 0;
            words >> source >> target >> type >> flags;
            EXPECT_EQ(flags & 1, 1u) << "a mount that is not read-only: " << line.text;
        }
        EXPECT_EQ(run.of_kind("mount").size(), c.options.empty() ? 0u : 1u);
        EXPECT_EQ(run.of_kind("umount").size(), run.of_kind("mount").size());
        const std::vector<test::JournalLine> open = run.of_kind("open-fds");
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].text, "");
    }
}

}  // namespace
