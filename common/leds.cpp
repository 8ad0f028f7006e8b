/*
 * Shows a status code on the charge indicator. set_led_status first tries to open the combined
 * ModeRGB attribute; if that works, it writes the status's hex word there through write_mode_rgb.
 * Otherwise it writes blink codes to the amber and green LEDs through set_indicator_led, one
 * attribute file each for brightness, blink and off_timer. set_backlight writes a decimal level.
 * Every write opens, writes and closes its file anew, so no descriptor is kept between calls.
 */
#include "common/leds.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/attr_files.h"
#include "common/kernel.h"

namespace {

struct LedSetting {
    uint32_t mode_rgb;
    const char* log_line;
    int amber_blink;
    int green_blink;
};

// Indexed by status code, so the order must follow CHARGING_ERROR 0 to CHARGING_OFF 4 in leds.h. A
// blink of -1 turns that LED off; CHARGING_FULL, for one, lights only green, with blink 0.
constexpr std::array<LedSetting, 5> LED_SETTINGS = {{
    {0x02FF0000u, "<3>OC: %s CHARGING_ERRORd\n", 1, -1},
    {0x0100FF00u, "<3>OC: %s CHARGING_FULL\n", -1, 0},
    {0x01FF0000u, "<3>OC: %s CHARGING_CHARGING\n", 0, -1},
    {0x04FF0000u, "<3>OC: %s CHARGING_DIE\n", 4, -1},
    {0x00000000u, "<3>OC: %s CHARGING_OFF\n", -1, -1},
}};

constexpr const char* LED_DIRS[2] = {"/sys/class/leds/amber/", "/sys/class/leds/green/"};

void write_led_attr(int led, const char* name, const char* text, int length)
{
    char path[64];
    snprintf(path, sizeof path, "%s%s", LED_DIRS[led == 0 ? 0 : 1], name);
    write_attr(path, text, length);
}

}  // namespace

void set_led_status(int status)
{
    int probe = sys_open(MODE_RGB_PATH, O_RDWR);
    if (probe < 0) {
        int amber = -1;
        int green = -1;
        // An out-of-range status keeps -1 for both, turning both LEDs off.
        if (status >= 0 && status < static_cast<int>(LED_SETTINGS.size())) {
            amber = LED_SETTINGS[status].amber_blink;
            green = LED_SETTINGS[status].green_blink;
        }
        set_indicator_led(0, amber, 0, 0);
        set_indicator_led(1, green, 0, 0);
        return;
    }
    sys_close(probe);

    kernel_log(3, "<3>OC: %s /sys/class/leds/indicator/ModeRGB exist\n", "set_led_status");
    // The unsigned cast also rejects negatives: -1 becomes a huge number. Here an out-of-range
    // status writes nothing, unlike the two-LED branch.
    if (static_cast<unsigned>(status) >= LED_SETTINGS.size()) return;
    const LedSetting& setting = LED_SETTINGS[status];
    kernel_log(3, setting.log_line, "set_led_status");
    char text[30];
    // Lower-case hex with no prefix or leading zeros: 0x0100FF00 becomes "100ff00", length 7.
    int length = snprintf(text, sizeof text, "%x", setting.mode_rgb);
    write_mode_rgb(text, length);
}

int set_indicator_led(int led, int blink, int off_timer_first, int off_timer_second)
{
    char text[30];
    int length = snprintf(text, sizeof text, "%d", blink >= 0 ? 1 : 0);
    write_led_attr(led, "brightness", text, length);

    // Only 0 to 4 reach the blink file: a blink of 7 writes brightness 1 but blink -1.
    length = snprintf(text, sizeof text, "%d", blink >= 0 && blink <= 4 ? blink : -1);
    write_led_attr(led, "blink", text, length);

    // Out-of-range timers, or an LED being switched off, write "0 0".
    bool timer_valid = blink >= 0 && off_timer_first >= 0 && off_timer_first <= 255 &&
                       off_timer_second >= 0 && off_timer_second <= 59;
    length = snprintf(text, sizeof text, "%d %d", timer_valid ? off_timer_first : 0,
                      timer_valid ? off_timer_second : 0);
    write_led_attr(led, "off_timer", text, length);
    return 0;
}

int write_mode_rgb(const char* text, int length)
{
    int fd = sys_open(MODE_RGB_PATH, O_RDWR);
    if (fd < 0) {
        // Saved first, since kernel_log may change errno.
        int error = errno;
        kernel_log(3, "<3>OC: [LedErr] open attr failed name=%s errno: %d\n", MODE_RGB_PATH, error);
        return error;
    }
    int result = 0;
    if (sys_write(fd, text, static_cast<size_t>(length)) < 0) {
        result = errno;
        kernel_log(3, "<3>OC: [LedErr] write attr failed name=%s errno: %d\n", MODE_RGB_PATH,
                   result);
    } else {
        kernel_log(3, "<3>OC: [LedInfo] write attr ok name=%s string=%s,len=%d\n", MODE_RGB_PATH,
                   text, length);
    }
    sys_close(fd);
    return result;
}

int set_backlight(int level)
{
    int fd = sys_open(BACKLIGHT_PATH, O_RDWR);
    if (fd < 0) return -1;
    char text[20];
    int length = snprintf(text, sizeof text, "%d\n", level);
    ssize_t written = sys_write(fd, text, static_cast<size_t>(length));
    sys_close(fd);
    return written == -1 ? -1 : 0;
}
