// The charging screen as the rest of chargescreen sees it.
#pragma once

// Opens the display and loads every picture, once.
void ui_init();
// One frame of the charging animation (frame 0..9, or 4 when full) with the percentage.
void screen_show_charging(int frame, int percent, int colour_set, int shift);
// A still picture (10: the error picture) over the last percentage.
void screen_show_image(int index, int shift);
// Writes a message to standard output, and redraws once the screen is up.
void screen_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
