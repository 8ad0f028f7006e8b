// The off-mode alarm thread armed and fired while the other threads run truly
// concurrently, for the thread sanitizer.
#include <string>

#include "tests/support/handset.h"

namespace {

using test::Handset;
using test::q;

TEST(FreeRunning, AlarmFiresWhileUeventsAndTheMainLoopRun)
{
    Handset h;
    h.line("handset")
        .line("cmdline " + q("offmode_charging die_battery"))
        .line("battery batt_vol=3300 batt_vol_now=3300")
        .line("partition mmcblk0p12 userdata")
        .line("partition-file userdata misc/offalarm " + q("1700000200,"))
        .line("partition-file userdata misc/offalarm_snooze " + q("1700000100,"))
        .line("alarm-device")
        .line("wallclock 1700000000");
    for (int i = 1; i <= 100; ++i) {
        double t = i * 0.05;
        h.at(t, "battery capacity=" + std::to_string(i % 100));
        h.at(t, "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change");
        if (i == 40) h.at(t, "fault ioctl EINTR /dev/alarm request=ALARM_WAIT");
    }
    // The interrupt makes the thread wait twice, whenever it comes; the alarm fires in the
    // second wait, however slowly the loaded machine got there.
    h.after("alarm-wait", 2, "alarm-fire").until(3600);
    test::Journal run = h.run({"--free", "--speed", "20"});
    EXPECT_EQ(run.end(), "restart oem-33");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
    ASSERT_EQ(run.of_kind("alarm-set").size(), 1u);
    EXPECT_EQ(run.of_kind("alarm-set")[0].text, "type=0 sec=1700000100 nsec=0");
    EXPECT_EQ(run.of_kind("alarm-wait").size(), 2u);
}

}  // namespace
