// The drawing operations on an RGB565 target: pixel loops, and the same arithmetic on
// eight pixels at a time in the vector unit's loops (draw_vectors.cpp) where the screen
// takes them (screen_cpu.h).
//
// Colours are reduced to the target's 5, 6 and 5 bits by dropping low bits. Blending is
// source over target with a weight f = a + (a >> 7) out of 256, per channel
// (d * (256 - f) + s * f) >> 8, so that alpha 255 stores the source exactly and alpha 0
// leaves the target as it was.
//
// The context remembers what it has stored: after an opaque fill of the whole target,
// every pixel outside a short list of changed spans holds the fill's colour, so the next
// fill of that colour need only store into those spans (the composer's black background
// is cleared only where the last frame drew).
#include "chargescreen/screen/draw.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chargescreen/screen/screen_cpu.h"
#include "chargescreen/screen/vectors.h"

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
    // The vector unit's loops are taken (screen_uses_neon(), read as each operation starts).
    bool vectors = false;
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
    if ((value & 0xFF) == value >> 8) {  // black or white: the C library's fastest store
        memset(out, value & 0xFF, static_cast<size_t>(count) * 2);
    } else {
        std::fill_n(out, count, value);
    }
}

// Pixel by pixel: the arithmetic as stated, also the rest of each row that the vector
// unit's loops leave.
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

// The rows of a blit. Where the screen takes the vector unit's loops, one call does the
// whole groups of every row (its constants set up once); the plain loops do the rest.
// `onto` (RGBA sources): the pixels all hold `colour`, as after a fill, and none is read,
// with the same result as blending onto them. `f`: an RGBX source's weight.
void blit_rows(const PixelRows& block, uint8_t format, bool onto, uint16_t colour, uint32_t f)
{
    int done = 0;
    if (context.vectors) {
        if (format == RGBX8888) {
            done = vector_blit_rgbx(block, f);
        } else {
            done = onto ? vector_blit_rgba_over(block, colour) : vector_blit_rgba(block);
        }
    }
    const int rest = block.count - done;
    if (rest == 0) return;
    uint16_t* out = block.out + done;
    const uint8_t* in = block.in + 4 * done;
    for (int y = 0; y < block.rows; ++y, out += block.out_stride, in += block.in_stride) {
        if (format == RGBX8888) {
            if (f == 256) {
                pack_pixels(out, in, rest);
            } else {
                blend_pixels(out, in, rest, f);
            }
        } else if (onto) {
            const uint8_t* p = in;
            for (int i = 0; i < rest; ++i, p += 4) out[i] = blend565(colour, p[0] >> 3, p[1] >> 2, p[2] >> 3, weight(p[3]));
        } else {
            blend_rgba_pixels(out, in, rest);
        }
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
    uint16_t* out = target_row(target, span.y0) + span.x0;
    const int done = context.vectors ? vector_fill(out, target.stride, count, rows, colour) : 0;
    if (done == count) return;
    for (int y = 0; y < rows; ++y, out += target.stride) fill_words(out + done, count - done, colour);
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
    context.vectors = screen_uses_neon();
    if (const Surface* target = drawable_target()) store_fill(*target, context.fill_span, context.fill_colour, Span{});
}

void draw_copy(void* to, const void* from, size_t bytes)
{
    if (screen_uses_neon() && bytes > 0) {
        const size_t done = vector_copy(to, from, bytes);
        to = static_cast<uint8_t*>(to) + done;
        from = static_cast<const uint8_t*>(from) + done;
        bytes -= done;
    }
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
    context.vectors = screen_uses_neon();
    const bool onto_fill = context.fill_pending && context.fill_span.contains(span) &&
                           (source->format == RGBA8888 || colour_f == 256);
    if (onto_fill) {
        context.fill_pending = false;
        store_fill(*target, context.fill_span, context.fill_colour, span);
    } else {
        draw_flush();
    }
    note_written(span);
    const int64_t first = (static_cast<int64_t>(span.y0) + sy - dy) * source->stride + span.x0 + sx - dx;
    const PixelRows block{target_row(*target, span.y0) + span.x0, target->stride, source->pixels + first * 4,
                          static_cast<ptrdiff_t>(source->stride) * 4, span.x1 - span.x0, span.y1 - span.y0};
    blit_rows(block, source->format, onto_fill, context.fill_colour, colour_f);
}
