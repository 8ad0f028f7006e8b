// chargescreen with the charging animation on a 60 x 48 simulated panel, every page the
// panel showed read back from the simulator's screenshots. Test pictures have one colour
// each (tests/support/screen.h); frames are 20 x 10 at y 19, so row 24 shows the picture
// and row 31 the percentage.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/handset.h"
#include "tests/support/screen.h"

namespace {

using test::Handset;
using test::q;
using Frames = std::vector<std::string>;

const std::string BATTERY_UEVENT = "uevent " + q("change@/devices/platform/battery/power_supply/battery") +
                                   " ACTION=change";

class ChargingScreen : public ::testing::Test {
protected:
    ChargingScreen()
    {
        h_.line("handset")
            .line("cmdline " + q("androidboot.mode=offmode_charging offmode_charging enable_zcharge=1"))
            .line("framebuffer 60x48")
            .line("console")
            .line("screenshots " + frames_dir());
        test::write_pictures(h_.root() + "/res/offmode_charging_images");
    }
    std::string frames_dir() const { return h_.root() + "/../frames"; }
    // Runs the scenario; what every page shown after the set-up's two black ones showed.
    Frames run()
    {
        journal_ = h_.run();
        EXPECT_EQ(journal_.status, 0) << journal_.err;
        Frames shown;
        for (int i = 3;; ++i) {
            char name[32];
            snprintf(name, sizeof name, "/frame-%04d.png", i);
            sim::Picture picture;
            std::string error;
            if (sim::read_png(frames_dir() + name, picture, error) != 0) break;
            shown.push_back(test::describe(test::to_page(picture), 24, 31));
        }
        return shown;
    }
    // The simulated second of every page switch after the set-up's.
    std::vector<std::string> frame_times() const
    {
        std::vector<std::string> times;
        for (const test::JournalLine& line : journal_.of_kind("frame")) times.push_back(line.time);
        times.erase(times.begin(), times.begin() + 2);
        return times;
    }
    static std::string charging(int frame, const std::string& digits, int x = 20)
    {
        std::string text = "charging_0" + std::to_string(frame) + "@" + std::to_string(x);
        for (size_t i = 1; i < digits.size(); ++i) text += std::string(" ") + digits[0] + "_" + digits[i];
        return text + " " + digits[0] + "_percent";
    }

    Handset h_;
    test::Journal journal_;
};

TEST_F(ChargingScreen, FramesCycleOncePerSecond)
{
    h_.line("battery capacity=42").until(24.5);
    const Frames frames = run();
    ASSERT_EQ(frames.size(), 25u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], charging(static_cast<int>(i % 10), "w42")) << i;
    const auto times = frame_times();
    EXPECT_EQ(times.front(), "0.000");
    EXPECT_EQ(times.back(), "24.000");
}

TEST_F(ChargingScreen, ColourSetsFollowTheLevel)
{
    h_.line("battery capacity=8");
    int t = 1;
    for (const char* level : {"9", "20", "21"}) {
        h_.at(t - 0.5, std::string("battery capacity=") + level).at(t - 0.5, BATTERY_UEVENT);
        ++t;
    }
    h_.until(3.5);
    EXPECT_EQ(run(), (Frames{charging(0, "r8"), charging(1, "y9"), charging(2, "y20"), charging(3, "w21")}));
}

TEST_F(ChargingScreen, FullShowsFrameFourAtHundredAndErrorTheErrorPicture)
{
    // Charging at 5 %, full (at whatever level) from 2.5 s, a fault from 12.5 s, charging
    // again from 22.5 s: the animation goes on where it stopped.
    h_.line("battery capacity=5")
        .at(2.5, "battery status=Full capacity=57")
        .at(2.5, BATTERY_UEVENT)
        .at(12.5, "battery health=Overheat")
        .at(12.5, BATTERY_UEVENT)
        .at(22.5, "battery health=Good status=Charging capacity=58")
        .at(22.5, BATTERY_UEVENT)
        .until(24.5);
    const Frames frames = run();
    EXPECT_EQ(frames, (Frames{charging(0, "r5"), charging(1, "r5"), charging(2, "r5"), charging(4, "w100"),
                              charging(4, "w100"), "error@20 w_1 w_0 w_0 w_percent",
                              "error@20 w_1 w_0 w_0 w_percent", charging(3, "w58"), charging(4, "w58")}));
    EXPECT_EQ(frame_times(), (std::vector<std::string>{"0.000", "1.000", "2.000", "3.000", "8.000", "13.000",
                                                       "18.000", "23.000", "24.000"}));
}

TEST_F(ChargingScreen, PictureShiftsOnPass301AndAgainOnPass601WhileCharging)
{
    h_.line("battery capacity=42").until(605);
    const Frames frames = run();
    ASSERT_GE(frames.size(), 605u);
    for (size_t pass = 1; pass <= frames.size(); ++pass) {
        const int x = pass < 301 ? 20 : pass < 601 ? 0 : 40;
        ASSERT_EQ(frames[pass - 1], charging(static_cast<int>((pass - 1) % 10), "w42", x)) << "pass " << pass;
    }
}

TEST_F(ChargingScreen, PictureShiftsOnPass61WhileFull)
{
    h_.line("battery status=Full").until(5 * 62 - 1);
    const Frames frames = run();
    ASSERT_EQ(frames.size(), 62u);
    for (size_t pass = 1; pass <= frames.size(); ++pass)
        ASSERT_EQ(frames[pass - 1], charging(4, "w100", pass < 61 ? 20 : 0)) << "pass " << pass;
}

TEST_F(ChargingScreen, LowPowerSettingsAfterFiftyTenthsUntilTheClusterReadsLp)
{
    // The cluster does not take "LP" until 7.5 s: the settings go out after passes 5, 6
    // and 7 (at 5, 6 and 7 s), once more after pass 8, which reads "LP" back, and not again.
    h_.line("battery capacity=42")
        .line("fault write EINVAL /sys/kernel/cluster/active times=always")
        .at(7.5, "heal-faults write /sys/kernel/cluster/active")
        .until(12);
    run();
    std::vector<std::string> times;
    for (const test::JournalLine& line : journal_.journal)
        if ((line.kind == "write" || line.kind == "write-failed") &&
            line.text.rfind("/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed", 0) == 0)
            times.push_back(line.time);
    EXPECT_EQ(times, (std::vector<std::string>{"5.000", "6.000", "7.000", "8.000"}));
}

}  // namespace
