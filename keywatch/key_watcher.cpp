/*
 * Reads the kernel command line to choose how the boot goes on, then watches the power key and
 * restarts the phone once the gesture is complete. Recovery mode sleeps for ever; a battery-gated
 * mode with "die_battery" first waits for the driver and the boot-up voltage. KeyWatch carries the
 * gesture state across waits: release mode ends on any power-key release, while long-press mode
 * times a hold from its key-down with monotonic_ms. Every result of wait_key_event, with the time
 * it returned, goes through handle_wait_result. init_getevet must succeed before the first wait,
 * or the phone restarts at once.
 */
#include "keywatch/key_watcher.h"

#include <fcntl.h>
#include <linux/reboot.h>

#include <cstdio>
#include <cstring>

#include "common/attr_files.h"
#include "common/battery_attrs.h"
#include "common/kernel.h"
#include "common/leds.h"
#include "keywatch/input_mux.h"

namespace {

constexpr int LOG_LEVEL = 3;
constexpr int CMDLINE_SIZE = 4096;
constexpr int ATTR_SIZE = 32;
constexpr unsigned DRIVER_WAIT_SECONDS = 1;
constexpr unsigned VOLTAGE_WAIT_SECONDS = 3;
constexpr unsigned RECOVERY_SLEEP_SECONDS = 60;
constexpr int LED_AMBER = 0;
constexpr int LED_GREEN = 1;
constexpr int LED_OFF = -1;

// The boot modes in the order they are tested; the first found decides.
struct ModeRule {
    const char* token;
    BootGate gate;
};
// has() matches substrings, so "9kramdump2sd" also matches the earlier "9kramdump" rule; both give
// Watch, so the order does not change the gate.
constexpr ModeRule MODE_RULES[] = {
    {"androidboot.mode=mfgkernel", BootGate::Watch},
    {"androidboot.mode=9kramdump", BootGate::Watch},
    {"androidboot.mode=9kramdump2sd", BootGate::Watch},
    {"androidboot.mode=power_test", BootGate::Watch},
    {"androidboot.mode=offmode_charging", BootGate::BatteryGate},
    {"androidboot.mode=recovery", BootGate::Recovery},
};

// Command-line tokens that ask for a hold rather than a release.
constexpr const char* LONG_PRESS_TOKENS[] = {
    "torvik",
    "androidboot.mode=mfgkernel",
    "androidboot.mode=9kramdump",
    "androidboot.mode=9kramdump2sd",
};

char cmdline[CMDLINE_SIZE];

bool has(const char* text, const char* token) { return strstr(text, token) != nullptr; }

// The threshold, re-read on every pass since the charger can change.
int boot_up_threshold()
{
    int source = 0;
    int threshold = 0;
    // threshold starts at 0, so a failed read that leaves it untouched lets any voltage pass.
    if (read_boot_up_threshold(source, threshold) != 0)
        kernel_log(LOG_LEVEL, "<6>DK: get_boot_up_voltage(), read CHARGING_SOURCE fail");
    kernel_log(LOG_LEVEL, "<6>DK: %s charging_source:%d, vol_thres: %d", "get_boot_up_voltage",
               source, threshold);
    return threshold;
}

bool is_power_key(const struct input_event& event)
{
    return event.type == EV_KEY && event.code == KEY_POWER;
}

void log_timeout(const KeyWatch& watch)
{
    kernel_log(LOG_LEVEL, "<6>DK: getevent timeout(%d ms)", watch.wait_timeout_ms);
}

int release_watch(KeyWatch& watch, int result, const struct input_event& event)
{
    if (result == 1) {
        log_timeout(watch);
    } else if (result == 0 && is_power_key(event) && event.value == 0) {
        kernel_log(LOG_LEVEL, "<6>DK: PowerKey release is detected!");
        return 1;
    }
    return 0;
}

// Returns 1 when a hold reaches hold_time_ms. While Pressed the wait shrinks to
// PRESSED_TIMEOUT_MS, so a key held without new events is judged on timeouts. Example: hold 1000,
// down at now=5000; timeouts at 5500 (held 500, 0) and 6000 (held 1000, 1). A release counts only
// when held is strictly greater, so a release at exactly 6000 gives 0. A failed read (-1) changes
// nothing.
int long_press_watch(KeyWatch& watch, int result, const struct input_event& event, uint32_t now)
{
    const bool pressed = watch.state == PressState::Pressed;
    // Example across a wrap: down at 4294967040, now 100, held = 256 + 100 = 356.
    const uint32_t held = now - watch.press_start_ms;  // unsigned: a wrap does no harm
    const uint32_t hold = static_cast<uint32_t>(watch.hold_time_ms);
    if (result == 1) {
        log_timeout(watch);
        return pressed && held >= hold ? 1 : 0;
    }
    if (result != 0) return 0;
    if (is_power_key(event) && event.value == 1) {
        kernel_log(LOG_LEVEL, "<6>DK: PowerKey down! Start long press %d(ms) detecting...",
                   watch.hold_time_ms);
        // The wake lock is taken at each key-down, timed to twice the hold.
        acquire_user_wake_lock(watch);
        watch.press_start_ms = now;
        watch.state = PressState::Pressed;
        watch.wait_timeout_ms = PRESSED_TIMEOUT_MS;
        return 0;
    }
    if (is_power_key(event) && event.value == 0) {
        if (!pressed) return 0;  // down before the watch began: nothing was timed
        kernel_log(LOG_LEVEL, "<6>DK: PowerKey up! (held %d ms)", static_cast<int>(held));
        watch.state = PressState::Idle;
        watch.wait_timeout_ms = IDLE_TIMEOUT_MS;
        return held > hold ? 1 : 0;
    }
    kernel_log(LOG_LEVEL, "<6>DK: Unknown key event detected!e.type=%d, e.code=%d, e.value=%d",
               static_cast<int>(event.type), static_cast<int>(event.code),
               static_cast<int>(event.value));
    // Another key's event while Pressed also ends the watch once the hold is reached.
    if (!pressed) return 0;
    kernel_log(LOG_LEVEL, "<6>DK: PowerKey hold %d ms)", static_cast<int>(held));
    return held >= hold ? 1 : 0;
}

[[noreturn]] void restart_phone()
{
    // Both LEDs go off before the reboot; if sys_reboot returns, the program logs and exits with
    // 1.
    set_indicator_led(LED_AMBER, LED_OFF, 0, 0);
    set_indicator_led(LED_GREEN, LED_OFF, 0, 0);
    kernel_log(LOG_LEVEL, "<6>DK: Reboot device...");
    sys_reboot(static_cast<int>(LINUX_REBOOT_CMD_RESTART2), RESTART_REASON);
    kernel_log(LOG_LEVEL, "<6>DK: terminated\n");
    sys_exit(1);
}

}  // namespace

// The first rule whose token appears wins; a command line matching none, empty included, is
// battery-gated.
BootGate select_boot_gate(const char* text)
{
    for (const ModeRule& rule : MODE_RULES)
        if (has(text, rule.token)) return rule.gate;
    return BootGate::BatteryGate;
}

bool boot_voltage_gated(const char* text)
{
    return select_boot_gate(text) == BootGate::BatteryGate && has(text, "die_battery");
}

bool long_press_requested(const char* text)
{
    for (const char* token : LONG_PRESS_TOKENS)
        if (has(text, token)) return true;
    return false;
}

uint32_t monotonic_ms()
{
    struct timespec now {};
    sys_clock_monotonic(&now);
    // Modulo 2^32 throughout: a 32-bit time_t times 1000 must not overflow.
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

int debounce_hold_time(const char* text)
{
    const int value = attr_to_int(text);
    // Zero and negative values both give 0.
    return value >= 1 ? value : 0;
}

void read_hold_time(KeyWatch& watch)
{
    char buffer[ATTR_SIZE] = {};
    int value = 0;
    if (read_attr(DEBOUNCE_PATH, buffer, sizeof buffer) >= 1) value = debounce_hold_time(buffer);
    if (value >= 1) {
        watch.hold_time_ms = value;
        kernel_log(LOG_LEVEL, "<6>DK: Find PowerKey holding time definition: %d(ms)", value);
        watch.long_press_mode = true;
    } else {
        watch.hold_time_ms = DEFAULT_HOLD_TIME_MS;
    }
    // Twice the hold in nanoseconds: 1000 ms gives 2000000000. It is computed in 64 bits because
    // an int would overflow from a hold of 1074 ms up.
    watch.wake_lock_timeout_ns = int64_t{watch.hold_time_ms} * 2000000;
}

void acquire_user_wake_lock(const KeyWatch& watch)
{
    char text[ATTR_SIZE];
    auto timeout = static_cast<unsigned long long>(watch.wake_lock_timeout_ns);
    int length = snprintf(text, sizeof text, "%s %llu", "detect_key", timeout);
    kernel_log(LOG_LEVEL, "<6>DK: acquire_user_wake_lock: %s(ns) len=%d timeout_ns=%llu", text,
               length, timeout);
    // Written only when snprintf neither failed nor cut the text short; "detect_key 2000000000"
    // takes 21 of the 32 bytes.
    if (length >= 1 && length < ATTR_SIZE) write_attr(WAKE_LOCK_PATH, text, length);
}

void wait_for_boot_voltage()
{
    char buffer[ATTR_SIZE];
    kernel_log(LOG_LEVEL, "<6>DK: waiting for driver state ready");
    // Polls every DRIVER_WAIT_SECONDS until the state reads exactly "1"; a failed read also ends
    // this loop.
    while (read_attr(BATT_STATE_PATH, buffer, sizeof buffer) >= 1) {
        kernel_log(LOG_LEVEL, "<6>DK: driver state =%s", buffer);
        if (strcmp(buffer, "1") == 0) break;
        sys_sleep(DRIVER_WAIT_SECONDS);
    }
    for (;;) {
        // Re-read on every pass, as its helper says; the voltage is then checked every
        // VOLTAGE_WAIT_SECONDS.
        int threshold = boot_up_threshold();
        // The second path is tried only when the first cannot be read; when neither can be read,
        // the wait ends and the key is watched anyway.
        if (read_attr(BATT_VOL_NOW_PATH, buffer, sizeof buffer) < 1 &&
            read_attr(BATT_VOL_PATH, buffer, sizeof buffer) < 1) {
            kernel_log(LOG_LEVEL, "<6>DK: ERROR: cannot read batt_vol");
            return;
        }
        if (attr_to_int(buffer) >= threshold) return;
        sys_sleep(VOLTAGE_WAIT_SECONDS);
    }
}

int handle_wait_result(KeyWatch& watch, int result, const struct input_event& event, uint32_t now)
{
    return watch.long_press_mode ? long_press_watch(watch, result, event, now)
                                 : release_watch(watch, result, event);
}

void keywatch_main()
{
    // keywatch's file helpers stay silent and open attributes for reading and writing.
    attr_policy = AttrPolicy{false, O_RDWR};
    kernel_log_open();
    kernel_log(LOG_LEVEL, "<6>DK: start\n");
    memset(cmdline, 0, sizeof cmdline);
    if (read_attr("/proc/cmdline", cmdline, sizeof cmdline) < 1) {
        kernel_log(LOG_LEVEL, "<6>DK: ERROR: read cmdline failed!");
        cmdline[0] = '\0';  // an unreadable command line counts as an empty one
    }

    switch (select_boot_gate(cmdline)) {
    case BootGate::Recovery:
        // The loop never ends, so this case cannot fall through into BatteryGate.
        for (;;) sys_sleep(RECOVERY_SLEEP_SECONDS);
    case BootGate::BatteryGate:
        if (boot_voltage_gated(cmdline)) wait_for_boot_voltage();
        break;
    case BootGate::Watch:
        break;
    }

    KeyWatch watch;
    watch.long_press_mode = long_press_requested(cmdline);
    read_hold_time(watch);

    // A failed set-up skips the watch and restarts the phone.
    if (init_getevet() != 0) {
        kernel_log(LOG_LEVEL, "<6>DK: ERROR: init_getevet failed!");
        restart_phone();
    }
    kernel_log(LOG_LEVEL, "<6>DK: Start PowerKey detection...");
    for (;;) {
        struct input_event event {};
        int result = wait_key_event(&event, watch.wait_timeout_ms);
        // Taken after the wait returns, so a timeout's held time includes the whole wait.
        uint32_t now = monotonic_ms();
        // Leaving the loop is the only way on to the restart.
        if (handle_wait_result(watch, result, event, now) == 1) break;
    }
    restart_phone();
}
