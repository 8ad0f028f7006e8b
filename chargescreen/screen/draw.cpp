// The drawing operations on an RGB565 target: pixel loops, and the same arithmetic on
// eight pixels at a time where the CPU has a vector unit.
//
// Colours are reduced to the target's 5, 6 and 5 bits by dropping low bits. Blending is
// source over target with a weight f = a + (a >> 7) out of 256, per channel
// (d * (256 - f) + s * f) >> 8, so that alpha 255 stores the source exactly and alpha 0
// leaves the target as it was.
//
// The context remembers what it has stored: after an opaque fill of the whole target,
// every pixel outside a short list of changed spans holds the fill's colour, so the next
// fill of that colour need only store into those spans (the composer's black background
// is cleared only where the last frame drew). SCREEN_NO_VECTORS builds the plain loops
// alone, so that tests can hold the vector paths against them.
#include "chargescreen/screen/draw.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(SCREEN_NO_VECTORS)
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

Span intersection(const Span& a, const Span& b)
{
    return Span{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

Span bounds(const Span& a, const Span& b)
{
    return Span{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// What the target is known to hold: while `known`, every target pixel outside the
// `changed` spans holds `colour`. Every store into the target keeps this true: an opaque
// fill of the whole target makes it that colour with no changed spans, and every other
// store adds the span it wrote to (several spans merge into one that bounds them when the
// list is full). Whatever is not known is stored.
struct Knowledge {
    bool known = false;
    uint16_t colour = 0;
    int count = 0;
    std::array<Span, 8> changed{};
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
    Knowledge held;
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
#if defined(__ARM_NEON) && !defined(SCREEN_NO_VECTORS)
    // 64 words a round in four stores of 32 bytes (all lanes are equal, so the
    // interleaving of vst2 changes nothing): a third of the C library's memset.
    const uint16x8_t words = vdupq_n_u16(value);
    const uint16x8x2_t pair = {{words, words}};
    for (; count >= 64; count -= 64) {
        vst2q_u16(out, pair);
        vst2q_u16(out + 16, pair);
        vst2q_u16(out + 32, pair);
        vst2q_u16(out + 48, pair);
        out += 64;
    }
    for (; count >= 8; count -= 8, out += 8) vst1q_u16(out, words);
    std::fill_n(out, count, value);
#else
    if ((value & 0xFF) == value >> 8) {  // black or white: the C library's fastest store
        memset(out, value & 0xFF, static_cast<size_t>(count) * 2);
    } else {
        std::fill_n(out, count, value);
    }
#endif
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
// sum reaches 2^16), and groups whose alphas are all 255 or all 0 take the short way.
#if defined(SCREEN_NO_VECTORS)
#elif defined(__SSE2__)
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
constexpr int GROUP = 8;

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

// The vector loops walk whole groups with the pointers themselves; the pixels past the
// last whole group take the plain loops.
void blit_rgba_row(uint16_t* out, const uint8_t* in, int count)
{
#ifdef DRAW_VECTORS
    for (const uint16_t* end = out + (count & ~(GROUP - 1)); out != end; out += GROUP, in += 4 * GROUP) {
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
    count &= GROUP - 1;
#endif
    blend_rgba_pixels(out, in, count);
}

// An RGBA row drawn onto pixels that all hold `colour`: the same result as filling the
// row with the colour and then drawing the picture, with every pixel written once and
// none read.
void blit_rgba_row_over(uint16_t* out, const uint8_t* in, int count, uint16_t colour)
{
#ifdef DRAW_VECTORS
    const Words background = words_of(colour);
    for (const uint16_t* end = out + (count & ~(GROUP - 1)); out != end; out += GROUP, in += 4 * GROUP) {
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
    count &= GROUP - 1;
#endif
    for (int i = 0; i < count; ++i, in += 4) out[i] = blend565(colour, in[0] >> 3, in[1] >> 2, in[2] >> 3, weight(in[3]));
}

// An RGBX row drawn with the weight `f` of the current colour's alpha.
void blit_rgbx_row(uint16_t* out, const uint8_t* in, int count, uint32_t f)
{
#ifdef DRAW_VECTORS
    const auto weights = constant_weight(f);
    for (const uint16_t* end = out + (count & ~(GROUP - 1)); out != end; out += GROUP, in += 4 * GROUP) {
        Group group = load_group(in);
        split(group);
        if (f == 256) {
            store_packed(out, group);
        } else {
            store_blended(out, group, weights);
        }
    }
    count &= GROUP - 1;
#endif
    if (f == 256) {
        pack_pixels(out, in, count);
    } else {
        blend_pixels(out, in, count, f);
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

// Stores `colour` into `area` less the part of it inside `hole`: the rows above and below
// the hole, and the parts of its rows left and right of it.
void fill_outside(const Surface& target, const Span& area, const Span& hole, uint16_t colour)
{
    const Span cut = intersection(area, hole);
    if (cut.empty()) {
        fill_span(target, area, colour);
        return;
    }
    fill_span(target, Span{area.x0, area.y0, area.x1, cut.y0}, colour);
    fill_span(target, Span{area.x0, cut.y0, cut.x0, cut.y1}, colour);
    fill_span(target, Span{cut.x1, cut.y0, area.x1, cut.y1}, colour);
    fill_span(target, Span{area.x0, cut.y1, area.x1, area.y1}, colour);
}

bool whole(const Surface& target, const Span& span)
{
    return span.x0 == 0 && span.y0 == 0 && span.x1 == static_cast<int>(target.width) &&
           span.y1 == static_cast<int>(target.height);
}

void note_written(const Span& span)
{
    Knowledge& held = context.held;
    if (!held.known || span.empty()) return;
    if (held.count < static_cast<int>(held.changed.size())) {
        held.changed[held.count++] = span;
        return;
    }
    Span all = span;
    for (const Span& changed : held.changed) all = bounds(all, changed);
    held.changed[0] = all;
    held.count = 1;
}

// Stores an opaque fill of `colour` into `fill` (inside the target) less `hole` (a span
// that the caller writes itself right after, or an empty one). Of a fill of the whole
// target in the colour it is known to hold, only the changed spans are stored.
void store_fill(const Surface& target, const Span& fill, uint16_t colour, const Span& hole)
{
    Knowledge& held = context.held;
    const bool whole_target = whole(target, fill);
    if (whole_target && held.known && held.colour == colour) {
        for (int i = 0; i < held.count; ++i) fill_outside(target, held.changed[i], hole, colour);
    } else {
        fill_outside(target, fill, hole, colour);
    }
    if (whole_target) {
        held.known = true;
        held.colour = colour;
        held.count = 0;
    } else if (!(held.known && held.colour == colour)) {
        note_written(fill);
    }
}

}  // namespace

void draw_flush()
{
    if (!context.fill_pending) return;
    context.fill_pending = false;
    if (const Surface* target = drawable_target()) store_fill(*target, context.fill_span, context.fill_colour, Span{});
}

void draw_copy(void* to, const void* from, size_t bytes)
{
#if defined(__ARM_NEON) && !defined(SCREEN_NO_VECTORS)
    // 128 bytes a round, loaded and stored as pairs of 16-bit lanes (the store undoes the
    // load's interleaving): about half the instructions of the C library's memcpy.
    auto* out = static_cast<uint16_t*>(to);
    const auto* in = static_cast<const uint16_t*>(from);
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
    to = out;
    from = in;
#endif
    memcpy(to, from, bytes);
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
    context.held = Knowledge{};
}

void draw_target_holds(uint16_t colour)
{
    if (drawable_target() == nullptr) return;
    draw_flush();
    context.held = Knowledge{};
    context.held.known = true;
    context.held.colour = colour;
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
    note_written(span);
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
    // RGBX pixels simply replace it). Every pixel of the span is written either way.
    const bool onto_fill = context.fill_pending && context.fill_span.contains(span) &&
                           (source->format == RGBA8888 || colour_f == 256);
    if (onto_fill) {
        context.fill_pending = false;
        store_fill(*target, context.fill_span, context.fill_colour, span);
    } else {
        draw_flush();
    }
    note_written(span);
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
