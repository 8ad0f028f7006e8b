// The drawing operations of an earlier version, kept unchanged as the ARM benchmark's
// reference for a frame (see frame_today.cpp).
#pragma once

#include "chargescreen/screen/image.h"

namespace today {

void draw_init();
void draw_set_target(Surface* target);
void draw_set_color(int red, int green, int blue, int alpha);
void draw_fill(int x0, int y0, int x1, int y1);
void draw_blit(const Surface* source, int sx, int sy, int w, int h, int dx, int dy);
void draw_flush();

}  // namespace today
