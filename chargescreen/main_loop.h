// chargescreen's start-up and endless main loop.
#pragma once

#include <cstdint>

// The CPU's and cluster's low-power settings, written in this order once the animation has
// run for a while; they count as applied when CLUSTER_ACTIVE_PATH then reads "LP".
struct LowPowerSetting {
    const char* path;
    const char* text;
};
inline constexpr LowPowerSetting LOW_POWER_SETTINGS[] = {
    {"/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed", "102000"},
    {"/sys/kernel/cluster/immediate", "1"},
    {"/sys/kernel/cluster/force", "1"},
    {"/sys/kernel/cluster/active", "LP"},
    {"/sys/module/cpu_tegra/parameters/cpu_user_cap", "102000"},
};
constexpr const char* CLUSTER_ACTIVE_PATH = "/sys/kernel/cluster/active";

// Last level the main loop gave the backlight: 0 (never written), 120 or 50.
extern int backlight_level;
// The CPU and cluster low-power settings have not been confirmed yet.
extern uint8_t cluster_lp_pending;

// What a command line asks of chargescreen: without "offmode_charging" it only idles ("do
// nop"); "enable_zcharge=1" or "enable_zcharge=3" shows the animation; "die_battery" holds the
// phone in the die state until the voltage allows booting. Plain substring tests.
struct CommandLineChoice {
    bool runs;
    bool animation;
    bool die_battery;
};
CommandLineChoice chargescreen_choice(const char* cmdline);

// The program: never returns. The phone leaves it by powering off or restarting.
[[noreturn]] void chargescreen_main();
