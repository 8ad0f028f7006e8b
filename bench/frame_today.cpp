// The drawing operations as they stood before the frame's redraw stopped clearing what
// already held black: a fixed copy, so that the ARM benchmark compares today's frame with
// that one in the same run. Not built into the programs; do not change it.
#include "bench/frame_today.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace today {

namespace {

// A rectangle of target pixels, columns x0..x1-1 of rows y0..y1-1.
struct Span {
    int x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool contains(const Span& other) const
    {
        return other.x0 >= x0 && other.x1 <= x1 && other.y0 >= y0 && other.y1 <= y1;
    }
};

// The one drawing context of the process. A static record: creating it cannot fail.
struct DrawContext {
    bool created = false;
    Surface* target = nullptr;  // an RGB565 surface, or none
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 0;
    bool blending = false;
    // An opaque fill of the target not stored yet (see draw_flush).
    bool fill_pending = false;
    Span fill_span{};
    uint16_t fill_colour = 0;
};

DrawContext context;

uint8_t channel(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

constexpr uint16_t pack565(uint32_t red, uint32_t green, uint32_t blue)
{
    return static_cast<uint16_t>((red >> 3) << 11 | (green >> 2) << 5 | blue >> 3);
}

constexpr uint32_t weight(uint32_t alpha) { return alpha + (alpha >> 7); }

// One target pixel blended with a source already reduced to 5, 6 and 5 bits.
constexpr uint16_t blend565(uint16_t target, uint32_t red5, uint32_t green6, uint32_t blue5, uint32_t f)
{
    const uint32_t keep = 256 - f;
    const uint32_t red = ((target >> 11) * keep + red5 * f) >> 8;
    const uint32_t green = (((target >> 5) & 63) * keep + green6 * f) >> 8;
    const uint32_t blue = ((target & 31) * keep + blue5 * f) >> 8;
    return static_cast<uint16_t>(red << 11 | green << 5 | blue);
}

uint16_t* target_row(const Surface& target, int y)
{
    return reinterpret_cast<uint16_t*>(target.pixels) + static_cast<ptrdiff_t>(y) * target.stride;
}

// The drawable target, or none: drawing needs a created context with an RGB565 target
// that has pixels.
const Surface* drawable_target()
{
    const Surface* target = context.target;
    if (!context.created || target == nullptr || target->pixels == nullptr) return nullptr;
    return target;
}

// Clips [from, from + length) (64-bit, so that no sum overflows) to [0, limit).
void clip(int64_t from, int64_t length, int64_t limit, int& start, int& end)
{
    start = static_cast<int>(std::clamp<int64_t>(from, 0, limit));
    end = static_cast<int>(std::clamp<int64_t>(from + std::max<int64_t>(length, 0), 0, limit));
}

void fill_words(uint16_t* out, int count, uint16_t value)
{
    if ((value & 0xFF) == value >> 8) {  // black or white: the C library's fastest store
        memset(out, value & 0xFF, static_cast<size_t>(count) * 2);
    } else {
        std::fill_n(out, count, value);
    }
}

// Pixel by pixel: the arithmetic as stated, also the tail of every vector loop below.
void blend_rgba_pixels(uint16_t* out, const uint8_t* in, int count)
{
    for (int i = 0; i < count; ++i, in += 4) out[i] = blend565(out[i], in[0] >> 3, in[1] >> 2, in[2] >> 3, weight(in[3]));
}

void pack_pixels(uint16_t* out, const uint8_t* in, int count)
{
    for (int i = 0; i < count; ++i, in += 4) out[i] = pack565(in[0], in[1], in[2]);
}

void blend_pixels(uint16_t* out, const uint8_t* in, int count, uint32_t f)
{
    for (int i = 0; i < count; ++i, in += 4) out[i] = blend565(out[i], in[0] >> 3, in[1] >> 2, in[2] >> 3, f);
}

// Eight pixels at a time with the CPU's vector unit, chosen when compiling: SSE2 on the
// x86 build host, NEON on the phone. The same arithmetic in 16-bit lanes (no product or
// sum exceeds 63 * 256), and groups whose alphas are all 255 or all 0 take the short way.
#if defined(__SSE2__)
#define DRAW_VECTORS 1
constexpr int GROUP = 8;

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

inline Cover cover(const Group& group)
{
    constexpr int ALPHA_BYTES = 0x8888;
    const __m128i all = _mm_and_si128(group.low, group.high);
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1))) & ALPHA_BYTES) == ALPHA_BYTES) return Cover::OPAQUE;
    const __m128i any = _mm_or_si128(group.low, group.high);
    if ((_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) & ALPHA_BYTES) == ALPHA_BYTES) return Cover::CLEAR;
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
constexpr int GROUP = 8;

// Eight source pixels, one channel a vector.
using Group = uint8x8x4_t;
enum class Cover { CLEAR, OPAQUE, MIXED };

inline Group load_group(const uint8_t* in) { return vld4_u8(in); }
inline void split(Group&) {}

inline Cover cover(const Group& group)
{
    const uint64_t alphas = vget_lane_u64(vreinterpret_u64_u8(group.val[3]), 0);
    if (alphas == 0) return Cover::CLEAR;
    if (alphas == ~uint64_t{0}) return Cover::OPAQUE;
    return Cover::MIXED;
}

inline uint16x8_t group_weight(const Group& group) { return vaddw_u8(vmovl_u8(group.val[3]), vshr_n_u8(group.val[3], 7)); }

inline void store_packed(uint16_t* out, const Group& group)
{
    const uint16x8_t red = vshlq_n_u16(vmovl_u8(vshr_n_u8(group.val[0], 3)), 11);
    const uint16x8_t green = vshlq_n_u16(vmovl_u8(vshr_n_u8(group.val[1], 2)), 5);
    const uint16x8_t blue = vmovl_u8(vshr_n_u8(group.val[2], 3));
    vst1q_u16(out, vorrq_u16(vorrq_u16(red, green), blue));
}

inline uint16x8_t mix(uint16x8_t target, uint8x8_t source, uint16x8_t keep, uint16x8_t f)
{
    return vshrq_n_u16(vmlaq_u16(vmulq_u16(target, keep), vmovl_u8(source), f), 8);
}

// Eight pixels of the group blended over `target` (eight RGB565 words) into `out`.
inline void store_blended_over(uint16_t* out, const Group& group, uint16x8_t f, uint16x8_t target)
{
    const uint16x8_t keep = vsubq_u16(vdupq_n_u16(256), f);
    const uint16x8_t red = mix(vshrq_n_u16(target, 11), vshr_n_u8(group.val[0], 3), keep, f);
    const uint16x8_t green = mix(vandq_u16(vshrq_n_u16(target, 5), vdupq_n_u16(63)), vshr_n_u8(group.val[1], 2), keep, f);
    const uint16x8_t blue = mix(vandq_u16(target, vdupq_n_u16(31)), vshr_n_u8(group.val[2], 3), keep, f);
    vst1q_u16(out, vorrq_u16(vorrq_u16(vshlq_n_u16(red, 11), vshlq_n_u16(green, 5)), blue));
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

#ifdef DRAW_VECTORS
constexpr int CLEAR_RUN = 32;

// Whether the CLEAR_RUN pixels at `in` all have alpha 0 (a plain loop that compilers
// turn into a few vector instructions).
bool all_clear(const uint8_t* in)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "alpha is the top byte of a pixel word");
    uint64_t any = 0;
    for (int k = 0; k < CLEAR_RUN / 2; ++k) {
        uint64_t two_pixels;
        memcpy(&two_pixels, in + 8 * k, 8);
        any |= two_pixels;
    }
    return (any & 0xFF000000FF000000) == 0;
}
#endif

void blit_rgba_row(uint16_t* out, const uint8_t* in, int count)
{
    int i = 0;
#ifdef DRAW_VECTORS
    for (; i + GROUP <= count; i += GROUP) {
        Group group = load_group(in + 4 * i);
        const Cover kind = cover(group);
        if (kind == Cover::CLEAR) {
            // A picture's clear background: skip it a run at a time while it lasts.
            while (i + GROUP + CLEAR_RUN <= count && all_clear(in + 4 * (i + GROUP))) i += CLEAR_RUN;
            continue;
        }
        split(group);
        if (kind == Cover::OPAQUE) {
            store_packed(out + i, group);
        } else {
            store_blended(out + i, group, group_weight(group));
        }
    }
#endif
    blend_rgba_pixels(out + i, in + 4 * i, count - i);
}

// An RGBA row drawn onto pixels that all hold `colour`: the same result as filling the
// row with the colour and then drawing the picture, with every pixel written once and
// none read.
void blit_rgba_row_over(uint16_t* out, const uint8_t* in, int count, uint16_t colour)
{
    int i = 0;
#ifdef DRAW_VECTORS
    const Words background = words_of(colour);
    for (; i + GROUP <= count; i += GROUP) {
        Group group = load_group(in + 4 * i);
        const Cover kind = cover(group);
        if (kind == Cover::CLEAR) {
            store_words(out + i, background);
            continue;
        }
        split(group);
        if (kind == Cover::OPAQUE) {
            store_packed(out + i, group);
        } else {
            store_blended_over(out + i, group, group_weight(group), background);
        }
    }
#endif
    for (in += 4 * i; i < count; ++i, in += 4)
        out[i] = blend565(colour, in[0] >> 3, in[1] >> 2, in[2] >> 3, weight(in[3]));
}

// An RGBX row drawn with the weight `f` of the current colour's alpha.
void blit_rgbx_row(uint16_t* out, const uint8_t* in, int count, uint32_t f)
{
    int i = 0;
#ifdef DRAW_VECTORS
    const auto weights = constant_weight(f);
    for (; i + GROUP <= count; i += GROUP) {
        Group group = load_group(in + 4 * i);
        split(group);
        if (f == 256) {
            store_packed(out + i, group);
        } else {
            store_blended(out + i, group, weights);
        }
    }
#endif
    if (f == 256) {
        pack_pixels(out + i, in + 4 * i, count - i);
    } else {
        blend_pixels(out + i, in + 4 * i, count - i, f);
    }
}

// Stores an opaque colour into the span of the target.
void fill_span(const Surface& target, const Span& span, uint16_t colour)
{
    if (span.empty()) return;
    int count = span.x1 - span.x0;
    int rows = span.y1 - span.y0;
    // Whole rows of a target without padding are one run of words.
    if (count == target.stride && static_cast<uint32_t>(count) == target.width) {
        count *= rows;
        rows = 1;
    }
    for (int y = span.y0; y < span.y0 + rows; ++y) fill_words(target_row(target, y) + span.x0, count, colour);
}

// The pending fill less the span `hole` inside it: the rows above and below the hole, and
// the parts of its rows left and right of it.
void fill_around(const Surface& target, const Span& fill, const Span& hole, uint16_t colour)
{
    fill_span(target, Span{fill.x0, fill.y0, fill.x1, hole.y0}, colour);
    fill_span(target, Span{fill.x0, hole.y0, hole.x0, hole.y1}, colour);
    fill_span(target, Span{hole.x1, hole.y0, fill.x1, hole.y1}, colour);
    fill_span(target, Span{fill.x0, hole.y1, fill.x1, fill.y1}, colour);
}

}  // namespace

void draw_flush()
{
    if (!context.fill_pending) return;
    context.fill_pending = false;
    if (const Surface* target = drawable_target()) fill_span(*target, context.fill_span, context.fill_colour);
}

void draw_init()
{
    context = DrawContext{};
    context.created = true;
}

void draw_set_target(Surface* target)
{
    if (!context.created) return;
    draw_flush();
    context.target = target != nullptr && target->format == RGB565 ? target : nullptr;
    context.blending = true;
}

void draw_set_color(int red, int green, int blue, int alpha)
{
    context.red = channel(red);
    context.green = channel(green);
    context.blue = channel(blue);
    context.alpha = channel(alpha);
}

void draw_fill(int x0, int y0, int x1, int y1)
{
    const Surface* target = drawable_target();
    if (target == nullptr) return;
    Span span{};
    clip(x0, static_cast<int64_t>(x1) - x0, target->width, span.x0, span.x1);
    clip(y0, static_cast<int64_t>(y1) - y0, target->height, span.y0, span.y1);
    if (span.empty()) return;

    const uint16_t packed = pack565(context.red, context.green, context.blue);
    const uint32_t f = context.blending ? weight(context.alpha) : 256;
    if (f == 0) return;
    if (f == 256) {
        // Kept until the next operation: a fill it covers need never be stored.
        if (!(context.fill_pending && span.contains(context.fill_span))) draw_flush();
        context.fill_pending = true;
        context.fill_span = span;
        context.fill_colour = packed;
        return;
    }
    draw_flush();
    for (int y = span.y0; y < span.y1; ++y) {
        uint16_t* out = target_row(*target, y);
        for (int x = span.x0; x < span.x1; ++x)
            out[x] = blend565(out[x], context.red >> 3, context.green >> 2, context.blue >> 3, f);
    }
}

void draw_blit(const Surface* source, int sx, int sy, int w, int h, int dx, int dy)
{
    const Surface* target = drawable_target();
    if (target == nullptr || source == nullptr || source->pixels == nullptr) return;
    if (source->format != RGBA8888 && source->format != RGBX8888) return;

    // Target pixel (x, y) shows source pixel (x + sx - dx, y + sy - dy). Only pixels that
    // lie inside the target, inside the requested rectangle and inside the source are
    // drawn; the rest of the rectangle stays as it was.
    Span span{};
    clip(dx, w, target->width, span.x0, span.x1);
    clip(dy, h, target->height, span.y0, span.y1);
    int inside0 = 0;
    int inside1 = 0;
    clip(static_cast<int64_t>(dx) - sx, source->width, target->width, inside0, inside1);
    span.x0 = std::max(span.x0, inside0);
    span.x1 = std::min(span.x1, inside1);
    clip(static_cast<int64_t>(dy) - sy, source->height, target->height, inside0, inside1);
    span.y0 = std::max(span.y0, inside0);
    span.y1 = std::min(span.y1, inside1);
    if (span.empty()) return;

    // An RGBX source has no alpha of its own: the current colour's alpha stands for it.
    const uint32_t colour_f = context.blending ? weight(context.alpha) : 256;
    if (source->format == RGBX8888 && colour_f == 0) return;

    // Onto a pending fill that holds the whole span: store the fill around the span, and
    // blend the picture's RGBA pixels with the fill's colour as they are written (opaque
    // RGBX pixels simply replace it).
    const bool onto_fill = context.fill_pending && context.fill_span.contains(span) &&
                           (source->format == RGBA8888 || colour_f == 256);
    if (onto_fill) {
        context.fill_pending = false;
        fill_around(*target, context.fill_span, span, context.fill_colour);
    } else {
        draw_flush();
    }
    const int count = span.x1 - span.x0;
    const int64_t column = static_cast<int64_t>(span.x0) + sx - dx;
    for (int y = span.y0; y < span.y1; ++y) {
        const int64_t row = static_cast<int64_t>(y) + sy - dy;
        const uint8_t* in = source->pixels + (row * source->stride + column) * 4;
        uint16_t* out = target_row(*target, y) + span.x0;
        if (onto_fill && source->format == RGBA8888) {
            blit_rgba_row_over(out, in, count, context.fill_colour);
        } else if (source->format == RGBA8888) {
            blit_rgba_row(out, in, count);
        } else {
            blit_rgbx_row(out, in, count, colour_f);
        }
    }
}

}  // namespace today
