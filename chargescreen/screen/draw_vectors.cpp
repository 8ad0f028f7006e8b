// The drawing loops of the CPU's vector unit: eight pixels at a time, SSE2 on the x86
// build host, NEON on the phone. The same arithmetic as draw.cpp's plain loops in 16-bit
// lanes (no product or sum reaches 2^16), and groups whose alphas are all 255 or all 0
// take the short way.
//
// On ARM this unit is built for NEON (with image_vectors.cpp, the only ones), and draw.cpp
// calls it only when screen_uses_neon(). Everything in it stays inside it (its helpers have internal
// linkage, and it uses no library template that another unit could share), so that no
// NEON code is linked in place of a baseline one.
#include "chargescreen/screen/vectors.h"

#include <cstddef>
#include <cstdint>

#if defined(__arm__) && !defined(__ARM_NEON)
#error "the drawing's vector unit is built with -mfpu=neon"
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

constexpr int GROUP = VECTOR_GROUP;

#if defined(__SSE2__)
#define DRAW_VECTORS 1

// Eight source pixels as loaded, and as red | green << 8 and blue | alpha << 8 in 16-bit
// lanes (made only when needed).
struct Group {
    __m128i low, high;
    __m128i red_green, blue_alpha;
};
enum class Cover { CLEAR, OPAQUE, MIXED };

inline __m128i lanes(int value) { return _mm_set1_epi16(static_cast<short>(value)); }

inline Group load_group(const uint8_t* in)
{
    Group group;
    group.low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    group.high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    return group;
}

inline void split(Group& group)
{
    // Sign-extended halves pack without saturating.
    group.red_green = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(group.low, 16), 16),
                                      _mm_srai_epi32(_mm_slli_epi32(group.high, 16), 16));
    group.blue_alpha = _mm_packs_epi32(_mm_srai_epi32(group.low, 16), _mm_srai_epi32(group.high, 16));
}

// A picture's clear background is the commonest case: it is tried first.
inline Cover cover(const Group& group)
{
    constexpr int ALPHA_BYTES = 0x8888;
    const __m128i any = _mm_or_si128(group.low, group.high);
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) & ALPHA_BYTES) == ALPHA_BYTES) return Cover::CLEAR;
    const __m128i all = _mm_and_si128(group.low, group.high);
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1))) & ALPHA_BYTES) == ALPHA_BYTES) return Cover::OPAQUE;
    return Cover::MIXED;
}

inline __m128i group_weight(const Group& group)
{
    const __m128i alpha = _mm_srli_epi16(group.blue_alpha, 8);
    return _mm_add_epi16(alpha, _mm_srli_epi16(alpha, 7));
}

inline void store_packed(uint16_t* out, const Group& group)
{
    const __m128i red = _mm_slli_epi16(_mm_and_si128(group.red_green, lanes(0xF8)), 8);
    const __m128i green = _mm_and_si128(_mm_srli_epi16(group.red_green, 5), lanes(0x7E0));
    const __m128i blue = _mm_srli_epi16(_mm_and_si128(group.blue_alpha, lanes(0xF8)), 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_or_si128(red, green), blue));
}

inline __m128i mix(__m128i target, __m128i source, __m128i keep, __m128i f)
{
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(target, keep), _mm_mullo_epi16(source, f)), 8);
}

// Eight pixels of the group blended over `target` (eight RGB565 words) into `out`.
inline void store_blended_over(uint16_t* out, const Group& group, __m128i f, __m128i target)
{
    const __m128i keep = _mm_sub_epi16(lanes(256), f);
    const __m128i red = mix(_mm_srli_epi16(target, 11), _mm_srli_epi16(_mm_and_si128(group.red_green, lanes(0xF8)), 3),
                            keep, f);
    const __m128i green = mix(_mm_and_si128(_mm_srli_epi16(target, 5), lanes(63)), _mm_srli_epi16(group.red_green, 10),
                              keep, f);
    const __m128i blue = mix(_mm_and_si128(target, lanes(31)), _mm_srli_epi16(_mm_and_si128(group.blue_alpha, lanes(0xF8)), 3),
                             keep, f);
    const __m128i packed = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(red, 11), _mm_slli_epi16(green, 5)), blue);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
}

inline void store_blended(uint16_t* out, const Group& group, __m128i f)
{
    store_blended_over(out, group, f, _mm_loadu_si128(reinterpret_cast<const __m128i*>(out)));
}

using Words = __m128i;
inline Words words_of(uint16_t value) { return lanes(value); }
inline void store_words(uint16_t* out, Words words) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words); }

inline __m128i constant_weight(uint32_t f) { return lanes(static_cast<int>(f)); }

#elif defined(__ARM_NEON)
#define DRAW_VECTORS 1

// Eight source pixels as two 16-bit lanes each: red | green << 8 and blue | alpha << 8.
struct Group {
    uint16x8_t red_green, blue_alpha;
};
enum class Cover { CLEAR, OPAQUE, MIXED };

inline Group load_group(const uint8_t* in)
{
    const uint16x8x2_t lanes = vld2q_u16(reinterpret_cast<const uint16_t*>(in));
    return Group{lanes.val[0], lanes.val[1]};
}
inline void split(Group&) {}

inline Cover cover(const Group& group)
{
    const uint64_t alphas = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(group.blue_alpha, 8)), 0);
    if (alphas == 0) return Cover::CLEAR;
    if (alphas == ~uint64_t{0}) return Cover::OPAQUE;
    return Cover::MIXED;
}

inline uint16x8_t group_weight(const Group& group)
{
    const uint16x8_t alpha = vshrq_n_u16(group.blue_alpha, 8);
    return vsraq_n_u16(alpha, alpha, 7);
}

// Packing shifts each channel's kept bits to the top of a lane and inserts them below
// the channel before it: red's five bits land in bits 11-15, green's six in 5-10, blue's
// five in 0-4, and the bits below each channel are overwritten by the next insert.
inline void store_packed(uint16_t* out, const Group& group)
{
    uint16x8_t packed = vshlq_n_u16(group.red_green, 8);
    packed = vsriq_n_u16(packed, group.red_green, 5);
    packed = vsriq_n_u16(packed, vshlq_n_u16(group.blue_alpha, 8), 11);
    vst1q_u16(out, packed);
}

// Eight pixels of the group blended over `target` (eight RGB565 words) into `out`. Each
// channel is blended as 8 (or, for green, 4) times its 5- or 6-bit value: the products
// stay below 2^16, and the result's bits stand at the top of the lane, where packing
// takes them, exactly as (d * (256 - f) + s * f) >> 8 gives them.
inline void store_blended_over(uint16_t* out, const Group& group, uint16x8_t f, uint16x8_t target)
{
    const uint16x8_t keep = vsubq_u16(vdupq_n_u16(256), f);
    const uint16x8_t five = vdupq_n_u16(0xF8);
    const uint16x8_t six = vdupq_n_u16(0xFC);
    const uint16x8_t red = vmlaq_u16(vmulq_u16(vandq_u16(vshrq_n_u16(target, 8), five), keep),
                                     vandq_u16(group.red_green, five), f);
    const uint16x8_t green = vmlaq_u16(vmulq_u16(vandq_u16(vshrq_n_u16(target, 3), six), keep),
                                       vandq_u16(vshrq_n_u16(group.red_green, 8), six), f);
    const uint16x8_t blue = vmlaq_u16(vmulq_u16(vandq_u16(vshlq_n_u16(target, 3), five), keep),
                                      vandq_u16(group.blue_alpha, five), f);
    vst1q_u16(out, vsriq_n_u16(vsriq_n_u16(red, green, 5), blue, 11));
}

inline void store_blended(uint16_t* out, const Group& group, uint16x8_t f)
{
    store_blended_over(out, group, f, vld1q_u16(out));
}

using Words = uint16x8_t;
inline Words words_of(uint16_t value) { return vdupq_n_u16(value); }
inline void store_words(uint16_t* out, Words words) { vst1q_u16(out, words); }

inline uint16x8_t constant_weight(uint32_t f) { return vdupq_n_u16(static_cast<uint16_t>(f)); }
#endif

}  // namespace

#ifdef DRAW_VECTORS
// The loops walk whole groups with the pointers themselves.
int vector_blit_rgba(const PixelRows& block)
{
    const int done = block.count & ~(GROUP - 1);
    uint16_t* row = block.out;
    const uint8_t* from = block.in;
    for (int y = 0; y < block.rows; ++y, row += block.out_stride, from += block.in_stride) {
        const uint8_t* in = from;
        for (uint16_t *out = row, *end = row + done; out != end; out += GROUP, in += 4 * GROUP) {
            Group group = load_group(in);
            const Cover kind = cover(group);
            if (kind == Cover::CLEAR) continue;  // a picture's clear background
            split(group);
            if (kind == Cover::OPAQUE) {
                store_packed(out, group);
            } else {
                store_blended(out, group, group_weight(group));
            }
        }
    }
    return done;
}

int vector_blit_rgba_over(const PixelRows& block, uint16_t colour)
{
    const int done = block.count & ~(GROUP - 1);
    const Words background = words_of(colour);
    uint16_t* row = block.out;
    const uint8_t* from = block.in;
    for (int y = 0; y < block.rows; ++y, row += block.out_stride, from += block.in_stride) {
        const uint8_t* in = from;
        for (uint16_t *out = row, *end = row + done; out != end; out += GROUP, in += 4 * GROUP) {
            Group group = load_group(in);
            const Cover kind = cover(group);
            if (kind == Cover::CLEAR) {
                store_words(out, background);
                continue;
            }
            split(group);
            if (kind == Cover::OPAQUE) {
                store_packed(out, group);
            } else {
                store_blended_over(out, group, group_weight(group), background);
            }
        }
    }
    return done;
}

int vector_blit_rgbx(const PixelRows& block, uint32_t f)
{
    const int done = block.count & ~(GROUP - 1);
    const auto weights = constant_weight(f);
    uint16_t* row = block.out;
    const uint8_t* from = block.in;
    for (int y = 0; y < block.rows; ++y, row += block.out_stride, from += block.in_stride) {
        const uint8_t* in = from;
        for (uint16_t *out = row, *end = row + done; out != end; out += GROUP, in += 4 * GROUP) {
            Group group = load_group(in);
            split(group);
            if (f == 256) {
                store_packed(out, group);
            } else {
                store_blended(out, group, weights);
            }
        }
    }
    return done;
}
#else
int vector_blit_rgba(const PixelRows&) { return 0; }
int vector_blit_rgba_over(const PixelRows&, uint16_t) { return 0; }
int vector_blit_rgbx(const PixelRows&, uint32_t) { return 0; }
#endif

#if defined(__ARM_NEON)
int vector_fill(uint16_t* out, ptrdiff_t stride, int count, int rows, uint16_t value)
{
    // 64 words a round in four stores of 32 bytes (all lanes are equal, so the
    // interleaving of vst2 changes nothing): a third of the C library's memset. Then
    // groups of eight.
    const int done = count & ~7;
    const uint16x8_t words = vdupq_n_u16(value);
    const uint16x8x2_t pair = {{words, words}};
    for (int y = 0; y < rows; ++y, out += stride) {
        uint16_t* to = out;
        int left = done;
        for (; left >= 64; left -= 64) {
            vst2q_u16(to, pair);
            vst2q_u16(to + 16, pair);
            vst2q_u16(to + 32, pair);
            vst2q_u16(to + 48, pair);
            to += 64;
        }
        for (; left > 0; left -= 8, to += 8) vst1q_u16(to, words);
    }
    return done;
}

size_t vector_copy(void* to, const void* from, size_t bytes)
{
    // 128 bytes a round, loaded and stored as pairs of 16-bit lanes (the store undoes the
    // load's interleaving): about half the instructions of the C library's memcpy.
    auto* out = static_cast<uint16_t*>(to);
    const auto* in = static_cast<const uint16_t*>(from);
    const size_t start = bytes;
    for (; bytes >= 128; bytes -= 128) {
        const uint16x8x2_t a = vld2q_u16(in);
        const uint16x8x2_t b = vld2q_u16(in + 16);
        const uint16x8x2_t c = vld2q_u16(in + 32);
        const uint16x8x2_t d = vld2q_u16(in + 48);
        vst2q_u16(out, a);
        vst2q_u16(out + 16, b);
        vst2q_u16(out + 32, c);
        vst2q_u16(out + 48, d);
        in += 64;
        out += 64;
    }
    return start - bytes;
}
#else
// The C library's memset and memcpy are as fast as SSE2 stores on the build host.
int vector_fill(uint16_t*, ptrdiff_t, int, int, uint16_t) { return 0; }
size_t vector_copy(void*, const void*, size_t) { return 0; }
#endif
