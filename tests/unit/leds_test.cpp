/*
 * Tests the LED and backlight writers by comparing the sim's journal of file writes and kernel-log
 * lines against expected tables. Each table-driven test clears the journal before every call so
 * one status's writes are checked alone. The two-LED files are written per status unless the
 * ModeRGB file exists, in which case a single word goes to ModeRGB and the steps are logged to the
 * kernel log.
 */
#include <string>
#include <utility>
#include <vector>

#include "common/leds.h"
#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

namespace {

using test::led_writes;
using test::Writes;

class Leds : public test::SimTest {};

TEST_F(Leds, TwoLedVariantShowsEveryStatus)
{
    two_leds();
    // Statuses 7 and -1, which match none of the named ones, give the same writes as CHARGING_OFF.
    const std::vector<std::pair<int, Writes>> table = {
        {CHARGING_ERROR, led_writes("1", "1", "0", "-1")},
        {CHARGING_FULL, led_writes("0", "-1", "1", "0")},
        {CHARGING_CHARGING, led_writes("1", "0", "0", "-1")},
        {CHARGING_DIE, led_writes("1", "4", "0", "-1")},
        {CHARGING_OFF, led_writes("0", "-1", "0", "-1")},
        {7, led_writes("0", "-1", "0", "-1")},
        {-1, led_writes("0", "-1", "0", "-1")},
    };
    for (const auto& [status, writes] : table) {
        clear();
        set_led_status(status);
        EXPECT_EQ(journal().writes(), writes) << "status " << status;
        // This variant writes nothing to the kernel log for any status.
        EXPECT_TRUE(journal().kmsg().empty());
    }
}

TEST_F(Leds, ModeRgbVariantWritesOneHexWord)
{
    // The kernel log is opened so the logged lines show up in the journal.
    open_kernel_log();
    file("/sys/class/leds/indicator/ModeRGB", "");
    two_leds();  // present too, but the combined indicator wins
    const std::vector<std::tuple<int, std::string, std::string>> table = {
        {CHARGING_ERROR, "2ff0000", "<3>OC: set_led_status CHARGING_ERRORd\n"},
        {CHARGING_FULL, "100ff00", "<3>OC: set_led_status CHARGING_FULL\n"},
        {CHARGING_CHARGING, "1ff0000", "<3>OC: set_led_status CHARGING_CHARGING\n"},
        {CHARGING_DIE, "4ff0000", "<3>OC: set_led_status CHARGING_DIE\n"},
        {CHARGING_OFF, "0", "<3>OC: set_led_status CHARGING_OFF\n"},
    };
    for (const auto& [status, word, line] : table) {
        clear();
        set_led_status(status);
        test::Journal run = journal();
        EXPECT_EQ(run.writes(), (Writes{{"/sys/class/leds/indicator/ModeRGB", word}})) << status;
        // Three lines per status: the existence check, the status name, and the success line with
        // the word's length, e.g. "1ff0000" gives len=7.
        EXPECT_EQ(run.kmsg(), (std::vector<std::string>{
                                  "<3>OC: set_led_status /sys/class/leds/indicator/ModeRGB exist\n", line,
                                  "<3>OC: [LedInfo] write attr ok name=/sys/class/leds/indicator/ModeRGB string=" +
                                      word + ",len=" + std::to_string(word.size()) + "\n"}));
    }
    clear();
    // An unknown status still logs the existence check but writes nothing.
    set_led_status(7);
    EXPECT_TRUE(journal().writes().empty());
    EXPECT_EQ(journal().kmsg(),
              std::vector<std::string>{"<3>OC: set_led_status /sys/class/leds/indicator/ModeRGB exist\n"});
}

TEST_F(Leds, ModeRgbFailuresAreLoggedWithErrno)
{
    open_kernel_log();
    file("/sys/class/leds/indicator/ModeRGB", "");
    run_lines("fault write EINVAL /sys/class/leds/indicator/ModeRGB times=always");
    // The return value is the errno itself: 22 (EINVAL) when the write fails, 2 (ENOENT) when the
    // file is gone and open fails.
    EXPECT_EQ(write_mode_rgb("1ff0000", 7), 22);
    EXPECT_EQ(journal().kmsg().back(),
              "<3>OC: [LedErr] write attr failed name=/sys/class/leds/indicator/ModeRGB errno: 22\n");
    remove("/sys/class/leds/indicator/ModeRGB");
    EXPECT_EQ(write_mode_rgb("1ff0000", 7), 2);
    EXPECT_EQ(journal().kmsg().back(),
              "<3>OC: [LedErr] open attr failed name=/sys/class/leds/indicator/ModeRGB errno: 2\n");
}

TEST_F(Leds, IndicatorLedKeepsBlinkAndOffTimerInBounds)
{
    two_leds();
    struct Case {
        int led, blink, first, second;
        Writes writes;
    };
    // Led 0 writes to amber, any other value to green. In these cases off_timer keeps its two
    // values only for first 10 or 255 with second 20 or 59; first 256, first -1 or second 60 give
    // "0 0". Blink 5 is written as -1, and blink -1 switches brightness to 0 with "0 0".
    const std::vector<Case> cases = {
        {1, 5, 10, 20, {{"brightness", "1"}, {"blink", "-1"}, {"off_timer", "10 20"}}},
        {0, 2, 10, 60, {{"brightness", "1"}, {"blink", "2"}, {"off_timer", "0 0"}}},
        {0, 4, 256, 1, {{"brightness", "1"}, {"blink", "4"}, {"off_timer", "0 0"}}},
        {0, 0, 255, 59, {{"brightness", "1"}, {"blink", "0"}, {"off_timer", "255 59"}}},
        {1, -1, 10, 20, {{"brightness", "0"}, {"blink", "-1"}, {"off_timer", "0 0"}}},
        {9, 1, -1, 0, {{"brightness", "1"}, {"blink", "1"}, {"off_timer", "0 0"}}},
    };
    for (const Case& c : cases) {
        clear();
        EXPECT_EQ(set_indicator_led(c.led, c.blink, c.first, c.second), 0);
        Writes expected;
        std::string dir = c.led == 0 ? "/sys/class/leds/amber/" : "/sys/class/leds/green/";
        for (const auto& [name, text] : c.writes) expected.emplace_back(dir + name, text);
        EXPECT_EQ(journal().writes(), expected) << c.led << " " << c.blink << " " << c.first << " " << c.second;
    }
}

TEST_F(Leds, BacklightWritesTheLevelAndANewline)
{
    // With no backlight file the journal holds a single entry and no kernel-log line.
    EXPECT_EQ(set_backlight(120), -1);  // no backlight: nothing logged
    EXPECT_TRUE(journal().journal.size() == 1 && journal().kmsg().empty());
    file(BACKLIGHT_PATH, "");
    EXPECT_EQ(set_backlight(120), 0);
    // The level is written in decimal followed by a newline.
    EXPECT_EQ(contents(BACKLIGHT_PATH), "120\n");
    run_lines(std::string("fault write EIO ") + BACKLIGHT_PATH + " times=always");
    EXPECT_EQ(set_backlight(50), -1);
}

TEST_F(Leds, ManyCallsLeaveNoDescriptorOpen)
{
    two_leds();
    // 200 calls with values 0 to 5 on the two-LED variant, then 200 more once ModeRGB exists.
    for (int i = 0; i < 200; ++i) set_led_status(i % 6);
    file("/sys/class/leds/indicator/ModeRGB", "");
    for (int i = 0; i < 200; ++i) set_led_status(i % 6);
    remove("/sys/class/leds/indicator/ModeRGB");
    EXPECT_TRUE(open_descriptors().empty());
}

}  // namespace
