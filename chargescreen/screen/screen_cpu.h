// Which path the screen's pixel work takes: the vector one only where the kernel reports
// that the CPU has NEON, the plain loops everywhere else. Not every ARMv7 CPU has NEON
// (the phone's ABI promises VFPv3-D16, no more), so the NEON code lives in units of its own
// and runs only after this choice; everything else is built for the baseline.
#pragma once

// Reads the CPU's features (AT_HWCAP, through the kernel boundary) and makes the choice,
// once: ui_init calls it before the first picture is loaded. Until then the plain path is
// taken.
void screen_cpu_init();
// Whether the screen's drawing and picture loading take their NEON paths, as chosen by
// screen_cpu_init: false before it, on a CPU without NEON, and while the plain path is
// forced. A program that reports which drawing path the screen will take calls
// screen_cpu_init first. (On the x86 build host, which has no NEON, SSE2 stands in for
// it, and the simulated handset answers AT_HWCAP as the phone's CPU.)
bool screen_uses_neon();
// For tests and benchmarks: true takes the plain path whatever the CPU has; false goes back
// to the choice screen_cpu_init made. No NEON path can be forced onto a CPU without NEON.
void screen_force_plain(bool plain);
