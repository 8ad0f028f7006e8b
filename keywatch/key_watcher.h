// keywatch: waits for the power-key gesture and restarts the phone with "oem-88".
#pragma once

#include <linux/input.h>

#include <cstdint>

constexpr const char* DEBOUNCE_PATH = "/proc/powerkey_debounce_ms";
constexpr const char* WAKE_LOCK_PATH = "/sys/power/wake_lock";
constexpr const char* RESTART_REASON = "oem-88";
constexpr int DEFAULT_HOLD_TIME_MS = 1000;
constexpr int IDLE_TIMEOUT_MS = 10000;
constexpr int PRESSED_TIMEOUT_MS = 500;

// What the boot mode on the command line asks for before the key is watched.
enum class BootGate {
    Watch,        // watch the key at once
    BatteryGate,  // wait for the boot-up voltage first when "die_battery" is given
    Recovery,     // never watch the key
};
BootGate select_boot_gate(const char* cmdline);
// Whether the key is watched only once the voltage allows booting: a battery-gated boot
// mode with "die_battery".
bool boot_voltage_gated(const char* cmdline);
// Whether the command line alone asks for a hold rather than a release.
bool long_press_requested(const char* cmdline);

enum class PressState { Idle, Pressed };

// The watch: which gesture ends it, and where a long press stands.
struct KeyWatch {
    bool long_press_mode = false;
    int hold_time_ms = DEFAULT_HOLD_TIME_MS;  // always at least 1
    int64_t wake_lock_timeout_ns = int64_t{DEFAULT_HOLD_TIME_MS} * 2000000;
    PressState state = PressState::Idle;
    uint32_t press_start_ms = 0;  // monotonic_ms() at the last press, while Pressed
    int wait_timeout_ms = IDLE_TIMEOUT_MS;
};

// CLOCK_MONOTONIC in milliseconds, wrapping modulo 2^32.
uint32_t monotonic_ms();

// The hold time a text read from DEBOUNCE_PATH asks for: its decimal value when that is
// at least 1 (and then long-press mode), else 0: 1000 ms, the mode as the command line chose.
int debounce_hold_time(const char* text);

// Reads the hold time from DEBOUNCE_PATH: a positive number sets it and asks for long-press
// mode; anything else leaves 1000 ms and the mode as they are. Sets the wake-lock timeout.
void read_hold_time(KeyWatch& watch);

// Takes the timed wake lock "detect_key <twice the hold time in ns>".
void acquire_user_wake_lock(const KeyWatch& watch);

// Waits until the battery driver is ready and the voltage reaches the boot-up threshold;
// an unreadable driver state or voltage ends the wait.
void wait_for_boot_voltage();

// Applies the result of one wait (0 event, 1 timeout, -1 failed read) and the time `now`
// at which it returned. 1 when the gesture is complete and the phone is to restart.
int handle_wait_result(KeyWatch& watch, int result, const struct input_event& event, uint32_t now);

// The program. Restarts the phone, or in recovery mode sleeps for ever; exits with 1 only
// when the restart call returns.
[[noreturn]] void keywatch_main();
