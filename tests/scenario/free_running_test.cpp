// The program's threads running truly concurrently (no simulated scheduling), for the
// thread sanitizer: uevents, the die-battery watch and the main loop all touch the battery
// state at once. Only what does not depend on timing is asserted.
#include <string>

#include "tests/support/handset.h"

namespace {

using test::Handset;
using test::q;

TEST(FreeRunning, UeventStormWhileTheMainLoopAndVoltageWatchRun)
{
    Handset h;
    h.line("handset")
        .line("cmdline " + q("offmode_charging enable_zcharge=1 die_battery"))
        .line("battery batt_vol=3300 batt_vol_now=3300");
    for (int i = 1; i <= 200; ++i) {
        double t = i * 0.05;
        h.at(t, "battery capacity=" + std::to_string(i % 100) + (i % 2 ? " status=Charging" : " status=Full"));
        h.at(t, "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change");
        if (i == 100) h.at(t, "battery batt_vol_now=3600 batt_vol=3600");
        if (i % 50 == 0) h.at(t, "uevent-overflow");
    }
    // The charger goes at 11 s. A loaded machine may bind the uevent socket only after
    // that, and uevents sent before the bind are lost, as on the phone: the driver's
    // periodic uevents tell the program in the end.
    h.at(11, "battery charging_source=0");
    for (int t = 11; t < 2000; t += 2)
        h.at(t, "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change");
    // The run ends at the power-off; the limit only catches a program that never gets there.
    h.until(2000);
    test::Journal run = h.run({"--free", "--speed", "20"});
    EXPECT_EQ(run.end(), "poweroff");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
    EXPECT_GE(run.find_kmsg("<3>OC: power off..."), 0);
}

}  // namespace
