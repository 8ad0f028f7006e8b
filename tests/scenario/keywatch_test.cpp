// keywatch on the simulated handset: modes, gestures, the battery gate and the restart.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/scenario/keywatch_scenario.h"

namespace {

using test::Handset;
using test::Journal;
using Lines = std::vector<std::string>;
using test::Writes;

// Per the ModeGate cases, off-mode charging turns the battery gate on and selects the release
// gesture.
const char* OFFMODE = "console=ttyS0 androidboot.mode=offmode_charging offmode_charging";
// Manufacturing mode has no battery gate and a default long press of 1000 ms, as the DOWN_1000
// records show.
const char* MFG = "console=ttyS0 androidboot.mode=mfgkernel";

// One command line with its two expected decisions: whether the watch first waits on the battery,
// and whether a long press rather than a release ends it.
struct ModeCase {
    std::string cmdline;
    bool battery_gate;
    bool long_press;
};

// googletest prints the parameter with this, so a failure shows the command line while the case
// name stays an index.
void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.cmdline; }

class ModeGate : public ::testing::TestWithParam<ModeCase> {};

// The battery is low until 6 s, so a gated watch starts at 6 s. A press from 7 s to 8.2 s
// ends a long-press watch at 8 s (its hold reached) and a release watch at 8.2 s.
TEST_P(ModeGate, DecidesTheBatteryGateAndTheGesture)
{
    const ModeCase& mode = GetParam();
    Handset h(test::keywatch_sim());
    // die_battery is appended to every case, so whether the gate applies depends on the mode
    // alone.
    kw::setup(h, mode.cmdline + " die_battery");
    // 3300 lies below and 3600 above the 3500 threshold seen in BatteryGate, so a gated watch
    // begins detecting at 6.000.
    h.line("battery batt_vol_now=3300").at(6, "battery batt_vol_now=3600");
    h.at(7, kw::power(1)).at(8.2, kw::power(0)).until(20);
    Journal run = h.run();
    Lines lines = kw::timeline(run);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0.000 " + kw::START);
    EXPECT_EQ(run.find_kmsg("<6>DK: waiting for driver state ready") >= 0, mode.battery_gate);
    std::string started = mode.battery_gate ? "6.000 " : "0.000 ";
    EXPECT_NE(std::find(lines.begin(), lines.end(), started + kw::DETECTING), lines.end());
    EXPECT_EQ(kw::restart_time(run), mode.long_press ? "8.000" : "8.200");
    // The release record appears only in release mode, because a long press restarts before the
    // key goes up.
    EXPECT_EQ(run.find_kmsg(kw::RELEASED) >= 0, !mode.long_press);
}

// Cases are named by index because command lines contain characters googletest does not allow in
// test names; power_test alone releases, and adding torvik turns it into a long press.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ModeGate,
    ::testing::Values(ModeCase{"androidboot.mode=mfgkernel", false, true},
                      ModeCase{"androidboot.mode=9kramdump", false, true},
                      ModeCase{"androidboot.mode=9kramdump2sd", false, true},
                      ModeCase{"androidboot.mode=power_test", false, false},
                      ModeCase{"androidboot.mode=power_test torvik", false, true},
                      ModeCase{"androidboot.mode=offmode_charging", true, false},
                      ModeCase{"androidboot.mode=recovery androidboot.mode=offmode_charging", true, false},
                      ModeCase{"androidboot.mode=normal torvik_ul", true, true}, ModeCase{"", true, false}),
    [](const ::testing::TestParamInfo<ModeCase>& param) { return "case" + std::to_string(param.index); });

TEST(KeyWatch, RecoveryModeSleepsWithoutTouchingTheInputDevices)
{
    Handset h(test::keywatch_sim());
    // The debounce file and the key presses are there only to show that recovery mode ignores
    // them.
    kw::setup(h, "androidboot.mode=recovery die_battery");
    h.line("file /proc/powerkey_debounce_ms \"1500\\n\"").at(5, kw::power(1)).at(8, kw::power(0)).until(600);
    Journal run = h.run();
    EXPECT_EQ(run.kmsg(), Lines{kw::START});
    // Only the log device and the command line are opened, never an event device or the debounce
    // file.
    EXPECT_EQ(run.opens(), (Lines{"/dev/__kmsg__", "/proc/cmdline"}));
    EXPECT_TRUE(run.of_kind("inotify_init").empty());
    // time-limit means until(600) ended the run, not the program.
    EXPECT_EQ(run.end(), "time-limit");
}

TEST(KeyWatch, ReleaseModeRestartsAtTheFirstPowerKeyRelease)
{
    Handset h(test::keywatch_sim());
    // Two event devices; code 30 on event1 is not the power key and must not end the watch.
    kw::setup(h, OFFMODE, 2);
    h.at(11, "key /dev/input/event1 30 1").at(11.1, "key /dev/input/event1 30 0");
    // An all-zero input event and an auto-repeat leave the watch running; only the release at 14.5
    // s ends it.
    h.at(12, kw::power(1)).at(12.05, "input /dev/input/event0 0 0 0").at(14, kw::power(2));
    h.at(14.5, kw::power(0)).until(30);
    Journal run = h.run();
    // Release mode logs neither the press nor other keys; the only idle timeout falls at 10.000,
    // 10000 ms after detection began.
    EXPECT_EQ(kw::timeline(run),
              (Lines{"0.000 " + kw::START, "0.000 " + kw::DETECTING, "10.000 " + kw::IDLE_TIMEOUT,
                     "14.500 " + kw::RELEASED, "14.500 " + kw::REBOOT}));
    EXPECT_EQ(run.writes(), test::led_writes("0", "-1", "0", "-1"));
    // Every LED file must be opened read-write; rfind at position 0 tests for the prefix.
    for (const auto& open : run.of_kind("open"))
        if (open.text.rfind("/sys/class/leds/", 0) == 0) {
            EXPECT_EQ(open.text.substr(open.text.size() - 3), " rw");
        }
    EXPECT_EQ(run.end(), "restart oem-88");
    EXPECT_EQ(run.status, 0);
}

TEST(KeyWatch, RestartThatReturnsEndsTheProgramWithStatusOne)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, OFFMODE);
    // Because the reboot call always fails, the program carries on past REBOOT.
    h.line("fault reboot EPERM times=always").at(1, kw::power(1)).at(1.1, kw::power(0));
    Journal run = h.run();
    Lines kmsg = run.kmsg();
    ASSERT_GE(kmsg.size(), 2u);
    // REBOOT must be second to last and "terminated" last, before the program exits with status 1.
    EXPECT_EQ(kmsg[kmsg.size() - 2], kw::REBOOT);
    EXPECT_EQ(kmsg.back(), "<6>DK: terminated\n");
    EXPECT_EQ(run.end(), "exit 1");
    EXPECT_EQ(run.status, 1);
}

TEST(KeyWatch, UnreadableCommandLineCountsAsEmpty)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, OFFMODE);
    // A gated watch would stall on 3000; the absence of the wait record shows the gate is off.
    h.line("remove /proc/cmdline").line("battery batt_vol_now=3000");  // no die_battery seen
    h.at(1, kw::power(1)).at(3, kw::power(0));
    Journal run = h.run();
    // Index 1 is the record right after START.
    EXPECT_EQ(run.kmsg()[1], "<6>DK: ERROR: read cmdline failed!");
    EXPECT_EQ(run.find_kmsg("<6>DK: waiting for driver state ready"), -1);
    // A restart at the release time means release mode, like the empty command line in ModeGate.
    EXPECT_EQ(kw::restart_time(run), "3.000");  // release mode
}

// File contents, command line, and the expected restart time for a press from 1 s to 2.6 s.
struct DebounceCase {
    std::string file;  // contents; "absent" for none
    std::string cmdline;
    std::string restart;  // press 1 s .. 2.6 s
};

void PrintTo(const DebounceCase& debounce, std::ostream* out) { *out << test::q(debounce.file); }

class Debounce : public ::testing::TestWithParam<DebounceCase> {};

TEST_P(Debounce, PositiveHoldTimeAsksForLongPress)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, GetParam().cmdline);
    // "absent" leaves the file out altogether rather than writing that text.
    if (GetParam().file != "absent") h.line("file /proc/powerkey_debounce_ms " + test::q(GetParam().file));
    h.at(1, kw::power(1)).at(2.6, kw::power(0));
    Journal run = h.run();
    EXPECT_EQ(kw::restart_time(run), GetParam().restart);
    // Only a valid 1500 ms hold gives 2.500: 1 s + 1500 ms.
    bool defined = GetParam().restart == "2.500";
    // The definition record must be the second record, right after START.
    EXPECT_EQ(run.find_kmsg("<6>DK: Find PowerKey holding time definition: 1500(ms)") == 1, defined);
    if (GetParam().restart == "2.500") {  // long press of 1500 ms: the timeout at 2.5 s finds it
        // The wake lock lasts twice the hold, in nanoseconds: 2 × 1500 ms = 3000000000 ns.
        EXPECT_EQ(run.writes("/sys/power/wake_lock"), (Writes{{"/sys/power/wake_lock", "detect_key 3000000000"}}));
    }
    if (GetParam().restart == "2.000") {
        // With no valid hold time, MFG falls back to 1000 ms: 1 s + 1000 ms = 2 s.
        EXPECT_GE(run.find_kmsg(kw::WAKE_LOCK_1000), 0);
    }
}

// Zero, negative, non-numeric, blank and missing files give no hold time, so off-mode stays on
// release (2.600) and MFG keeps its default (2.000); a value without a newline still counts, and
// it turns power_test into a long press.
INSTANTIATE_TEST_SUITE_P(
    File, Debounce,
    ::testing::Values(DebounceCase{"1500\n", OFFMODE, "2.500"}, DebounceCase{"1500", "androidboot.mode=power_test", "2.500"},
                      DebounceCase{"0\n", OFFMODE, "2.600"}, DebounceCase{"-5\n", OFFMODE, "2.600"},
                      DebounceCase{"abc\n", OFFMODE, "2.600"}, DebounceCase{"\n", OFFMODE, "2.600"},
                      DebounceCase{"absent", OFFMODE, "2.600"}, DebounceCase{"0\n", MFG, "2.000"},
                      DebounceCase{"junk", MFG, "2.000"}),
    [](const ::testing::TestParamInfo<DebounceCase>& param) { return "case" + std::to_string(param.index); });

TEST(LongPress, ReleaseAtExactlyTheHoldTimeDoesNotEndTheWatch)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG);
    // The release at 1 s comes before any press and changes nothing.
    h.at(1, kw::power(0)).at(2, kw::power(1)).at(3, kw::power(0)).until(14);
    Journal run = h.run();
    // Holding exactly 1000 ms is not enough, so the watch goes on; the pressed timeout falls at
    // 2.5 s and the next idle timeout 10 s after the release, at 13 s.
    EXPECT_EQ(kw::timeline(run),
              (Lines{"0.000 " + kw::START, "0.000 " + kw::DETECTING, "2.000 " + kw::DOWN_1000,
                     "2.000 " + kw::WAKE_LOCK_1000, "2.500 " + kw::PRESSED_TIMEOUT, "3.000 <6>DK: PowerKey up! (held 1000 ms)",
                     "13.000 " + kw::IDLE_TIMEOUT}));
    EXPECT_EQ(run.end(), "time-limit");
}

TEST(LongPress, TimeoutFindingExactlyTheHoldTimeEndsTheWatch)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG);
    // With no release, the 500 ms pressed timeouts at 1.5 s and 2 s measure the hold, and the
    // second finds exactly 1000 ms.
    h.at(1, kw::power(1));
    Journal run = h.run();
    EXPECT_EQ(kw::timeline(run),
              (Lines{"0.000 " + kw::START, "0.000 " + kw::DETECTING, "1.000 " + kw::DOWN_1000,
                     "1.000 " + kw::WAKE_LOCK_1000, "1.500 " + kw::PRESSED_TIMEOUT, "2.000 " + kw::PRESSED_TIMEOUT,
                     "2.000 " + kw::REBOOT}));
    EXPECT_EQ(kw::restart_time(run), "2.000");
}

TEST(LongPress, OtherEventsAreLoggedAndCompareTheHoldWhilePressed)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG, 2);
    h.at(1, "key /dev/input/event1 30 1");                       // Idle: logged only
    // Each auto-repeat is logged as an unknown event with code 116 and then compared with the
    // hold: 250 ms is too short, 1000 ms is enough.
    h.at(2, kw::power(1)).at(2.25, kw::power(2)).at(3, kw::power(2));  // auto-repeat
    Journal run = h.run();
    // The pressed timeout is counted from the latest event at 2.25 s, not from the press, so it
    // falls at 2.75 s.
    EXPECT_EQ(kw::timeline(run),
              (Lines{"0.000 " + kw::START, "0.000 " + kw::DETECTING,
                     "1.000 <6>DK: Unknown key event detected!e.type=1, e.code=30, e.value=1", "2.000 " + kw::DOWN_1000,
                     "2.000 " + kw::WAKE_LOCK_1000,
                     "2.250 <6>DK: Unknown key event detected!e.type=1, e.code=116, e.value=2",
                     "2.250 <6>DK: PowerKey hold 250 ms)", "2.750 " + kw::PRESSED_TIMEOUT,
                     "3.000 <6>DK: Unknown key event detected!e.type=1, e.code=116, e.value=2",
                     "3.000 <6>DK: PowerKey hold 1000 ms)", "3.000 " + kw::REBOOT}));
}

TEST(LongPress, SecondPressRestartsTheTimingAndTheWakeLock)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG);
    // A second press at 1.4 s restarts the timing, so the watch ends at 1.4 s + 1000 ms = 2.4 s.
    h.at(1, kw::power(1)).at(1.4, kw::power(1));
    Journal run = h.run();
    EXPECT_EQ(run.writes("/sys/power/wake_lock").size(), 2u);
    EXPECT_EQ(run.count_kmsg(kw::DOWN_1000), 2);
    EXPECT_EQ(kw::restart_time(run), "2.400");
}

TEST(LongPress, LargestHoldTimeGivesTheLongestWakeLockText)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, OFFMODE);
    // The largest int doubled and scaled to nanoseconds is 4294967294000000, 16 digits, so
    // "detect_key " plus the number makes len=27.
    h.line("file /proc/powerkey_debounce_ms 2147483647").at(1, kw::power(1)).until(3);
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<6>DK: acquire_user_wake_lock: detect_key 4294967294000000(ns) len=27 "
                            "timeout_ns=4294967294000000"),
              0);
    EXPECT_EQ(run.writes("/sys/power/wake_lock"),
              (Writes{{"/sys/power/wake_lock", "detect_key 4294967294000000"}}));
}

TEST(LongPress, HoldAcrossTheWrapOfTheMillisecondCounter)
{
    // The counter wraps 0.796 s into the run.
    Handset h(test::keywatch_sim());
    kw::setup(h, MFG);
    // 2^32 ms is 4294967.296 s; a hold from 0.5 s to 1.1 s spans the wrap and must still read 600
    // ms, and the press at 1.2 s ends the watch at 2.2 s.
    h.line("monotonic 4294966.5").at(0.5, kw::power(1)).at(1.1, kw::power(0)).at(1.2, kw::power(1));
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<6>DK: PowerKey up! (held 600 ms)"), 0);
    EXPECT_EQ(kw::restart_time(run), "2.200");
}

TEST(BatteryGate, WaitsForTheDriverAndTheBootUpVoltage)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, std::string(OFFMODE) + " die_battery");
    // The driver state is polled once a second, so state 1, set at 1.5 s, is first seen at 2 s.
    h.line("battery batt_state=0 batt_vol_now=3300").at(1.5, "battery batt_state=1");
    // Source 1 needs 3500 and is checked every 3 s from 2 s; source 2 from 6.5 s lowers the
    // threshold to 3200, below 3300, at the check at 8 s.
    h.at(6.5, "battery charging_source=2").until(19);
    Journal run = h.run();
    const std::string threshold_3500 = "<6>DK: get_boot_up_voltage charging_source:1, vol_thres: 3500";
    EXPECT_EQ(kw::timeline(run),
              (Lines{"0.000 " + kw::START, "0.000 <6>DK: waiting for driver state ready", "0.000 <6>DK: driver state =0",
                     "1.000 <6>DK: driver state =0", "2.000 <6>DK: driver state =1", "2.000 " + threshold_3500,
                     "5.000 " + threshold_3500, "8.000 <6>DK: get_boot_up_voltage charging_source:2, vol_thres: 3200",
                     "8.000 " + kw::DETECTING, "18.000 " + kw::IDLE_TIMEOUT}));
}

TEST(BatteryGate, UnreadableFilesEndTheWait)
{
    Handset h(test::keywatch_sim());
    kw::setup(h, std::string(OFFMODE) + " die_battery");
    // With every battery file gone, the driver wait gives up, the source defaults to 0 with
    // threshold 3500, and the failed voltage read lets detection start anyway.
    h.line("remove /sys/class/power_supply/battery/batt_state")
        .line("remove /sys/class/power_supply/battery/charging_source")
        .line("remove /sys/class/power_supply/battery/batt_vol_now")
        .line("remove /sys/class/power_supply/battery/batt_vol")
        .until(1);
    Journal run = h.run();
    EXPECT_EQ(run.kmsg(), (Lines{kw::START, "<6>DK: waiting for driver state ready",
                                 "<6>DK: get_boot_up_voltage(), read CHARGING_SOURCE fail",
                                 "<6>DK: get_boot_up_voltage charging_source:0, vol_thres: 3500",
                                 "<6>DK: ERROR: cannot read batt_vol", kw::DETECTING}));
}

}  // namespace
