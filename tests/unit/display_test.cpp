// The framebuffer display on the simulated panel: set-up, page flips and every failure path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chargescreen/screen/display.h"
#include "chargescreen/screen/draw.h"
#include "sim/screenshot.h"
#include "sim/sim.h"
#include "tests/support/screen.h"
#include "tests/support/sim_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Each test resets the display module before the simulation's own tear-down.
class Display : public test::SimTest {
protected:
    void TearDown() override
    {
        display_reset();
        SimTest::TearDown();
    }
    void scenario(const std::string& text)
    {
        std::string error;
        ASSERT_EQ(sim::run_scenario_text(text, error), 0) << error;
    }
    int open_display()
    {
        // Set-up messages go to stderr, and err_ keeps them for exact comparison.
        testing::internal::CaptureStderr();
        const int result = display_open();
        err_ = testing::internal::GetCapturedStderr();
        return result;
    }
    // Returns what display_flip wrote to stderr. An empty string means the flip reported nothing.
    std::string flip()
    {
        testing::internal::CaptureStderr();
        display_flip();
        return testing::internal::GetCapturedStderr();
    }
    // The panel's and console's journal: page switches, blank requests, console modes.
    Lines devices() const
    {
        Lines lines;
        // rfind(prefix, 0) == 0 is a starts-with test, and it keeps only panel and console lines.
        for (const test::JournalLine& line : journal().journal)
            if (line.kind.rfind("fb-", 0) == 0 || line.kind.rfind("tty-", 0) == 0)
                lines.push_back(line.kind + " " + line.text);
        return lines;
    }
    sim::Page shown() const
    {
        sim::Page page;
        std::string error;
        EXPECT_EQ(sim::shown_page(root_, page, error), 0) << error;
        return page;
    }
    // yoffset is page * yres, so page 1 of a panel 1280 high is at 1280. The bpp is 16 in every
    // line.
    static std::string put(int xres, int yres, int yres_virtual, int page)
    {
        return "fb-page xres=" + std::to_string(xres) + " yres=" + std::to_string(yres) +
               " yres_virtual=" + std::to_string(yres_virtual) + " yoffset=" + std::to_string(page * yres) +
               " bpp=16 page=" + std::to_string(page);
    }

    std::string err_;
};

TEST_F(Display, SetsUpTwoPagesAndFlipsBetweenThem)
{
    scenario("framebuffer\nconsole");
    ASSERT_EQ(open_display(), 0);
    EXPECT_EQ(display_width(), 720);
    EXPECT_EQ(display_height(), 1280);
    EXPECT_EQ(err_, "framebuffer: fd " + std::to_string(display.fb_fd) + " (720 x 1280)\n");
    // The first put keeps yres_virtual at yres. The mmap is 720 * 1280 * 2 bytes * 2 pages =
    // 3686400, and the second put doubles yres_virtual to 2560 for the two pages. Blank 4 comes
    // before blank 0.
    EXPECT_EQ(devices(), (Lines{"tty-mode graphics", put(720, 1280, 1280, 0), "fb-mmap 3686400 0", put(720, 1280, 2560, 0),
                                "fb-blank 4", "fb-blank 0"}));
    EXPECT_EQ(test::differences(test::Expected(720, 1280).page, shown()), "");

    // After clear(), the device list checked below holds only the two flips.
    clear();
    draw_set_color(0, 0, 0, 255);
    draw_fill(0, 0, 720, 1280);
    draw_set_color(255, 0, 0, 255);
    // Clipped to x 700 to 719 and y 1270 to 1279, 20 x 10 pixels. 0xf800 is full red in RGB565.
    draw_fill(700, 1270, 800, 1300);  // clipped at the bottom right corner
    EXPECT_EQ(flip(), "");
    test::Expected expected(720, 1280);
    expected.rect(700, 1270, 20, 10, 0xf800);
    EXPECT_EQ(test::differences(expected.page, shown()), "");
    // The second flip goes back to page 0, and the red corner is still what is shown.
    EXPECT_EQ(flip(), "");
    EXPECT_EQ(test::differences(expected.page, shown()), "");
    EXPECT_EQ(devices(), (Lines{put(720, 1280, 2560, 1), put(720, 1280, 2560, 0)}));
}

TEST_F(Display, WidthIsTheLineLengthAndIsSentBackAsXres)
{
    // The width comes from the line length, 128, not xres 100. The mmap is 128 * 60 * 2 * 2 =
    // 30720.
    scenario("framebuffer 100x60 line=128\nconsole");
    ASSERT_EQ(open_display(), 0);
    EXPECT_EQ(display_width(), 128);
    EXPECT_EQ(display_height(), 60);
    EXPECT_EQ(devices(), (Lines{"tty-mode graphics", put(100, 60, 60, 0), "fb-mmap 30720 0", put(128, 60, 120, 0),
                                "fb-blank 4", "fb-blank 0"}));
    clear();
    draw_set_color(255, 255, 255, 255);
    draw_fill(0, 0, 128, 60);
    flip();
    EXPECT_EQ(devices(), Lines{put(128, 60, 120, 1)});
    EXPECT_EQ(test::differences(test::Expected(128, 60).rect(0, 0, 128, 60, 0xffff).page, shown()), "");
}

TEST_F(Display, DriverAtThirtyTwoBitsIsSwitchedToRgb565)
{
    scenario("framebuffer 64x40 bpp=32\nconsole");
    ASSERT_EQ(open_display(), 0);
    EXPECT_EQ(display_width(), 64);
    // 128 bytes per line is 64 pixels at 2 bytes each.
    EXPECT_EQ(display.fix_info.line_length, 128u);
    EXPECT_EQ(devices()[1], "fb-page xres=64 yres=40 yres_virtual=40 yoffset=0 bpp=16 page=0");
    // Red at bit 11, green 6 bits wide and no transparency bits is the RGB565 layout.
    EXPECT_EQ(display.var_info.red.offset, 11u);
    EXPECT_EQ(display.var_info.green.length, 6u);
    EXPECT_EQ(display.var_info.transp.length, 0u);
}

TEST_F(Display, WithoutConsoleTheDisplayStillWorks)
{
    // With no console, the failed tty0 open is reported and set-up goes on.
    scenario("framebuffer 32x20");
    ASSERT_EQ(open_display(), 0);
    EXPECT_EQ(err_, "can't open /dev/tty0: No such file or directory\nframebuffer: fd " +
                        std::to_string(display.fb_fd) + " (32 x 20)\n");
    EXPECT_EQ(display_width(), 32);
    EXPECT_EQ(flip(), "");
}

TEST_F(Display, ConsoleRefusingGraphicsLeavesTheFramebufferAlone)
{
    // A console refusing graphics mode is switched back to text. fb0 is never opened, nothing
    // stays open and the size stays 0.
    scenario("framebuffer 32x20\nconsole\nfault ioctl EINVAL /dev/tty0 request=KDSETMODE");
    EXPECT_EQ(open_display(), -1);
    EXPECT_EQ(err_, "failed KDSETMODE to KD_GRAPHICS on tty0: Invalid argument\n");
    EXPECT_EQ(devices(), (Lines{"tty-mode-failed graphics", "tty-mode text"}));
    for (const std::string& path : journal().opens()) EXPECT_NE(path, "/dev/graphics/fb0");
    EXPECT_TRUE(open_descriptors().empty());
    EXPECT_EQ(display_width(), 0);
    EXPECT_EQ(display_height(), 0);
}

TEST_F(Display, BlankFailuresAreReportedAndIgnored)
{
    // Both blank requests from set-up fail, and each is reported once. The open still returns 0.
    scenario("framebuffer 32x20\nconsole\nfault ioctl EIO /dev/graphics/fb0 request=FBIOBLANK times=always");
    ASSERT_EQ(open_display(), 0);
    EXPECT_NE(err_.find("ioctl(): blank: Input/output error\nioctl(): blank: Input/output error\n"), std::string::npos);
    EXPECT_EQ(flip(), "");
}

// name becomes the test's suffix, setup follows the console line, and report is the exact stderr
// expected from the open.
struct Failure {
    std::string name;
    std::string setup;
    std::string report;
};

class DisplayFailure : public Display, public ::testing::WithParamInterface<Failure> {};

// Every failure leaves the console back in text mode, no descriptors open and both fds at -1.
TEST_P(DisplayFailure, LeavesNothingOpenAndLaterFlipsFail)
{
    scenario("console\n" + GetParam().setup);
    EXPECT_EQ(open_display(), -1);
    EXPECT_EQ(err_, GetParam().report);
    EXPECT_EQ(display_width(), 0);
    EXPECT_EQ(display_height(), 0);
    const Lines events = devices();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "tty-mode graphics");
    EXPECT_EQ(events.back(), "tty-mode text");
    EXPECT_TRUE(open_descriptors().empty());
    EXPECT_EQ(display.fb_fd, -1);
    EXPECT_EQ(display.tty_fd, -1);

    // Drawing has nothing to draw on, and every flip reports the failed switch.
    draw_set_color(255, 255, 255, 255);
    draw_fill(0, 0, 32, 20);
    // Each flip after a failed open reports the bad descriptor again.
    EXPECT_EQ(flip(), "active fb swap failed: Bad file descriptor\n");
    EXPECT_EQ(flip(), "active fb swap failed: Bad file descriptor\n");
}

// DepthKept is a 32-bit driver that keeps its depth. MemoryForOnePage has 2559 bytes where two 32
// x 20 pages at 2 bytes need 2560.
INSTANTIATE_TEST_SUITE_P(
    EverySetUpStep, DisplayFailure,
    ::testing::Values(
        Failure{"NoFramebuffer", "", "cannot open fb0: No such file or directory\n"},
        Failure{"OpenFails", "framebuffer 32x20\nfault open EACCES /dev/graphics/fb0 times=always",
                "cannot open fb0: Permission denied\n"},
        Failure{"GetVarFails", "framebuffer 32x20\nfault ioctl EIO /dev/graphics/fb0 request=FBIOGET_VSCREENINFO times=always",
                "failed to get fb0 info: Input/output error\n"},
        Failure{"PutVarFails", "framebuffer 32x20\nfault ioctl EINVAL /dev/graphics/fb0 request=FBIOPUT_VSCREENINFO times=always",
                "failed to put fb0 info: Invalid argument\n"},
        Failure{"GetFixFails", "framebuffer 32x20\nfault ioctl EIO /dev/graphics/fb0 request=FBIOGET_FSCREENINFO times=always",
                "failed to get fb0 info: Input/output error\n"},
        Failure{"MmapFails", "framebuffer 32x20\nfault mmap ENOMEM /dev/graphics/fb0 times=always",
                "failed to mmap framebuffer: Cannot allocate memory\n"},
        Failure{"DepthKept", "framebuffer 32x20 bpp=32 keeps-depth", "fb0 refused RGB565: Invalid argument\n"},
        Failure{"MemoryForOnePage", "framebuffer 32x20 smem=2559",
                "fb0 has no room for two pages: Invalid argument\n"}),
    [](const ::testing::TestParamInfo<Failure>& param) { return param.param.name; });

}  // namespace
