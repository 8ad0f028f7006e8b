// The screen's loops on the CPU's vector unit: draw_vectors.cpp (NEON on the phone, SSE2
// on the x86 build host) and image_vectors.cpp (NEON). On ARM these units alone are built
// for NEON; their callers take them only when screen_uses_neon(). Each does whole groups
// and returns how much it did (pixels, words or bytes from the start); the caller's plain
// loops do the rest.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VECTOR_GROUP = 8;  // pixels a group

// Source over the RGB565 target, as draw.cpp's plain loops (see there).
int vector_blit_rgba(uint16_t* out, const uint8_t* in, int count);
// The same onto pixels that all hold `colour`, none of them read.
int vector_blit_rgba_over(uint16_t* out, const uint8_t* in, int count, uint16_t colour);
// An RGBX row with the weight `f` (256: opaque).
int vector_blit_rgbx(uint16_t* out, const uint8_t* in, int count, uint32_t f);
// Stores `value` into words; 0 where the C library's memset is as fast.
int vector_fill(uint16_t* out, int count, uint16_t value);
// Copies bytes; 0 where the C library's memcpy is as fast.
size_t vector_copy(void* to, const void* from, size_t bytes);

// Widens the first `groups` groups of 3-byte pixels at the start of `row` to 4 bytes a
// pixel with 255 in the fourth byte, the last group first (the pixels after them are
// widened already). ARM only.
void vector_widen_groups(uint8_t* row, uint32_t groups);
