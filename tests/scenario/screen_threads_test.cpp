// The charging screen while the event threads run truly concurrently: the main loop draws
// and flips while uevents change the state it reads. Only what does not depend on timing
// is asserted; the thread sanitizer watches the rest.
#include <string>

#include "tests/support/handset.h"
#include "tests/support/screen.h"

namespace {

using test::Handset;
using test::q;

TEST(FreeRunningScreen, AnimationWhileTheStateChangesUnderIt)
{
    Handset h;
    h.line("handset")
        .line("cmdline " + q("offmode_charging enable_zcharge=1"))
        .line("framebuffer 60x48")
        .line("console");
    test::write_pictures(h.root() + "/res/offmode_charging_images");
    const char* states[] = {"status=Charging health=Good", "status=Full health=Good", "health=Overheat"};
    for (int i = 1; i <= 120; ++i) {
        const double t = i * 0.1;
        h.at(t, "battery capacity=" + std::to_string(i % 101) + " " + states[i % 3]);
        h.at(t, "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change");
    }
    // The charger goes once the panel has shown a few frames, however slowly a loaded
    // machine gets there; the driver's periodic uevents (the early ones may come before
    // the program listens, and are lost as on the phone) then tell the program.
    h.after("fb-page", 6, "battery charging_source=0");
    for (int t = 13; t < 600; t += 1)
        h.at(t, "uevent " + q("change@/devices/platform/battery/power_supply/battery") + " ACTION=change");
    h.until(600);
    const test::Journal run = h.run({"--free", "--speed", "5"});
    EXPECT_EQ(run.end(), "poweroff");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
    EXPECT_GE(run.of_kind("fb-page").size(), 4u);
    EXPECT_TRUE(run.of_kind("fb-put-refused").empty());
}

}  // namespace
