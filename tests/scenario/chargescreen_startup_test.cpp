// chargescreen's start-up and main loop without the charging animation.
#include <string>
#include <vector>

#include "tests/support/handset.h"

namespace {

using test::Handset;
using test::q;
using test::Journal;
using Writes = std::vector<std::pair<std::string, std::string>>;

// The first two kernel-log lines every start-up writes, whatever the boot mode; later tests
// compare against them.
const std::string BOOT_LINE = "<3>OC: get_boot_up_voltage charging_source:1, vol_thres: 3500";
const std::string START_LINE = "<3>OC: start, boot_up_voltage=3500";

// With a command line whose boot mode is normal, the program logs "do nop" and then only waits: it
// opens just the log, charging_source and /proc/cmdline, writes nothing, opens no socket and is
// stopped by the two-hour limit with status 0.
TEST(Startup, WithoutOffmodeChargingOnlyIdles)
{
    Handset h;
    h.line("handset").line("cmdline " + q("console=ttyS0 androidboot.mode=normal")).until(7200);
    Journal run = h.run();
    EXPECT_EQ(run.kmsg(), (std::vector<std::string>{BOOT_LINE, START_LINE, "<3>OC: do nop"}));
    EXPECT_EQ(run.opens(), (std::vector<std::string>{"/dev/__kmsg__", "/sys/class/power_supply/battery/charging_source",
                                                     "/proc/cmdline"}));
    EXPECT_TRUE(run.writes().empty());
    EXPECT_TRUE(run.of_kind("socket").empty());
    EXPECT_EQ(run.end(), "time-limit");
    EXPECT_EQ(run.status, 0);
}

TEST(Startup, UnreadableCommandLineRunsAsOffmodeChargingWithoutAnimation)
{
    Handset h;
    // With /proc/cmdline removed, both reads of it fail (two "Could not open" lines). The run
    // still reaches the main loop and suspends once, but never logs ui_init with the animation on.
    h.line("handset").line("remove /proc/cmdline").until(100);
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<3>OC: main loop starts"), 0);
    EXPECT_EQ(run.count_kmsg("<3>OC: Could not open '/proc/cmdline'"), 2);
    EXPECT_EQ(run.find_kmsg("<3>OC: Run ui_init, animation_activated=1"), -1);
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 1);
}

TEST(Startup, LogsItsWayToTheMainLoop)
{
    Handset h;
    h.line("handset").until(1);
    Journal run = h.run();
    std::vector<std::string> expected = {
        BOOT_LINE,
        START_LINE,
        "<3>OC: waiting for driver state ready",
        "<3>OC: driver state =1",
        "<3>OC: driver state ready, get initial batt_status...",
        "<3>OC: batt_status:ready=1,status=1,health=1,id=1,voltage=3800,temperature=250,level=50,chg_src=1,chg_en=1,"
        "kvo_extension=0",
        "<3>OC: ui_ctrl_status: -1 -> 2",
        "<3>OC: create uevent pthread...",
        "<3>OC: main loop starts",
    };
    auto kmsg = run.kmsg();
    // Asserted first so that the slice on the next line cannot run past the end of the log.
    ASSERT_GE(kmsg.size(), expected.size());
    // Only the leading lines are compared; anything logged after "main loop starts" may come in
    // any order.
    EXPECT_EQ(std::vector<std::string>(kmsg.begin(), kmsg.begin() + static_cast<long>(expected.size())), expected);
    // Then the two event threads start.
    EXPECT_GE(run.find_kmsg("<3>OC: uevent_thread_routine starts."), 0);
    EXPECT_GE(run.find_kmsg("<3>OC: ledupdate_thread_routine starts.ui_ctrl_status=2"), 0);
    EXPECT_GE(run.find_kmsg("<3>OC: allow bootup, thread exit"), 0);
}

TEST(Startup, WaitsOncePerSecondForTheDriver)
{
    Handset h;
    // The driver reports not ready until 2.5 s. Polled each second, the check at 0, 1 and 2 s logs
    // "=0" and the one at 3 s logs "=1". That gives three "=0" lines, then "=1" stamped 3.000.
    h.line("handset").line("battery batt_state=0").at(2.5, "battery batt_state=1").until(10);
    Journal run = h.run();
    // The off-mode alarm thread, started before the wait, logs its line meanwhile.
    const std::string alarm_line = "<3>OC: could not find userdata partition\n";
    EXPECT_EQ(run.count_kmsg(alarm_line), 1);
    std::vector<test::JournalLine> ready;
    // The alarm line is dropped so that the driver-state lines sit at consecutive indexes.
    for (const test::JournalLine& line : run.of_kind("kmsg"))
        if (test::unquoted(line.text) != alarm_line) ready.push_back(line);
    size_t first = 0;
    while (first < ready.size() && test::unquoted(ready[first].text) != "<3>OC: driver state =0") ++first;
    // Also fails when no "=0" line was found, because first then equals ready.size().
    ASSERT_LT(first + 4, ready.size());
    EXPECT_EQ(test::unquoted(ready[first + 1].text), "<3>OC: driver state =0");
    EXPECT_EQ(test::unquoted(ready[first + 2].text), "<3>OC: driver state =0");
    EXPECT_EQ(test::unquoted(ready[first + 3].text), "<3>OC: driver state =1");
    EXPECT_EQ(test::unquoted(ready[first + 4].text), "<3>OC: driver state ready, get initial batt_status...");
    EXPECT_EQ(ready[first + 3].time, "3.000");
}

TEST(Startup, UnreadableDriverStateCountsAsReady)
{
    Handset h;
    // With batt_state missing, no "driver state =1" line is logged, yet the battery status is
    // still read.
    h.line("handset").line("remove /sys/class/power_supply/battery/batt_state").until(1);
    Journal run = h.run();
    EXPECT_EQ(run.find_kmsg("<3>OC: driver state =1"), -1);
    EXPECT_GE(run.find_kmsg("<3>OC: batt_status:ready=1,status=1,health=1,id=1,voltage=3800,temperature=250,"
                            "level=50,chg_src=1,chg_en=1,kvo_extension=0"),
              0);
}

// state is the initial content of /sys/power/state; writes are the writes to it the run must make,
// in order.
struct SuspendCase {
    std::string state;
    Writes writes;
};

class Suspend : public ::testing::TestWithParam<SuspendCase> {};

TEST_P(Suspend, IsRequestedOnceAfterTenPasses)
{
    Handset h;
    // Four simulated hours, so a repeated suspend request would show up in the count.
    h.line("handset").line("attr /sys/power/state " + GetParam().state).until(4 * 3600);
    Journal run = h.run();
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 1);
    auto lines = run.of_kind("kmsg");
    std::string start_time, suspend_time;
    for (const auto& line : lines) {
        if (test::unquoted(line.text) == "<3>OC: main loop starts") start_time = line.time;
        if (test::unquoted(line.text) == "<3>OC: suspend_device") suspend_time = line.time;
    }
    EXPECT_EQ(start_time, "0.000");
    EXPECT_EQ(suspend_time, "80.000");
    EXPECT_EQ(run.writes("/sys/power/state"), GetParam().writes);
    std::vector<std::string> state_times;
    for (const auto& line : run.of_kind("write"))
        if (line.text.rfind("/sys/power/state", 0) == 0) state_times.push_back(line.time);
    // Only the two-write case has times to check: "on" at 80 s, then "mem" one second later.
    if (GetParam().writes.size() == 2) {
            EXPECT_EQ(state_times, (std::vector<std::string>{"80.000", "81.000"}));
        }
    EXPECT_EQ(run.end(), "time-limit");
}

// "on" leads to a single "mem" write, "mem" to "on" then "mem", and "standby" to no write. The
// state string also names each instance.
INSTANTIATE_TEST_SUITE_P(
    StateFile, Suspend,
    ::testing::Values(SuspendCase{"on", {{"/sys/power/state", "mem"}}},
                      SuspendCase{"mem", {{"/sys/power/state", "on"}, {"/sys/power/state", "mem"}}},
                      SuspendCase{"standby", {}}),
    [](const ::testing::TestParamInfo<SuspendCase>& param) { return param.param.state; });

// A missing state file still logs suspend_device once but writes nothing to it.
TEST(Suspend, UnreadableStateFileRequestsNothing)
{
    Handset h;
    h.line("handset").line("remove /sys/power/state").until(3 * 3600);
    Journal run = h.run();
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 1);
    EXPECT_TRUE(run.writes("/sys/power/state").empty());
}

TEST(Startup, NoChargerAtTheFirstUpdatePowersOff)
{
    // A charger reported absent and a missing status or charging_source file all count as no
    // charger at the first update.
    for (const std::string setup : {"battery charging_source=0", "remove /sys/class/power_supply/battery/status",
                                    "remove /sys/class/power_supply/battery/charging_source"}) {
        Handset h;
        h.line("handset").line(setup);
        // No time limit is set: the run must end by the program's own power-off.
        Journal run = h.run();
        SCOPED_TRACE(setup);
        int change = run.find_kmsg("<3>OC: ui_ctrl_status: -1 -> 4");
        ASSERT_GE(change, 0);
        // Power-off comes right after the switch to state 4, after the backlight goes to 0 and six
        // LED writes.
        EXPECT_EQ(run.kmsg()[change + 1], "<3>OC: power off...");
        EXPECT_EQ(run.writes("/sys/class/backlight"),
                  (Writes{{"/sys/class/backlight/tegra-pwm-bl/brightness", "0\n"}}));
        EXPECT_EQ(run.writes("/sys/class/leds").size(), 6u);
        EXPECT_EQ(run.end(), "poweroff");
        EXPECT_EQ(run.find_kmsg("<3>OC: main loop starts"), -1);
    }
}

TEST(Startup, PowerOffThatReturnsLetsTheProgramRunOn)
{
    Handset h;
    // Every reboot call fails with EPERM, so the power-off returns and the program goes on to its
    // main loop.
    h.line("handset").line("battery charging_source=0").line("fault reboot EPERM times=always").until(20);
    Journal run = h.run();
    EXPECT_EQ(run.of_kind("poweroff").size(), 1u);
    EXPECT_GE(run.find_kmsg("<3>OC: main loop starts"), 0);
    // The catch-up update after the socket's bind finds the same state: no second power-off.
    EXPECT_EQ(run.writes("/sys/power/wake_unlock").size(), 2u);
    EXPECT_EQ(run.end(), "time-limit");
}

}  // namespace
