// The drawing operations as plain pixel loops on an RGB565 target.
//
// Colours are reduced to the target's 5, 6 and 5 bits by dropping low bits. Blending is
// source over target with a weight f = a + (a >> 7) out of 256, per channel
// (d * (256 - f) + s * f) >> 8, so that alpha 255 stores the source exactly and alpha 0
// leaves the target as it was.
#include "chargescreen/screen/draw.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// The one drawing context of the process. A static record: creating it cannot fail.
struct DrawContext {
    bool created = false;
    Surface* target = nullptr;  // an RGB565 surface, or none
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 0;
    bool blending = false;
};

DrawContext context;

// A rectangle of target pixels, columns x0..x1-1 of rows y0..y1-1.
struct Span {
    int x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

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

void blit_rgba_row(uint16_t* out, const uint8_t* in, int count)
{
    for (int i = 0; i < count; ++i, in += 4) {
        const uint32_t f = weight(in[3]);
        out[i] = blend565(out[i], in[0] >> 3, in[1] >> 2, in[2] >> 3, f);
    }
}

void blit_rgbx_row(uint16_t* out, const uint8_t* in, int count, uint32_t f)
{
    if (f == 256) {
        for (int i = 0; i < count; ++i, in += 4) out[i] = pack565(in[0], in[1], in[2]);
        return;
    }
    for (int i = 0; i < count; ++i, in += 4) out[i] = blend565(out[i], in[0] >> 3, in[1] >> 2, in[2] >> 3, f);
}

}  // namespace

void draw_init()
{
    context = DrawContext{};
    context.created = true;
}

void draw_set_target(Surface* target)
{
    if (!context.created) return;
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
    const int count = span.x1 - span.x0;
    for (int y = span.y0; y < span.y1; ++y) {
        uint16_t* out = target_row(*target, y) + span.x0;
        if (f == 256) {
            std::fill_n(out, count, packed);
        } else {
            for (int i = 0; i < count; ++i) {
                out[i] = blend565(out[i], context.red >> 3, context.green >> 2, context.blue >> 3, f);
            }
        }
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
    const int count = span.x1 - span.x0;
    const int64_t column = static_cast<int64_t>(span.x0) + sx - dx;
    for (int y = span.y0; y < span.y1; ++y) {
        const int64_t row = static_cast<int64_t>(y) + sy - dy;
        const uint8_t* in = source->pixels + (row * source->stride + column) * 4;
        uint16_t* out = target_row(*target, y) + span.x0;
        if (source->format == RGBA8888) {
            blit_rgba_row(out, in, count);
        } else {
            blit_rgbx_row(out, in, count, colour_f);
        }
    }
}
