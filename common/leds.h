// The charge indicator (two LEDs, or one combined ModeRGB indicator) and the backlight.
#pragma once

// Status codes: the display states of chargescreen, and the LED settings that show them.
constexpr int CHARGING_ERROR = 0;
constexpr int CHARGING_FULL = 1;
constexpr int CHARGING_CHARGING = 2;
constexpr int CHARGING_DIE = 3;
constexpr int CHARGING_OFF = 4;

constexpr const char* MODE_RGB_PATH = "/sys/class/leds/indicator/ModeRGB";
constexpr const char* BACKLIGHT_PATH = "/sys/class/backlight/tegra-pwm-bl/brightness";

// Shows a status code on whichever indicator the phone has.
void set_led_status(int status);

// Sets one LED of the two-LED variant: led 0 amber, any other green. Always 0.
int set_indicator_led(int led, int blink, int off_timer_first, int off_timer_second);

// Writes the combined indicator's word. 0, or the errno of the failed open or write.
int write_mode_rgb(const char* text, int length);

// Writes the backlight level. 0, or -1 when it cannot be opened or written.
int set_backlight(int level);
