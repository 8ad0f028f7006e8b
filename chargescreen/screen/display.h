// The framebuffer display: the console in graphics mode, the framebuffer forced to RGB565
// and mapped as two pages, and an off-screen canvas that is flipped onto the hidden page.
#pragma once

#include <linux/fb.h>

#include <cstddef>

#include "chargescreen/screen/image.h"

struct DisplayState {
    int tty_fd = -1;  // "/dev/tty0", -1 while closed
    int fb_fd = -1;   // "/dev/graphics/fb0", -1 while closed
    fb_var_screeninfo var_info{};  // read once, then re-sent on every page switch
    fb_fix_screeninfo fix_info{};
    Surface pages[2]{};  // the two pages inside the mapped framebuffer memory
    Surface canvas{};    // everything is drawn here first
    int active_page = 0;  // the page now shown
    void* mapped = nullptr;  // the mapped framebuffer memory
    size_t mapped_length = 0;
};

extern DisplayState display;

// Sets up the console, the framebuffer and the canvas, and makes the canvas the drawing
// target. 0 when the display is ready; -1 after a failure, with the width and height 0.
int display_open();
// Copies the canvas onto the hidden page and shows that page.
void display_flip();
// The canvas size in pixels (0 before a successful display_open).
int display_width();
int display_height();
// Shows page 0 or 1.
void display_show_page(int n);
// Powers the panel down (true) or up (false).
void display_blank(bool on);
// Closes the framebuffer, frees the canvas and puts the console back into text mode.
void display_close();
// Releases everything display_open set up, the mapping included, and returns the display
// to its state before display_open. The program never needs it; tests that open the
// display more than once in one process do.
void display_reset();
