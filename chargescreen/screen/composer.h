// The charging screen as the rest of chargescreen sees it: one picture (an animation frame
// or the error picture) on black, with the battery percentage under it in red, yellow or
// white digits, redrawn whole and flipped to the panel on every call.
#pragma once

// The pictures, loaded from "/res/offmode_charging_images/<name>.png" in this order.
constexpr int SCREEN_IMAGE_COUNT = 11;  // animation frames 0..9, then the error picture
constexpr int ERROR_PICTURE = 10;
inline constexpr const char* SCREEN_IMAGE_NAMES[SCREEN_IMAGE_COUNT] = {
    "charging_00", "charging_01", "charging_02", "charging_03", "charging_04", "charging_05",
    "charging_06", "charging_07", "charging_08", "charging_09", "error"};
// Three digit sets (red, yellow, white): the digits 0..9, then the percent sign.
constexpr int DIGIT_SET_COUNT = 3;
constexpr int DIGIT_SET_SIZE = 11;
constexpr int PERCENT_SIGN = 10;
inline constexpr const char* DIGIT_SET_NAMES[DIGIT_SET_COUNT][DIGIT_SET_SIZE] = {
    {"r_0", "r_1", "r_2", "r_3", "r_4", "r_5", "r_6", "r_7", "r_8", "r_9", "r_percent"},
    {"y_0", "y_1", "y_2", "y_3", "y_4", "y_5", "y_6", "y_7", "y_8", "y_9", "y_percent"},
    {"w_0", "w_1", "w_2", "w_3", "w_4", "w_5", "w_6", "w_7", "w_8", "w_9", "w_percent"}};

// Chooses the screen's drawing path by the CPU (screen_cpu.h), opens the display and loads
// every picture, once.
void ui_init();
// One frame of the charging animation (frame 0..9, or 4 when full) with the percentage in
// colour set 0 (red), 1 (yellow) or any other (white). shift 1 moves the picture one step
// in the cycle centre, left edge, right edge.
void screen_show_charging(int frame, int percent, int colour_set, int shift);
// A still picture (10: the error picture) over the last percentage.
void screen_show_image(int index, int shift);
// Writes a message to standard output, and redraws once the screen is up.
void screen_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Frees the pictures, releases the display and forgets the screen's state, as before
// ui_init. The program never needs it; tests and benchmarks that start the screen more
// than once in one process do.
void ui_reset();
