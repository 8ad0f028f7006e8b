// Pictures: the Surface record, and PNG files decoded into it.
#pragma once

#include <cstdint>

// Pixel format codes.
constexpr uint8_t RGBA8888 = 1;  // bytes red, green, blue, alpha (not premultiplied)
constexpr uint8_t RGBX8888 = 2;  // bytes red, green, blue, unused
constexpr uint8_t RGB565 = 4;    // one little-endian 16-bit word: red 15-11, green 10-5, blue 4-0

// An image. A loaded picture is one allocation: this record followed by its pixels
// (stride == width, 4 bytes a pixel); freeing the record frees both. The framebuffer pages
// and the canvas use the same record with pixel blocks of their own.
struct Surface {
    uint32_t version;  // always 32
    uint32_t width;
    uint32_t height;
    int32_t stride;    // pixels from the start of one row to the next
    uint8_t* pixels;   // first pixel of row 0
    uint8_t format;
};

// Loads "/res/offmode_charging_images/<name>.png". Returns 0 with *out holding a new
// surface that the caller owns, or a negative code with *out null:
//   -1 cannot open, -2 shorter than 8 bytes, -3 not a PNG, -4/-5 reader set-up failed,
//   -6 corrupt or truncated, -7 unsupported kind of PNG, -8 no memory.
int load_image(const char* name, Surface** out);

// What a result of load_image means, in a few words ("loaded", "cannot be opened", ...).
const char* load_image_meaning(int code);

// Width and height, or 0 for no surface.
int surface_width(const Surface* surface);
int surface_height(const Surface* surface);
