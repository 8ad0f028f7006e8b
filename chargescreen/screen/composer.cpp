#include "chargescreen/screen/composer.h"

#include <cstdarg>
#include <cstdio>

// The screen is not built yet: nothing is drawn.
void ui_init() {}
void screen_show_charging(int, int, int, int) {}
void screen_show_image(int, int) {}

void screen_print(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, stdout);
    fflush(stdout);
}
