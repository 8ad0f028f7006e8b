// The drawing operations: fill and blit onto an RGB565 target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chargescreen/screen/image.h"

// Creates the drawing context: no target, colour all zero, blending off.
void draw_init();
// Makes `target` (RGB565) the target and switches source-alpha blending on. Nothing is
// assumed about its pixels.
void draw_set_target(Surface* target);
// Tells the drawing code that every pixel of the target holds `colour` (its owner has just
// cleared it), so that a fill of that colour need not store it again.
void draw_target_holds(uint16_t colour);
// The current colour, each channel 0..255.
void draw_set_color(int red, int green, int blue, int alpha);
// Fills columns x0..x1-1 of rows y0..y1-1, clipped to the target. An opaque fill may be
// kept and applied by the next operation (see draw_flush), and of a fill of the whole
// target only what does not hold its colour already is stored.
void draw_fill(int x0, int y0, int x1, int y1);
// Copies the w x h region of `source` at (sx, sy) to the target at (dx, dy), clipped.
void draw_blit(const Surface* source, int sx, int sy, int w, int h, int dx, int dy);
// Stores a kept opaque fill. A fill is kept so that a picture drawn onto it is blended
// with the fill's colour as its pixels are written, and every pixel is written once. Call
// this before reading the target's pixels (the flip does). The drawing code remembers
// what it has stored: whoever changes the target's pixels otherwise calls draw_set_target
// again.
void draw_flush();
// memcpy for large blocks of pixels (a whole canvas onto a framebuffer page), with the
// vector unit where the C library's is slower.
void draw_copy(void* to, const void* from, size_t bytes);
