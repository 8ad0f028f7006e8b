// The screen's loops on the CPU's vector unit: draw_vectors.cpp (NEON on the phone, SSE2
// on the x86 build host) and image_vectors.cpp (NEON). On ARM these units alone are built
// for NEON; their callers take them only when screen_uses_neon(). Each does whole groups
// and returns how much it did (pixels, words or bytes from the start of each row); the
// caller's plain loops do the rest.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VECTOR_GROUP = 8;  // pixels a group

// A block of rows: `rows` rows of `count` pixels, the first row of the RGB565 target at
// `out` and of the 4-byte source at `in`, each next row `out_stride` words and
// `in_stride` bytes further on.
struct PixelRows {
    uint16_t* out;
    ptrdiff_t out_stride;
    const uint8_t* in;
    ptrdiff_t in_stride;
    int count;
    int rows;
};

// Each of these does the whole groups of every row of the block and returns the pixels
// it did of each row (the same for all).
// RGBA source over the target, as draw.cpp's plain loops (see there).
int vector_blit_rgba(const PixelRows& block);
// The same onto pixels that all hold `colour`, none of them read.
int vector_blit_rgba_over(const PixelRows& block, uint16_t colour);
// An RGBX source with the weight `f` (256: opaque).
int vector_blit_rgbx(const PixelRows& block, uint32_t f);
// Stores `value` into `rows` rows of `count` words, `stride` words apart; 0 where the C
// library's memset is as fast.
int vector_fill(uint16_t* out, ptrdiff_t stride, int count, int rows, uint16_t value);
// Copies bytes; 0 where the C library's memcpy is as fast.
size_t vector_copy(void* to, const void* from, size_t bytes);

// Widens the first `groups` groups of 3-byte pixels at the start of `row` to 4 bytes a
// pixel with 255 in the fourth byte, the last group first (the pixels after them are
// widened already). ARM only.
void vector_widen_groups(uint8_t* row, uint32_t groups);
