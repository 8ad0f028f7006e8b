// chargescreen's start-up and endless main loop.
#pragma once

#include <cstdint>

// Last level the main loop gave the backlight: 0 (never written), 120 or 50.
extern int backlight_level;
// The CPU and cluster low-power settings have not been confirmed yet.
extern uint8_t cluster_lp_pending;

// The program: never returns. The phone leaves it by powering off or restarting.
[[noreturn]] void chargescreen_main();
