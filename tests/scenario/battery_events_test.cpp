// Battery uevents, the die-battery voltage watch, and what the main loop does to the
// backlight and the CPU.
#include <string>
#include <vector>

#include "tests/support/handset.h"
#include "tests/support/screen.h"

namespace {

using test::Handset;
using test::q;
using test::Journal;
using test::Writes;

// A battery uevent with the path in lower case; the tests that use it add a "battery ..." line at
// the same time, so the reread that follows shows the values just set.
const std::string BATTERY_UEVENT =
    "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change SUBSYSTEM=power_supply";
// Counting this kernel-log line tells how many received messages were taken as battery uevents.
const std::string GOT_UEVENT = "<3>OC: got an battery uevent";

// Only status, level and chg_src vary; the other fields are the values the default handset
// reports. For example, batt_status_line(1, 51, 1) yields
// "...status=1,...,level=51,chg_src=1,...", the line expected right after the first uevent below.
std::string batt_status_line(int status, int level, int chg_src)
{
    return "<3>OC: batt_status:ready=1,status=" + std::to_string(status) + ",health=1,id=1,voltage=3800,temperature=250,level=" +
           std::to_string(level) + ",chg_src=" + std::to_string(chg_src) + ",chg_en=1,kvo_extension=0";
}

// The LED sets as test::led_writes builds them: die differs from charging only in its second value
// ("4" against "0"), and off in its first two ("0", "-1").
const Writes LEDS_OFF = test::led_writes("0", "-1", "0", "-1");
const Writes LEDS_CHARGING = test::led_writes("1", "0", "0", "-1");
const Writes LEDS_DIE = test::led_writes("1", "4", "0", "-1");

TEST(BatteryUevents, BatteryUeventsInAnyCaseRereadTheStateOthersAreIgnored)
{
    Handset h;
    h.line("handset")
        .at(10, "battery capacity=51")
        .at(10, BATTERY_UEVENT)
        .at(20, "battery capacity=52")
        .at(20, "uevent " + q("change@/devices/platform/battery/POWER_SUPPLY/Battery") + " ACTION=change")
        .at(30, "battery capacity=53")
        .at(30, "uevent " + q("change@/devices/platform/usb/power_supply/usb") + " ACTION=change")
        .at(40, "uevent " + q("add@/devices/virtual/misc/other") + " " + q("DEVPATH=/power_supply/battery"))
        .until(50);
    Journal run = h.run();
    // Only the messages at 10 and 20 s count: the one at 30 s names the usb supply, and the one at
    // 40 s has the battery path only in a property word after the header.
    EXPECT_EQ(run.count_kmsg(GOT_UEVENT), 2);
    int first = run.find_kmsg(GOT_UEVENT);
    // The entry right after each got-uevent line is the reread status, which carries the capacity
    // set at the same simulated time as that uevent.
    EXPECT_EQ(run.kmsg()[first + 1], batt_status_line(1, 51, 1));
    int second = run.find_kmsg(GOT_UEVENT, first + 1);
    EXPECT_EQ(run.kmsg()[second + 1], batt_status_line(1, 52, 1));
    // Capacity 53 was never read, because the usb uevent at 30 s triggers no reread.
    EXPECT_EQ(run.find_kmsg(batt_status_line(1, 53, 1)), -1);
    // The state did not change: no transition and no LED writes after the first update.
    EXPECT_EQ(run.writes("/sys/class/leds").size(), 6u);
    // Updates: the first, the catch-up once the socket is bound, and the two uevents.
    EXPECT_EQ(run.writes("/sys/power/wake_lock").size(), 4u);
    EXPECT_EQ(run.writes("/sys/power/wake_unlock").size(), 4u);
}

TEST(BatteryUevents, OnlyTheHeaderOfAMessageCutAt1023BytesIsExamined)
{
    // With 1100 'd' characters after the prefix, "power_supply/battery" starts past byte 1023, so
    // the match falls outside the bytes the uevent thread keeps.
    const std::string long_path = "change@/devices/" + std::string(1100, 'd') + "/power_supply/battery";
    Handset h;
    h.line("handset")
        .at(10, "uevent-padded " + q("change@/devices/platform/battery/power_supply/battery") + " 4000")
        .at(20, "uevent-padded " + q(long_path) + " 1500")  // the match lies beyond the cut
        .until(30);
    Journal run = h.run();
    EXPECT_EQ(run.count_kmsg(GOT_UEVENT), 1);
    // The run reaches its time limit, so neither oversized message ended it.
    EXPECT_EQ(run.end(), "time-limit");
}

TEST(BatteryUevents, ChargerRemovedWhileChargingPowersOff)
{
    Handset h;
    // With no until, the run ends by powering off at 30 s rather than at the default limit.
    h.line("handset").at(30, "battery charging_source=0 status=Discharging").at(30, BATTERY_UEVENT);
    Journal run = h.run();
    EXPECT_EQ(run.end(), "poweroff");
    int change = run.find_kmsg("<3>OC: ui_ctrl_status: 2 -> 4");
    ASSERT_GE(change, 0);
    // The power-off follows the 2 -> 4 transition with no other kernel-log line in between.
    EXPECT_EQ(run.kmsg()[change + 1], "<3>OC: power off...");
    Writes writes = run.writes();
    Writes expected = {{"/sys/power/wake_lock", "offmode_charging"}};
    expected.insert(expected.end(), LEDS_OFF.begin(), LEDS_OFF.end());
    expected.push_back({"/sys/class/backlight/tegra-pwm-bl/brightness", "0\n"});
    ASSERT_GE(writes.size(), expected.size());
    // Only the tail of the writes is compared: the wake lock, the LEDs turned off and the
    // backlight set to 0 must be the last writes before power-off.
    EXPECT_EQ(Writes(writes.end() - static_cast<long>(expected.size()), writes.end()), expected);
    EXPECT_EQ(run.of_kind("poweroff").back().time, "30.000");
}

// The charger goes right after the first update on the main thread, before the uevent
// thread has bound its socket: the kernel's message reaches no one, and only the update
// that follows the bind sees the change.
TEST(BatteryUevents, ChargerPulledBeforeTheSocketIsBoundPowersOff)
{
    Handset h;
    h.line("handset").line("cmdline " + q("offmode_charging enable_zcharge=1")).line("framebuffer 60x48").line("console");
    test::write_pictures(h.root() + "/res/offmode_charging_images");
    // Both lines take effect right after the ninth kernel-log entry, which, per the comment above,
    // is the first update on the main thread, before the socket is bound.
    h.after("kmsg", 9, "battery charging_source=0 status=Discharging").after("kmsg", 9, BATTERY_UEVENT).until(3600);
    Journal run = h.run();
    ASSERT_EQ(run.end(), "poweroff");
    // Powering off at 0.000 with no got-uevent line shows that the catch-up update after the bind
    // found the removal by itself.
    EXPECT_EQ(run.of_kind("poweroff").back().time, "0.000");
    EXPECT_EQ(run.count_kmsg(GOT_UEVENT), 0);
    EXPECT_GE(run.find_kmsg("<3>OC: ui_ctrl_status: 2 -> 4"), 0);
}

// The update that catches up once the socket is bound races the LED-update thread. When
// that thread has already allowed boot on "batt_vol_now", the catch-up, reading the lower
// "batt_vol", must not take the state back to die with no uevent at all.
TEST(BatteryUevents, CatchUpAfterTheBindLeavesTheDieGateToTheVoltageWatch)
{
    // Each seed is passed as --seed and gives a different thread order; the comment names these
    // four as orders where the voltage watch allows boot first.
    for (const char* seed : {"1", "2", "3", "4"}) {  // thread orders where the watch wins
        SCOPED_TRACE(seed);
        Handset h;
        h.line("handset").line("cmdline " + q("offmode_charging die_battery")).line("battery batt_vol=3300 batt_vol_now=3600");
        h.until(30);
        Journal run = h.run({"--seed", seed});
        EXPECT_GE(run.find_kmsg("<3>OC: leave led update loop, allow bootup=1, ui_ctrl_status=2"), 0);
        // Without a 2 -> 3 transition, the catch-up reading batt_vol=3300 did not put the state
        // back to die.
        EXPECT_EQ(run.count_kmsg("<3>OC: ui_ctrl_status: 2 -> 3"), 0);
        const Writes leds = run.writes("/sys/class/leds/");
        ASSERT_GE(leds.size(), LEDS_CHARGING.size());
        // The last LED writes must be the charging set, so nothing rewrote the die pattern after
        // the watch left.
        EXPECT_EQ(Writes(leds.end() - static_cast<std::ptrdiff_t>(LEDS_CHARGING.size()), leds.end()), LEDS_CHARGING);
    }
}

TEST(BatteryUevents, WakeLockIsReleasedWhenThePowerOffReturns)
{
    Handset h;
    // Because reboot fails with EPERM on every call, the power-off returns and the program runs
    // on; the test checks that the wake lock is then released.
    h.line("handset").line("fault reboot EPERM times=always").at(30, "battery charging_source=0").at(30, BATTERY_UEVENT).until(40);
    Journal run = h.run();
    ASSERT_EQ(run.of_kind("poweroff").size(), 1u);
    // This keeps the index of the last poweroff entry, which is the only one, since the assertion
    // above requires exactly one.
    size_t poweroff = 0;
    for (size_t i = 0; i < run.journal.size(); ++i)
        if (run.journal[i].kind == "poweroff") poweroff = i;
    bool unlocked_after = false;
    for (size_t i = poweroff; i < run.journal.size(); ++i)
        unlocked_after |= run.journal[i].kind == "write" && run.journal[i].text.rfind("/sys/power/wake_unlock ", 0) == 0;
    EXPECT_TRUE(unlocked_after);
}

// Lost uevents: the queue of the socket overflowed while the charger was pulled, and the
// kernel dropped the message that said so. The socket reports the error once.
TEST(BatteryUevents, QueueOverflowIsCaughtUpWithoutSpinning)
{
    Handset h;
    h.line("handset").at(30, "battery charging_source=0 status=Discharging").at(30, "uevent-overflow");
    Journal run = h.run();
    EXPECT_EQ(run.end(), "poweroff");
    EXPECT_EQ(run.of_kind("poweroff").back().time, "30.000");
    // There are no got-uevent lines, yet power-off comes at 30.000, so the overflow error alone
    // made the program reread the battery state.
    EXPECT_EQ(run.count_kmsg(GOT_UEVENT), 0);
    EXPECT_GE(run.find_kmsg("<3>OC: ui_ctrl_status: 2 -> 4"), 0);
}

// A poll of the socket that fails once reports nothing about the uevents queued: the next
// poll, at once, finds the charger's removal.
TEST(BatteryUevents, OneFailedPollDelaysNoUevent)
{
    Handset h;
    // The poll fault has no times=always, so it fails a single poll; the usb uevent queued with it
    // is one the battery test ignores.
    h.line("handset").at(30, "fault poll ENOMEM").at(30, "uevent " + q("change@/devices/platform/tegra-otg/power_supply/usb"));
    h.at(30.5, "battery charging_source=0 status=Discharging").at(30.5, BATTERY_UEVENT);
    Journal run = h.run();
    ASSERT_EQ(run.end(), "poweroff");
    // Power-off at 30.500, the time of the removal, shows the failed poll held nothing back.
    EXPECT_EQ(run.of_kind("poweroff").back().time, "30.500");
}

TEST(BatteryUevents, BurstBeyondTheReceiveBufferIsCaughtUp)
{
    Handset h;
    h.line("handset");
    // Three hundred 1000-byte messages at one instant are more than the receive queue holds; the
    // capacity change follows them at the same time.
    for (int i = 0; i < 300; ++i)
        h.at(30, "uevent-padded " + q("change@/devices/platform/battery/power_supply/battery") + " 1000");
    h.at(30, "battery capacity=77");
    h.until(40);
    Journal run = h.run();
    EXPECT_EQ(run.end(), "time-limit");
    // Some of the burst fit in the queue; the rest overflowed it and forced one re-read.
    int handled = run.count_kmsg(GOT_UEVENT);
    EXPECT_GT(handled, 0);
    EXPECT_LT(handled, 300);
    EXPECT_GE(run.find_kmsg(batt_status_line(1, 77, 1)), 0);
    // The last update read the present state.
    std::vector<std::string> kmsg = run.kmsg();
    std::string last_status;
    for (const std::string& line : kmsg)
        if (line.rfind("<3>OC: batt_status:", 0) == 0) last_status = line;
    // The scan keeps the last batt_status line in log order, which must show capacity 77.
    EXPECT_EQ(last_status, batt_status_line(1, 77, 1));
}

TEST(BatteryUevents, FailedSocketEndsOnlyTheUeventThread)
{
    Handset h;
    // The bind of the uevent socket fails once at set-up; the main loop must still run to
    // suspend_device once within 100 s.
    h.line("handset").line("fault bind EADDRINUSE netlink:uevent").until(100);
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<3>OC: uevent_init failed."), 0);
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 1);
}

// The expected line when the watched voltage is below the boot threshold, with both values in mV.
std::string voltage_line(int now, int threshold)
{
    return "<3>OC: voltage now=" + std::to_string(now) + " mV < boot_up_thr=" + std::to_string(threshold) + " mV";
}

TEST(DieBattery, VoltageIsWatchedUntilBootIsAllowed)
{
    Handset h;
    h.line("handset")
        .line("cmdline " + q("androidboot.mode=offmode_charging offmode_charging die_battery"))
        .line("battery batt_vol=3300 batt_vol_now=3300")
        .at(10, "battery batt_vol_now=3500")
        .until(30);
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<3>OC: ui_ctrl_status: -1 -> 3"), 0);
    // The voltage line appears four times, at the times checked below, before the voltage rise at
    // 10 s lets boot go on.
    EXPECT_EQ(run.count_kmsg(voltage_line(3300, 3500)), 4);  // passes at 0, 3, 6, 9 s
    int leave = run.find_kmsg("<3>OC: leave led update loop, allow bootup=1, ui_ctrl_status=2");
    ASSERT_GE(leave, 0);
    // The LED state changes from die to charging just before the LED-update loop is left.
    EXPECT_EQ(run.kmsg()[leave - 1], "<3>OC: change led status to charging from die");
    EXPECT_EQ(run.count_kmsg("<3>OC: ledupdate_thread_routine starts.ui_ctrl_status=3"), 1);
    Writes leds = run.writes("/sys/class/leds");
    Writes expected = LEDS_DIE;
    expected.insert(expected.end(), LEDS_CHARGING.begin(), LEDS_CHARGING.end());
    // The LED writes are exactly the die set followed by the charging set.
    EXPECT_EQ(leds, expected);
    // Each looping pass logs the threshold twice (under the lock and for its line), 3 s apart.
    std::vector<std::string> times;
    for (const auto& line : run.of_kind("kmsg"))
        if (test::unquoted(line.text) == voltage_line(3300, 3500)) times.push_back(line.time);
    EXPECT_EQ(times, (std::vector<std::string>{"3.000", "6.000", "9.000", "12.000"}));
    int pass = run.find_kmsg(voltage_line(3300, 3500));
    // The first voltage line is preceded by two threshold lookups with charging_source 1 and a
    // threshold of 3500.
    EXPECT_EQ(run.kmsg()[pass - 1], "<3>OC: get_boot_up_voltage charging_source:1, vol_thres: 3500");
    EXPECT_EQ(run.kmsg()[pass - 2], "<3>OC: get_boot_up_voltage charging_source:1, vol_thres: 3500");
}

TEST(DieBattery, FullBatteryLeavesTheLedsAlone)
{
    Handset h;
    h.line("handset")
        .line("cmdline " + q("offmode_charging die_battery"))
        .line("battery status=Full batt_vol=3100 batt_vol_now=3100 charging_source=2")
        .at(4, "battery batt_vol_now=3200")
        .until(30);
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<3>OC: ui_ctrl_status: -1 -> 3"), 0);
    // Here the expected threshold is 3200, not the 3500 of the test above, where charging_source
    // was 1.
    EXPECT_GE(run.find_kmsg(voltage_line(3100, 3200)), 0);
    EXPECT_GE(run.find_kmsg("<3>OC: leave led update loop, allow bootup=1, ui_ctrl_status=1"), 0);
    EXPECT_EQ(run.find_kmsg("<3>OC: change led status to charging from die"), -1);
    // With a full battery the loop leaves with ui_ctrl_status=1, and the LEDs keep only the die
    // set.
    EXPECT_EQ(run.writes("/sys/class/leds"), LEDS_DIE);
}

TEST(DieBattery, UnreadableVoltageEndsTheWatch)
{
    Handset h;
    h.line("handset")
        .line("cmdline " + q("offmode_charging die_battery"))
        .line("battery batt_vol=3300 batt_vol_now=3300")
        .at(5, "remove /sys/class/power_supply/battery/batt_vol_now")
        .until(30);
    Journal run = h.run();
    EXPECT_GE(run.find_kmsg("<3>OC: read batt_vol_now failed, leave led update loop"), 0);
    // Removing batt_vol_now at 5 s leaves room for two voltage lines before the failed read ends
    // the loop.
    EXPECT_EQ(run.count_kmsg(voltage_line(3300, 3500)), 2);

    Handset h2;
    h2.line("handset").line("cmdline " + q("offmode_charging die_battery")).line("remove /sys/class/power_supply/battery/batt_vol_now").until(5);
    // When batt_vol_now is missing from set-up, the thread logs a different message and exits
    // instead of leaving the loop.
    EXPECT_GE(h2.run().find_kmsg("<3>OC: read batt_vol_now failed, thread exit"), 0);
}

TEST(MainLoop, BacklightIsLitAt120AndDimmedTo50Once)
{
    Handset h;
    h.line("handset").line("cmdline " + q("offmode_charging enable_zcharge=1")).until(600);
    Journal run = h.run();
    EXPECT_EQ(run.writes("/sys/class/backlight"), (Writes{{"/sys/class/backlight/tegra-pwm-bl/brightness", "120\n"},
                                                          {"/sys/class/backlight/tegra-pwm-bl/brightness", "50\n"}}));
    std::vector<std::string> times;
    for (const auto& line : run.of_kind("write"))
        if (line.text.rfind("/sys/class/backlight", 0) == 0) times.push_back(line.time);
    // The backlight is lit at 1 s and dimmed at 20 s, and it is written no other time in 600 s.
    EXPECT_EQ(times, (std::vector<std::string>{"1.000", "20.000"}));
    EXPECT_EQ(run.count_kmsg("<3>OC: suspend_device"), 0);
    EXPECT_GE(run.find_kmsg("<3>OC: Run ui_init, animation_activated=1"), 0);
}

// The low-power writes in the order the main loop makes them; the cluster/active write is the
// fourth.
const Writes LOW_POWER = {{"/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed", "102000"},
                          {"/sys/kernel/cluster/immediate", "1"},
                          {"/sys/kernel/cluster/force", "1"},
                          {"/sys/kernel/cluster/active", "LP"},
                          {"/sys/module/cpu_tegra/parameters/cpu_user_cap", "102000"}};

// This keeps journal order and filters by three path prefixes, so writes from the same pass stay
// in sequence.
Writes low_power_writes(const Journal& run)
{
    Writes result;
    for (const auto& write : run.writes())
        if (write.first.rfind("/sys/devices/system/cpu", 0) == 0 || write.first.rfind("/sys/kernel/cluster", 0) == 0 ||
            write.first.rfind("/sys/module", 0) == 0)
            result.push_back(write);
    return result;
}

TEST(MainLoop, LowPowerSettingsAreWrittenUntilConfirmed)
{
    Handset h;
    h.line("handset").line("cmdline " + q("offmode_charging enable_zcharge=3")).until(60);
    Journal run = h.run();
    EXPECT_EQ(low_power_writes(run), LOW_POWER);
    for (const auto& line : run.of_kind("write"))
        if (line.text.rfind("/sys/kernel/cluster/active", 0) == 0) {
            // Every write to cluster/active is stamped 5.000, so once "LP" is confirmed the
            // sequence is not repeated.
            EXPECT_EQ(line.time, "5.000");
        }

    // A cluster that never reports "LP" gets the whole sequence again on every pass.
    Handset h2;
    h2.line("handset")
        .line("cmdline " + q("offmode_charging enable_zcharge=1"))
        .line("fault write EINVAL /sys/kernel/cluster/active times=always")
        .until(7.5);
    Writes twice = LOW_POWER;
    // Index 3 is the cluster/active write, which the fault fails and so leaves out of the recorded
    // writes; the remaining four writes repeat on each pass.
    twice.erase(twice.begin() + 3);
    Writes expected = twice;
    expected.insert(expected.end(), twice.begin(), twice.end());
    expected.insert(expected.end(), twice.begin(), twice.end());
    EXPECT_EQ(low_power_writes(h2.run()), expected);  // passes 5, 6 and 7
}

TEST(MainLoop, FullAndErrorPassesTakeFiveSeconds)
{
    Handset h;
    h.line("handset").line("cmdline " + q("offmode_charging enable_zcharge=1")).line("battery status=Full").until(30);
    Journal run = h.run();
    std::vector<std::string> times;
    for (const auto& line : run.of_kind("write"))
        if (line.text.rfind("/sys/class/backlight", 0) == 0) times.push_back(line.time);
    // With status Full, the backlight is first lit at 5 s instead of 1 s, and it is still dimmed
    // at 20 s.
    EXPECT_EQ(times, (std::vector<std::string>{"5.000", "20.000"}));
    for (const auto& line : run.of_kind("write"))
        if (line.text.rfind("/sys/kernel/cluster/active", 0) == 0) {
            EXPECT_EQ(line.time, "5.000");
        }
}

}  // namespace
