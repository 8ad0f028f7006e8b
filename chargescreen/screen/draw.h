// The drawing operations: fill and blit onto an RGB565 target.
#pragma once

#include "chargescreen/screen/image.h"

// Creates the drawing context: no target, colour all zero, blending off.
void draw_init();
// Makes `target` (RGB565) the target and switches source-alpha blending on.
void draw_set_target(Surface* target);
// The current colour, each channel 0..255.
void draw_set_color(int red, int green, int blue, int alpha);
// Fills columns x0..x1-1 of rows y0..y1-1, clipped to the target.
void draw_fill(int x0, int y0, int x1, int y1);
// Copies the w x h region of `source` at (sx, sy) to the target at (dx, dy), clipped.
void draw_blit(const Surface* source, int sx, int sy, int w, int h, int dx, int dy);
// An opaque fill is stored only when the next operation needs it, so that a picture drawn
// onto it is blended with the fill's colour as the pixels are written, and every pixel is
// written once. Call this before reading the target's pixels (the flip does).
void draw_flush();
