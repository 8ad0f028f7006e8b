/*
 * Exercises the off-mode charging status logic. It covers mapping power-supply texts to codes,
 * judging whether a battery record is a charging error, and choosing the display state with its
 * die-battery voltage threshold. It also runs full update_battery_status passes against simulated
 * sysfs files. The BatteryState fixture resets the globals and lays down a healthy charging
 * battery, wake lock files, two LEDs and a backlight before each test. Tests then check kernel log
 * records and the order of attribute writes and power-off entries in the journal.
 */
#include <string>
#include <vector>

#include "chargescreen/battery_status.h"
#include "common/attr_files.h"
#include "common/kernel.h"
#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

// Fills one shared static record and returns it, so each call overwrites the one before; use the
// result before calling again.
BatteryStatus& record_of(int status, int health, int id, int voltage, int chg_src, int kvo)
{
    static BatteryStatus record;
    record.status = status;
    record.health = health;
    record.id = id;
    record.voltage = voltage;
    record.chg_src = chg_src;
    record.kvo_extension = kvo;
    return record;
}

class BatteryState : public test::SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sys_mutex_init(&update_status_lock, nullptr);
        // Globals read by the status code are reset before every test so results do not depend on
        // test order; ui_ctrl_status -1 is the starting value shown as '-1 -> 2' in the first
        // transition record.
        die_battery_mode = 0;
        ui_ctrl_status = -1;
        battery_status.chg_src = 0;
        open_kernel_log();
        battery("Charging", "Good", "1", "3800", "1");
        file("/sys/power/wake_lock", "");
        file("/sys/power/wake_unlock", "");
        two_leds();
        file("/sys/class/backlight/tegra-pwm-bl/brightness", "");
    }
    // Writes every attribute the update reads, each ending in a newline; temperature, capacity,
    // charging enable and kvo_extension stay fixed at 250, 57, 1 and 0.
    void battery(const char* status, const char* health, const char* id, const char* voltage, const char* source)
    {
        const std::string dir = "/sys/class/power_supply/battery/";
        file(dir + "batt_state", "1\n");
        file(dir + "status", std::string(status) + "\n");
        file(dir + "health", std::string(health) + "\n");
        file(dir + "batt_id", std::string(id) + "\n");
        file(dir + "batt_vol", std::string(voltage) + "\n");
        file(dir + "batt_temp", "250\n");
        file(dir + "capacity", "57\n");
        file(dir + "charging_source", std::string(source) + "\n");
        file(dir + "charging_enabled", "1\n");
        file(dir + "kvo_extension", "0\n");
    }
    void TearDown() override
    {
        die_battery_mode = 0;
        SimTest::TearDown();
    }
};

TEST(BatteryTexts, FollowThePowerSupplyClass)
{
    EXPECT_EQ(battery_status_code("Unknown"), 0);
    EXPECT_EQ(battery_status_code("Charging"), 1);
    EXPECT_EQ(battery_status_code("Discharging"), 2);
    EXPECT_EQ(battery_status_code("Not charging"), 3);
    EXPECT_EQ(battery_status_code("Full"), 4);
    // Matching is exact, so a change of case or a trailing space gives -1.
    EXPECT_EQ(battery_status_code("full"), -1);
    EXPECT_EQ(battery_status_code("Full "), -1);
    EXPECT_EQ(battery_health_code("Good"), 1);
    EXPECT_EQ(battery_health_code("Cold"), 6);
    EXPECT_EQ(battery_health_code("Unspecified failure"), 5);
    EXPECT_EQ(battery_health_code(""), -1);
}

TEST(ChargingError, AnyBadSignIsAnError)
{
    // Only status Charging (1) or Full (4) and health Good (1) pass; id 255 and kvo_extension 4, 5
    // or 7 are errors, while kvo_extension 0 and 3 are not.
    EXPECT_EQ(charging_error(record_of(1, 1, 1, 3800, 1, 0)), 0);
    EXPECT_EQ(charging_error(record_of(4, 1, 1, 3800, 1, 0)), 0);
    EXPECT_EQ(charging_error(record_of(1, 1, 255, 3800, 1, 0)), 1);
    for (int status : {-1, 0, 2, 3}) EXPECT_EQ(charging_error(record_of(status, 1, 1, 3800, 1, 0)), 1);
    for (int health : {-1, 0, 2, 3, 4, 5, 6}) EXPECT_EQ(charging_error(record_of(1, health, 1, 3800, 1, 0)), 1);
    for (int kvo : {4, 5, 7}) EXPECT_EQ(charging_error(record_of(1, 1, 1, 3800, 1, kvo)), 1);
    EXPECT_EQ(charging_error(record_of(1, 1, 1, 3800, 1, 3)), 0);
}

TEST_F(BatteryState, DisplayStateFollowsItsOrderOfPrecedence)
{
    // Precedence as traced: charging source 0 gives CHARGING_OFF even when kvo_extension 4 would
    // be an error, then any charging error, then Full, then Charging.
    EXPECT_EQ(compute_ui_ctrl_status(record_of(4, 1, 1, 3800, 0, 4)), CHARGING_OFF);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(3, 1, 1, 3800, 1, 0)), CHARGING_ERROR);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(1, 2, 1, 3800, 1, 0)), CHARGING_ERROR);  // overheat
    EXPECT_EQ(compute_ui_ctrl_status(record_of(4, 1, 1, 3800, 1, 0)), CHARGING_FULL);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(1, 1, 1, 3800, 1, 0)), CHARGING_CHARGING);
    // allow_bootup is left at 1 when die-battery mode is off.
    EXPECT_EQ(allow_bootup, 1);
    EXPECT_TRUE(journal().kmsg().empty());  // the threshold is read only in die-battery mode
}

TEST_F(BatteryState, DieBatteryThresholdDependsOnTheChargingSource)
{
    // The threshold comes from charging_source on each call. With the fixture's source 1 it is
    // 3500, so 3499 gives CHARGING_DIE and clears allow_bootup, while 3500 sets it again.
    die_battery_mode = 1;
    EXPECT_EQ(compute_ui_ctrl_status(record_of(4, 1, 1, 3499, 1, 0)), CHARGING_DIE);  // full but too low
    EXPECT_EQ(allow_bootup, 0);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(4, 1, 1, 3500, 1, 0)), CHARGING_FULL);  // equal allows boot
    EXPECT_EQ(allow_bootup, 1);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(1, 1, 1, 3199, 1, 0)), CHARGING_DIE);
    // Source 2 lowers the threshold to 3200, so 3200 passes and 3199 does not.
    file("/sys/class/power_supply/battery/charging_source", "2\n");
    EXPECT_EQ(compute_ui_ctrl_status(record_of(1, 1, 1, 3200, 1, 0)), CHARGING_CHARGING);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(1, 1, 1, 3199, 1, 0)), CHARGING_DIE);
    EXPECT_EQ(compute_ui_ctrl_status(record_of(3, 1, 1, 3000, 1, 0)), CHARGING_ERROR);  // error first
    // With the attribute gone, get_boot_up_voltage logs the open and read failures and falls back
    // to source 0, whose threshold is 3500.
    remove("/sys/class/power_supply/battery/charging_source");
    clear();
    EXPECT_EQ(get_boot_up_voltage(), 3500);
    EXPECT_EQ(journal().kmsg(), (std::vector<std::string>{
                                    "<3>OC: Could not open '/sys/class/power_supply/battery/charging_source'",
                                    "<3>OC: get_boot_up_voltage() , read CHARGING_SOURCE fail",
                                    "<3>OC: get_boot_up_voltage charging_source:0, vol_thres: 3500"}));
}

TEST_F(BatteryState, UpdateHoldsTheWakeLockAndLogsTheRecordAndTheChange)
{
    // One update from the fixture state logs the record and the first transition to
    // CHARGING_CHARGING (2). It makes eight writes, opened by wake_lock and closed by wake_unlock
    // with 'offmode_charging', and the second write goes to the amber LED.
    update_battery_status();
    test::Journal run = journal();
    EXPECT_EQ(run.kmsg(),
              (std::vector<std::string>{"<3>OC: batt_status:ready=1,status=1,health=1,id=1,voltage=3800,"
                                        "temperature=250,level=57,chg_src=1,chg_en=1,kvo_extension=0",
                                        "<3>OC: ui_ctrl_status: -1 -> 2"}));
    auto writes = run.writes();
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes.front(), std::make_pair(std::string("/sys/power/wake_lock"), std::string("offmode_charging")));
    EXPECT_EQ(writes.back(), std::make_pair(std::string("/sys/power/wake_unlock"), std::string("offmode_charging")));
    EXPECT_EQ(writes[1].first, "/sys/class/leds/amber/brightness");
    EXPECT_EQ(ui_ctrl_status, CHARGING_CHARGING);
    EXPECT_EQ(battery_status.level, 57);

    clear();
    update_battery_status();  // nothing changed: no transition, no LED
    run = journal();
    // The second pass still logs the record but no transition line, and only the two wake lock
    // writes remain.
    EXPECT_EQ(run.kmsg().size(), 1u);
    EXPECT_EQ(run.writes().size(), 2u);
    // No attribute descriptor is left open after either pass.
    EXPECT_TRUE(open_descriptors() == std::vector<std::string>{"/dev/__kmsg__"});
}

TEST_F(BatteryState, AnUnreadableAttributeStopsTheReadsAndKeepsOlderValues)
{
    update_battery_status();
    // capacity changes to 80, but reading stops at batt_vol, which comes earlier, so level keeps
    // 57 and the display state stays CHARGING_CHARGING.
    file("/sys/class/power_supply/battery/capacity", "80\n");
    file("/sys/class/power_supply/battery/batt_vol", "\n");  // empty counts as unreadable
    clear();
    update_battery_status();
    EXPECT_EQ(journal().kmsg(),
              std::vector<std::string>{"<3>OC: failed to read /sys/class/power_supply/battery/batt_vol"});
    EXPECT_EQ(battery_status.level, 57);
    EXPECT_EQ(ui_ctrl_status, CHARGING_CHARGING);
}

TEST_F(BatteryState, NoChargerPowersOffWithLedsAndBacklightOff)
{
    // Discharging with source 0 gives state 4 and a 'power off...' record, and the eighth write
    // turns the backlight off with '0\n'.
    battery("Discharging", "Good", "1", "3800", "0");
    update_battery_status();
    test::Journal run = journal();
    EXPECT_EQ(run.kmsg()[1], "<3>OC: ui_ctrl_status: -1 -> 4");
    EXPECT_EQ(run.kmsg()[2], "<3>OC: power off...");
    auto writes = run.writes();
    ASSERT_EQ(writes.size(), 9u);
    EXPECT_EQ(writes[7], std::make_pair(std::string("/sys/class/backlight/tegra-pwm-bl/brightness"), std::string("0\n")));
    // The power-off is recorded; when the call returns the update still ends properly.
    int poweroff_index = -1, unlock_index = -1;
    // Keeps the last power-off entry and the last wake_unlock write so their order can be
    // compared.
    for (size_t i = 0; i < run.journal.size(); ++i) {
        if (run.journal[i].kind == "poweroff") poweroff_index = static_cast<int>(i);
        if (run.journal[i].kind == "write" && run.journal[i].text.rfind("/sys/power/wake_unlock", 0) == 0)
            unlock_index = static_cast<int>(i);
    }
    EXPECT_GE(poweroff_index, 0);
    EXPECT_GT(unlock_index, poweroff_index);
}

TEST_F(BatteryState, FirstUpdateWithAnUnreadableAttributePowersOff)
{
    // A missing health file on the very first update, with the previous state still -1, logs the
    // open and read failures, moves to state 4 and powers off exactly once.
    remove("/sys/class/power_supply/battery/health");
    update_battery_status();
    test::Journal run = journal();
    EXPECT_EQ(run.kmsg()[0], "<3>OC: Could not open '/sys/class/power_supply/battery/health'");
    EXPECT_EQ(run.kmsg()[1], "<3>OC: failed to read /sys/class/power_supply/battery/health");
    EXPECT_EQ(run.kmsg()[2], "<3>OC: ui_ctrl_status: -1 -> 4");
    EXPECT_EQ(run.of_kind("poweroff").size(), 1u);
}

TEST_F(BatteryState, KvoExtensionMissingCountsAsZero)
{
    // A missing kvo_extension is taken as 0 and does not stop the update, and an empty batt_state
    // leaves ready at its preset 9 while the record is still logged.
    remove("/sys/class/power_supply/battery/kvo_extension");
    file("/sys/class/power_supply/battery/batt_state", "\n");
    battery_status.ready = 9;
    update_battery_status();
    test::Journal run = journal();
    EXPECT_EQ(run.kmsg()[1],
              "<3>OC: batt_status:ready=9,status=1,health=1,id=1,voltage=3800,temperature=250,level=57,chg_src=1,"
              "chg_en=1,kvo_extension=0");
}

}  // namespace
