// The charging screen composed on a 60 x 48 simulated panel from pictures of one colour
// each, compared pixel for pixel with pages drawn by hand.
//
// Layout with the default test pictures (frames 20 x 10, digits 4 x 6, percent sign 5 x 6):
// the picture stands at x 20 (centre), 0 (left edge) or 40 (right edge), y 19; the
// percentage block is 3 x 4 + 5 = 17 wide, its row starts at y 29, and it starts at x 21
// (centre), (20 - 17) / 2 = 1 (left) or 60 - 37 / 2 = 42 (right). The percent sign stands
// 12 pixels right of the block's start, the ones digit 4 left of the sign.
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <random>
#include <string>
#include <vector>

#include "chargescreen/screen/composer.h"
#include "chargescreen/screen/display.h"
#include "chargescreen/screen/draw.h"
#include "chargescreen/screen/screen_cpu.h"
#include "sim/screenshot.h"
#include "sim/sim.h"
#include "tests/support/screen.h"
#include "tests/support/sim_fixture.h"

namespace {

using test::Expected;

constexpr int W = 60;
constexpr int H = 48;

class Composer : public test::SimTest {
protected:
    void TearDown() override
    {
        ui_reset();
        sim::config().cpu_without_neon = false;  // "cpu no-neon" ends with its test
        SimTest::TearDown();
    }
    void scenario(const std::string& text)
    {
        std::string error;
        ASSERT_EQ(sim::run_scenario_text(text, error), 0) << error;
    }
    std::string pictures() const { return root_ + "/res/offmode_charging_images"; }
    void start(const test::PictureSizes& sizes = {})
    {
        scenario("framebuffer 60x48\nconsole");
        test::write_pictures(pictures(), sizes);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ui_init();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }
    sim::Page shown() const
    {
        sim::Page page;
        std::string error;
        EXPECT_EQ(sim::shown_page(root_, page, error), 0) << error;
        return page;
    }
    int page_switches() const { return static_cast<int>(journal().of_kind("fb-page").size()); }
    // A page with `picture` at (x, 19) and the given cells on the digit row.
    static Expected frame(const std::string& picture, int x)
    {
        Expected page(W, H);
        page.picture(picture, x, 19, 20, 10);
        return page;
    }
    static void percent(Expected& page, int left, const std::string& set, const std::string& digits)
    {
        page.picture(set + "percent", left + 12, 29, 5, 6);
        int x = left + 12;
        for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
            x -= 4;
            page.picture(set + *digit, x, 29, 4, 6);
        }
    }

    std::string out_;
    std::string err_;
};

TEST_F(Composer, PercentagesShowUpToThreeDigitsRightAligned)
{
    start();
    EXPECT_EQ(screen_uses_neon(), (sim::auxval(AT_HWCAP) & sim::ARM_HWCAP_NEON) != 0);
    const std::vector<std::pair<int, std::string>> cases = {
        {-5, "0"}, {0, "0"}, {7, "7"}, {9, "9"}, {10, "10"}, {42, "42"}, {99, "99"}, {100, "100"}, {250, "100"}};
    for (const auto& [value, digits] : cases) {
        screen_show_charging(3, value, 2, 0);
        Expected expected = frame("charging_03", 20);
        percent(expected, 21, "w_", digits);
        EXPECT_EQ(test::differences(expected.page, shown()), "") << value;
    }
}

// ui_init takes the drawing path from the CPU's features as the kernel reports them: a
// phone without NEON gets the plain loops, and the same page.
TEST_F(Composer, APhoneWithoutNeonDrawsTheSamePageWithThePlainLoops)
{
    scenario("cpu no-neon");
    start();
    EXPECT_FALSE(screen_uses_neon());
    screen_show_charging(3, 42, 2, 0);
    Expected expected = frame("charging_03", 20);
    percent(expected, 21, "w_", "42");
    EXPECT_EQ(test::differences(expected.page, shown()), "");
}

TEST_F(Composer, ColourSetsAndFrames)
{
    start();
    for (const auto& [set, prefix] : std::vector<std::pair<int, std::string>>{
             {0, "r_"}, {1, "y_"}, {2, "w_"}, {7, "w_"}, {-1, "w_"}}) {
        screen_show_charging(set == 7 ? 9 : 0, 58, set, 0);
        Expected expected = frame(set == 7 ? "charging_09" : "charging_00", 20);
        percent(expected, 21, prefix, "58");
        EXPECT_EQ(test::differences(expected.page, shown()), "") << "colour set " << set;
    }
}

TEST_F(Composer, ShiftsCycleCentreLeftRightAndPrintMovesOnceMore)
{
    start();
    struct Step {
        int shift;
        int picture_x;
        int block_x;
    };
    for (const Step& step : {Step{0, 20, 21}, Step{1, 0, 1}, Step{0, 0, 1}, Step{1, 40, 42}, Step{1, 20, 21},
                             Step{2, 20, 21}, Step{1, 0, 1}}) {
        screen_show_charging(5, 42, 1, step.shift);
        Expected expected = frame("charging_05", step.picture_x);
        percent(expected, step.block_x, "y_", "42");
        EXPECT_EQ(test::differences(expected.page, shown()), "") << "shift " << step.shift;
    }
    // The last call asked for a shift: a message redraws with that request still standing.
    testing::internal::CaptureStdout();
    screen_print("level %d\n", 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "level 42\n");
    Expected expected = frame("charging_05", 40);
    percent(expected, 42, "y_", "42");
    EXPECT_EQ(test::differences(expected.page, shown()), "");
}

TEST_F(Composer, ErrorPictureKeepsTheLastPercentage)
{
    start();
    screen_show_charging(3, 42, 1, 0);
    screen_show_image(ERROR_PICTURE, 0);
    Expected expected = frame("error", 20);
    percent(expected, 21, "y_", "42");
    EXPECT_EQ(test::differences(expected.page, shown()), "");
}

TEST_F(Composer, EveryCallIsOnePageSwitchOnTheOtherPage)
{
    start();
    const int before = page_switches();
    screen_show_charging(0, 1, 0, 0);
    screen_show_image(10, 0);
    screen_print("x");
    const auto pages = journal().of_kind("fb-page");
    ASSERT_EQ(static_cast<int>(pages.size()), before + 3);
    EXPECT_NE(pages[before].text.find("page=1"), std::string::npos);
    EXPECT_NE(pages[before + 1].text.find("page=0"), std::string::npos);
    EXPECT_NE(pages[before + 2].text.find("page=1"), std::string::npos);
}

TEST_F(Composer, OversizedPicturesAndBlocksAreClipped)
{
    // Error picture wider than the panel: centred at x -10, clipped on both sides, with the
    // percentage centred on the panel. Narrow frames at the left edge put the percentage
    // block's start at (6 - 17) / 2 = -5.
    test::PictureSizes sizes;
    sizes.error_w = 80;
    sizes.frame_w = 6;
    start(sizes);
    screen_show_charging(0, 42, 0, 0);
    screen_show_image(ERROR_PICTURE, 0);
    Expected wide(W, H);
    wide.picture("error", -10, 19, 80, 10);
    percent(wide, 21, "r_", "42");
    EXPECT_EQ(test::differences(wide.page, shown()), "");

    screen_show_charging(1, 100, 0, 1);
    Expected left(W, H);
    left.picture("charging_01", 0, 19, 6, 10);
    percent(left, -5, "r_", "100");
    EXPECT_EQ(test::differences(left.page, shown()), "");
}

TEST_F(Composer, SmallerDigitsLeaveTheRestOfTheirCellsBlack)
{
    // The cells are as wide and high as the ones digit: a narrower "1" and a shorter
    // percent sign cover only part of theirs.
    scenario("framebuffer 60x48\nconsole");
    test::write_pictures(pictures());
    test::write_picture(pictures(), "w_1", 2, 6, test::colour_of("w_1"));
    test::write_picture(pictures(), "w_percent", 5, 3, test::colour_of("w_percent"));
    ui_init();
    screen_show_charging(6, 100, 2, 0);
    Expected expected = frame("charging_06", 20);
    expected.picture("w_percent", 33, 29, 5, 3).picture("w_0", 29, 29, 4, 6).picture("w_0", 25, 29, 4, 6);
    expected.picture("w_1", 21, 29, 2, 6);
    EXPECT_EQ(test::differences(expected.page, shown()), "");
}

TEST_F(Composer, MissingPicturesAreReportedAndLeftOut)
{
    scenario("framebuffer 60x48\nconsole");
    test::write_pictures(pictures());
    scenario("remove /res/offmode_charging_images/charging_02.png\n"
             "remove /res/offmode_charging_images/w_1.png\n"
             "remove /res/offmode_charging_images/y_percent.png\n"
             "file /res/offmode_charging_images/r_3.png abc\n"
             "file /res/offmode_charging_images/r_4.png 12345678\n");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ui_init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "E:Missing bitmap charging_02\n(Code -1)\nE:Missing bitmap r_4\n(Code -3)\n"
              "E:Missing bitmap y_percent\n(Code -1)\nE:Missing bitmap w_1\n(Code -1)\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("I:Bitmap r_3 missing header\n"), std::string::npos) << err;
    // The set-up shows page 0; each message printed after it redraws and flips once.
    EXPECT_EQ(page_switches(), 2 + 4);
    EXPECT_EQ(test::differences(Expected(W, H).page, shown()), "");

    // No frame: only the percentage, placed as under a 0 x 0 picture (row 24).
    screen_show_charging(2, 100, 2, 0);
    Expected no_picture(W, H);
    no_picture.picture("w_percent", 33, 24, 5, 6).picture("w_0", 29, 24, 4, 6).picture("w_0", 25, 24, 4, 6);
    EXPECT_EQ(test::differences(no_picture.page, shown()), "");
    // No percent sign: no percentage at all.
    screen_show_charging(0, 42, 1, 0);
    EXPECT_EQ(test::differences(frame("charging_00", 20).page, shown()), "");
}

TEST_F(Composer, PrintBeforeTheScreenIsUpOnlyWrites)
{
    testing::internal::CaptureStdout();
    screen_print("create offalarm thread failed.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "create offalarm thread failed.\n");
    EXPECT_TRUE(journal().of_kind("fb-page").empty());
    testing::internal::CaptureStdout();
    screen_print("%s", std::string(300, 'x').c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(255, 'x'));
}

TEST_F(Composer, TinyPanelNeverRedrawsForMessages)
{
    scenario("framebuffer 9x40\nconsole");
    testing::internal::CaptureStdout();
    ui_init();  // no pictures at all: 44 messages, none of which redraws
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("E:Missing bitmap w_percent\n(Code -1)\n"), std::string::npos);
    EXPECT_EQ(page_switches(), 2);
}

// The redraw stores again only what the last redraw drew over the black background.
// Random sequences of calls (pictures of random sizes, some missing, shifts, percentages,
// colour sets, messages) are played twice: as the program plays them, and with the canvas
// scribbled over and forgotten before every call, so that each redraw must clear it whole.
// Every page shown must be the same.
TEST_F(Composer, RedrawsAgreeWithRedrawsOnAScribbledCanvas)
{
    std::mt19937 random(4242);
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 6; ++round) {
        test::PictureSizes sizes;
        sizes.frame_w = between(1, 70);
        sizes.frame_h = between(1, 30);
        sizes.error_w = between(1, 70);
        sizes.error_h = between(1, 50);
        sizes.digit_w = between(1, 8);
        sizes.digit_h = between(1, 12);
        sizes.percent_w = between(1, 10);
        scenario("framebuffer 60x48\nconsole");
        test::write_pictures(pictures(), sizes);
        for (const std::string& name : test::picture_names())
            if (between(0, 9) == 0) remove("/res/offmode_charging_images/" + name + ".png");
        struct Call {
            int kind, a, b, c, shift;
        };
        std::vector<Call> calls;
        for (int i = 0; i < 40; ++i)
            calls.push_back(Call{between(0, 5), between(0, 10), between(-5, 120), between(-1, 3), between(0, 3) == 0 ? 1 : 0});

        std::vector<sim::Page> pages[2];
        std::mt19937 scribbles(round);
        for (int pass = 0; pass < 2; ++pass) {
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            ui_init();
            for (const Call& call : calls) {
                if (pass == 1 && display.canvas.pixels != nullptr) {
                    auto* words = reinterpret_cast<uint16_t*>(display.canvas.pixels);
                    for (size_t i = 0; i < size_t{display.canvas.height} * display.canvas.stride; ++i)
                        words[i] = static_cast<uint16_t>(scribbles());
                    draw_set_target(&display.canvas);
                }
                if (call.kind == 0) {
                    screen_show_image(call.a, call.shift);
                } else if (call.kind == 1) {
                    screen_print("message\n");
                } else {
                    screen_show_charging(call.a, call.b == 120 ? 250 : call.b, call.c, call.shift);
                }
                pages[pass].push_back(shown());
            }
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            ui_reset();
        }
        for (size_t i = 0; i < calls.size(); ++i)
            ASSERT_EQ(test::differences(pages[1][i], pages[0][i]), "") << "round " << round << ", call " << i;
    }
}

}  // namespace
