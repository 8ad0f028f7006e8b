/*
 * Starts chargescreen and runs its display loop. chargescreen_main reads the kernel command line
 * and idles forever when off-mode charging is not requested. Otherwise it sets the animation and
 * die-battery flags before any thread exists, starts the alarm thread and waits for the battery
 * driver. It then does a first update under a freshly initialised mutex, and only after that
 * starts the uevent and LED-update threads. main_loop then either animates the charge, using
 * shift_timer to shift the picture, dim the backlight and trigger low-power settings, or, without
 * animation, counts idle passes and requests suspend.
 */
#include "chargescreen/main_loop.h"

#include <pthread.h>

#include <cstring>

#include "chargescreen/battery_events.h"
#include "chargescreen/battery_status.h"
#include "chargescreen/offmode_alarm.h"
#include "chargescreen/screen/composer.h"
#include "common/attr_files.h"
#include "common/battery_attrs.h"
#include "common/kernel.h"
#include "common/leds.h"

int backlight_level = 0;
// Cleared only when the cluster reads back "LP", so until then the settings are rewritten on every
// later pass.
uint8_t cluster_lp_pending = 1;

namespace {

constexpr int FULL_FRAME = 4;
constexpr int ERROR_IMAGE = 10;
constexpr int SHIFT_AFTER_TENTHS = 2999;  // a shift once more than this has been slept
constexpr int BACKLIGHT_BRIGHT = 120;
constexpr int BACKLIGHT_DIM = 50;
constexpr int DIM_AFTER_TENTHS = 200;
constexpr int LOW_POWER_AFTER_TENTHS = 50;
constexpr int IDLE_PASSES_BEFORE_SUSPEND = 10;

bool animation_activated = false;

// Text buffer for the command line and the driver state.
char text_buffer[2048];

// Level 8 or less selects set 0, 9 to 20 set 1, above 20 set 2; e.g. 15 gives 1, 21 gives 2.
int colour_set_for(int level)
{
    if (level <= 8) return 0;
    if (level <= 20) return 1;
    return 2;
}

void apply_low_power_settings()
{
    for (const LowPowerSetting& setting : LOW_POWER_SETTINGS)
        write_attr(setting.path, setting.text, static_cast<int>(strlen(setting.text)));
    char active[16];
    int length = read_attr(CLUSTER_ACTIVE_PATH, active, sizeof active);
    // Only a read shorter than the buffer is compared; anything else leaves the settings pending.
    if (length > 0 && length < 16 && strcmp(active, "LP") == 0) cluster_lp_pending = 0;
}

void request_suspend()
{
    kernel_log(3, "<3>OC: suspend_device");
    char state[20];
    if (read_attr("/sys/power/state", state, sizeof state) <= 0) return;
    // From "on", one write of "mem" requests suspend. From "mem", the state is set back to "on"
    // and, after one sleep, to "mem" again. Any other text does nothing.
    if (strcmp(state, "on") == 0) {
        write_attr("/sys/power/state", "mem", 3);
    } else if (strcmp(state, "mem") == 0) {
        write_attr("/sys/power/state", "on", 2);
        sys_sleep(1);
        write_attr("/sys/power/state", "mem", 3);
    }
}

void wait_for_driver_ready()
{
    kernel_log(3, "<3>OC: waiting for driver state ready");
    for (;;) {
        // An unreadable state attribute is taken as no ready flag at all: the record is marked
        // ready and the wait ends.
        if (read_attr(BATT_STATE_PATH, text_buffer, sizeof text_buffer) <= 0) {
            battery_status.ready = 1;
            return;
        }
        kernel_log(3, "<3>OC: driver state =%s", text_buffer);
        // Only the exact text "1" ends the wait; otherwise it polls once per sleep unit with no
        // limit.
        if (strcmp(text_buffer, "1") == 0) return;
        sys_sleep(1);
    }
}

[[noreturn]] void main_loop()
{
    // shift_timer grows by 10 per ordinary frame and by 50 per full or error picture. Example:
    // after 300 ordinary frames it reaches 3000, which is above 2999, so the next frame shifts and
    // the timer restarts at 0.
    int shift_timer = 0;
    int frame_index = 0;
    int idle_passes = 0;
    bool suspend_pending = false;
    for (;;) {
        if (animation_activated) {
            const int status = ui_ctrl_status;
            const int level = battery_status.level;
            const int colour_set = colour_set_for(level);
            int shift = 0;
            if (shift_timer > SHIFT_AFTER_TENTHS) {
                shift = 1;
                shift_timer = 0;
            }
            if (status == CHARGING_FULL) {
                screen_show_charging(FULL_FRAME, 100, 2, shift);
                sys_sleep(5);
                shift_timer += 50;
            } else if (status == CHARGING_ERROR) {
                screen_show_image(ERROR_IMAGE, shift);
                sys_sleep(5);
                shift_timer += 50;
            } else {
                screen_show_charging(frame_index, level, colour_set, shift);
                sys_sleep(1);
                // Ordinary frames cycle 0 to 9.
                if (++frame_index > 9) frame_index = 0;
                shift_timer += 10;
            }
            // Each step happens at most once: the bright branch needs level 0 and the dim branch
            // needs 120. After dimming, the light stays at 50 even when shift_timer restarts at 0.
            if (shift_timer < DIM_AFTER_TENTHS && backlight_level == 0) {
                backlight_level = BACKLIGHT_BRIGHT;
                set_backlight(BACKLIGHT_BRIGHT);
            } else if (shift_timer >= DIM_AFTER_TENTHS && backlight_level == BACKLIGHT_BRIGHT) {
                backlight_level = BACKLIGHT_DIM;
                set_backlight(BACKLIGHT_DIM);
            }
        } else {
            // Trace: passes 1 to 10 only count, and the 10th sets suspend_pending. Pass 11
            // requests suspend. Every later pass sleeps 3600 and then 8 units.
            if (suspend_pending) {
                request_suspend();
                suspend_pending = false;
            } else if (idle_passes > IDLE_PASSES_BEFORE_SUSPEND - 1) {
                sys_sleep(3600);
            } else {
                ++idle_passes;
                suspend_pending = idle_passes == IDLE_PASSES_BEFORE_SUSPEND;
            }
            sys_sleep(8);
        }
        // Without animation shift_timer stays 0, so low-power settings need at least five ordinary
        // frames of animation.
        if (shift_timer >= LOW_POWER_AFTER_TENTHS && cluster_lp_pending) apply_low_power_settings();
    }
}

}  // namespace

// Substring tests also match inside longer words: "enable_zcharge=10" counts as animation.
CommandLineChoice chargescreen_choice(const char* cmdline)
{
    CommandLineChoice choice{};
    choice.runs = strstr(cmdline, "offmode_charging") != nullptr;
    choice.animation = strstr(cmdline, "enable_zcharge=1") != nullptr || strstr(cmdline, "enable_zcharge=3") != nullptr;
    choice.die_battery = strstr(cmdline, "die_battery") != nullptr;
    return choice;
}

void chargescreen_main()
{
    kernel_log_open();
    // The threshold is read and logged here before die_battery_mode is known.
    kernel_log(3, "<3>OC: start, boot_up_voltage=%d", get_boot_up_voltage());

    pthread_attr_t attr;
    pthread_attr_init(&attr);

    // An unreadable command line does not stop start-up; only a readable line without
    // "offmode_charging" leads to idling.
    if (read_attr("/proc/cmdline", text_buffer, sizeof text_buffer) > 0 &&
        !chargescreen_choice(text_buffer).runs) {
        kernel_log(3, "<3>OC: do nop");
        for (;;) sys_sleep(600);
    }

    // Read again; the flags are set here, before any other thread exists, as die_battery_mode
    // requires.
    if (read_attr("/proc/cmdline", text_buffer, sizeof text_buffer) > 0) {
        const CommandLineChoice choice = chargescreen_choice(text_buffer);
        animation_activated = choice.animation;
        if (choice.die_battery) die_battery_mode = 1;
    }
    if (animation_activated) {
        kernel_log(3, "<3>OC: Run ui_init, animation_activated=%d", 1);
        ui_init();
    }

    pthread_t offalarm_thread;
    pthread_t uevent_thread;
    pthread_t ledupdate_thread;
    // A failed alarm thread is only reported; charging continues without it.
    if (sys_thread_create(&offalarm_thread, &attr, offalarm_thread_routine, nullptr) != 0)
        screen_print("create offalarm thread failed.\n");

    wait_for_driver_ready();

    // Initialised before the first update, which locks it, and before the uevent and LED-update
    // threads start.
    if (sys_mutex_init(&update_status_lock, nullptr) != 0)
        kernel_log(3, "<3>OC: %s: init update_status_lock failed.\n", "main");

    kernel_log(3, "<3>OC: driver state ready, get initial batt_status...");
    // This first update sets ui_ctrl_status from -1 and may power the phone off at once when no
    // charger is attached.
    update_battery_status();

    kernel_log(3, "<3>OC: create uevent pthread...");
    if (sys_thread_create(&uevent_thread, &attr, uevent_thread_routine, nullptr) != 0)
        kernel_log(3, "<3>OC: %s: create uevent pthread failed.\n", "main");
    if (sys_thread_create(&ledupdate_thread, &attr, ledupdate_thread_routine, nullptr) != 0)
        kernel_log(3, "<3>OC: %s: create ledupdate pthread failed.\n", "main");

    kernel_log(3, "<3>OC: main loop starts");
    main_loop();
}
