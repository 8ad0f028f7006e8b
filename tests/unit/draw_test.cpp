/*
 * Checks the RGB565 drawing calls (colour, fill, blit, flush) against arithmetic done pixel by
 * pixel in the test itself. Canvas and Image wrap plain vectors in Surface values, and
 * reference_fill and reference_blit apply the same operations to a copy of the canvas. Every test
 * runs twice, on the path chosen for this CPU and on the forced plain loops. Each result is read
 * only after draw_flush, since fills may be held back until then. The whole word vector is
 * compared, row padding included, so a write past a row's width shows up as a difference.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "chargescreen/screen/draw.h"
#include "chargescreen/screen/screen_cpu.h"

namespace {

// An RGB565 target whose rows may be longer than its width; the words past the width are
// never to be drawn.
struct Canvas {
    // The stride is counted in 16-bit words, not bytes, as at() shows. The pixel pointer is set
    // only once the vector holds its storage.
    Canvas(uint32_t width, uint32_t height, uint32_t stride, uint16_t value)
        : words(static_cast<size_t>(stride) * height, value)
    {
        surface = Surface{32, width, height, static_cast<int32_t>(stride), nullptr, RGB565};
        surface.pixels = reinterpret_cast<uint8_t*>(words.data());
    }
    // A copy draws on words of its own.
    Canvas(const Canvas& other) : words(other.words), surface(other.surface)
    {
        surface.pixels = reinterpret_cast<uint8_t*>(words.data());
    }
    // Deleted for the same reason: a defaulted assignment would leave the surface aimed at the
    // other canvas's words.
    Canvas& operator=(const Canvas&) = delete;
    // Has no bounds check, and x may reach into the padding past the width.
    uint16_t& at(int x, int y) { return words[static_cast<size_t>(y) * surface.stride + x]; }

    std::vector<uint16_t> words;
    Surface surface{};
};

// A target of random size, padding and contents.
Canvas random_canvas(std::mt19937& random)
{
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const uint32_t width = between(1, 40);
    const uint32_t height = between(1, 12);
    Canvas canvas(width, height, width + between(0, 2), 0);
    for (uint16_t& word : canvas.words) word = static_cast<uint16_t>(random());
    return canvas;
}

// Four bytes per pixel, stride in pixels, bytes zeroed by the vector, so an unfilled RGBX image is
// opaque black.
struct Image {
    Image(uint32_t width, uint32_t height, uint32_t stride, uint8_t format)
        : bytes(static_cast<size_t>(stride) * height * 4)
    {
        surface = Surface{32, width, height, static_cast<int32_t>(stride), bytes.data(), format};
    }
    // Bytes are read as red, green, blue and then alpha, as reference_blit uses them.
    uint8_t* at(int x, int y) { return &bytes[(static_cast<size_t>(y) * surface.stride + x) * 4]; }

    std::vector<uint8_t> bytes;
    Surface surface{};
};

struct Colour {
    int red, green, blue, alpha;
};

// The arithmetic, pixel by pixel: pack by dropping low bits, blend each channel as
// (d * (256 - f) + s * f) >> 8 with f = a + (a >> 7).
uint16_t reference_blend(uint16_t target, int red, int green, int blue, int alpha)
{
    const int f = alpha + (alpha >> 7);
    const int r = ((target >> 11) * (256 - f) + (red >> 3) * f) >> 8;
    const int g = (((target >> 5) & 63) * (256 - f) + (green >> 2) * f) >> 8;
    const int b = ((target & 31) * (256 - f) + (blue >> 3) * f) >> 8;
    return static_cast<uint16_t>(r << 11 | g << 5 | b);
}

// Uses 64-bit bounds so INT_MIN and INT_MAX corners cannot wrap. A rectangle with x1 <= x0 or y1
// <= y0 draws nothing, and clipping is to the width, not the stride.
void reference_fill(Canvas& canvas, Colour colour, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y1, canvas.surface.height); ++y)
        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x1, canvas.surface.width); ++x) {
            uint16_t& word = canvas.at(static_cast<int>(x), static_cast<int>(y));
            word = reference_blend(word, colour.red, colour.green, colour.blue, colour.alpha);
        }
}

// Target (x, y) takes source (sx + x - dx, sy + y - dy). A pixel outside either surface is
// skipped, so a cell larger than the source leaves the rest unchanged, and a negative w or h draws
// nothing. Any format other than RGBA8888 takes its alpha from the set colour.
void reference_blit(Canvas& canvas, Image& image, int colour_alpha, int sx, int sy, int w, int h, int dx, int dy)
{
    for (int64_t y = dy; y < static_cast<int64_t>(dy) + h; ++y)
        for (int64_t x = dx; x < static_cast<int64_t>(dx) + w; ++x) {
            const int64_t u = sx + x - dx;
            const int64_t v = sy + y - dy;
            if (x < 0 || y < 0 || x >= canvas.surface.width || y >= canvas.surface.height) continue;
            if (u < 0 || v < 0 || u >= image.surface.width || v >= image.surface.height) continue;
            const uint8_t* p = image.at(static_cast<int>(u), static_cast<int>(v));
            const int alpha = image.surface.format == RGBA8888 ? p[3] : colour_alpha;
            uint16_t& word = canvas.at(static_cast<int>(x), static_cast<int>(y));
            word = reference_blend(word, p[0], p[1], p[2], alpha);
        }
}

// Takes channels already reduced to 5, 6 and 5 bits.
constexpr uint16_t rgb565(int r5, int g6, int b5) { return static_cast<uint16_t>(r5 << 11 | g6 << 5 | b5); }

// Every test runs on both paths: the one the screen chooses for this CPU (the vector
// unit's, where it has one) and the plain loops, forced.
class Drawing : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        screen_cpu_init();
        screen_force_plain(GetParam());
        draw_init();
    }
    // Ends the forcing so the next test starts on the chosen path.
    void TearDown() override { screen_force_plain(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Drawing, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) { return path.param ? "plain" : "chosen"; });

// 0x17 >> 3 = 2, 0x2B >> 2 = 10 and 0xFF >> 3 = 31. The fill's end corner is exclusive, so (1, 1,
// 3, 2) covers only x 1 and 2 on row 1.
TEST_P(Drawing, OpaqueFillsStoreThePackedColourWithLowBitsDropped)
{
    Canvas canvas(7, 5, 7, 0xFFFF);
    draw_set_target(&canvas.surface);
    draw_set_color(0, 0, 0, 255);
    draw_fill(0, 0, 7, 5);
    draw_flush();
    EXPECT_EQ(canvas.words, std::vector<uint16_t>(35, 0));

    draw_set_color(0x17, 0x2B, 0xFF, 255);
    draw_fill(1, 1, 3, 2);
    draw_flush();
    EXPECT_EQ(canvas.at(1, 1), rgb565(2, 10, 31));
    EXPECT_EQ(canvas.at(2, 1), rgb565(2, 10, 31));
    EXPECT_EQ(canvas.at(3, 1), 0);
    EXPECT_EQ(canvas.at(1, 2), 0);
    EXPECT_EQ(canvas.at(0, 1), 0);
}

// A target with the wrong format, a null target and a null source must all leave the words as they
// were.
TEST_P(Drawing, NothingIsDrawnWithoutAnRgb565Target)
{
    Canvas canvas(4, 4, 4, 0x1234);
    Image image(4, 4, 4, RGBX8888);
    draw_set_color(255, 255, 255, 255);
    draw_fill(0, 0, 4, 4);
    draw_blit(&image.surface, 0, 0, 4, 4, 0, 0);
    Surface wrong = canvas.surface;
    wrong.format = RGBA8888;
    draw_set_target(&wrong);
    draw_fill(0, 0, 4, 4);
    draw_set_target(nullptr);
    draw_fill(0, 0, 4, 4);
    EXPECT_EQ(canvas.words, std::vector<uint16_t>(16, 0x1234));
    draw_set_target(&canvas.surface);
    draw_blit(nullptr, 0, 0, 4, 4, 0, 0);
    EXPECT_EQ(canvas.words, std::vector<uint16_t>(16, 0x1234));
}

// Traced in reference_blend: half-transparent black over white gives 15, 31, 15.
TEST_P(Drawing, HalfTransparentBlackOverWhite)
{
    Canvas canvas(1, 1, 1, 0xFFFF);
    Image image(1, 1, 1, RGBA8888);
    image.bytes = {0, 0, 0, 128};
    image.surface.pixels = image.bytes.data();
    draw_set_target(&canvas.surface);
    draw_blit(&image.surface, 0, 0, 1, 1, 0, 0);
    EXPECT_EQ(canvas.at(0, 0), rgb565(15, 31, 15));
}

// 0x81 >> 3 = 16, 0x42 >> 2 = 16, 0x0C >> 3 = 1.
TEST_P(Drawing, AlphaZeroKeepsAndAlpha255ReplacesExactly)
{
    Canvas canvas(2, 1, 2, rgb565(7, 40, 3));
    Image image(2, 1, 2, RGBA8888);
    image.bytes = {0xFF, 0xFF, 0xFF, 0, 0x81, 0x42, 0x0C, 255};
    image.surface.pixels = image.bytes.data();
    draw_set_target(&canvas.surface);
    draw_blit(&image.surface, 0, 0, 2, 1, 0, 0);
    EXPECT_EQ(canvas.at(0, 0), rgb565(7, 40, 3));
    EXPECT_EQ(canvas.at(1, 0), rgb565(0x81 >> 3, 0x42 >> 2, 0x0C >> 3));
}

// The fourth bytes 0 and 77 are ignored. 0x08, 0x04, 0x08 pack to 1, 1, 1, and 0x10, 0x20, 0x30
// pack to 2, 8, 6.
TEST_P(Drawing, RgbxSourcesAreOpaqueWhateverTheirFourthByte)
{
    Canvas canvas(2, 1, 2, 0xFFFF);
    Image image(2, 1, 2, RGBX8888);
    image.bytes = {0x08, 0x04, 0x08, 0, 0x10, 0x20, 0x30, 77};
    image.surface.pixels = image.bytes.data();
    draw_set_target(&canvas.surface);
    draw_set_color(200, 100, 50, 255);  // only its alpha counts
    draw_blit(&image.surface, 0, 0, 2, 1, 0, 0);
    EXPECT_EQ(canvas.at(0, 0), rgb565(1, 1, 1));
    EXPECT_EQ(canvas.at(1, 0), rgb565(2, 8, 6));
}

// Red is x << 3 and green is y << 2, so the packed pixel reads back as (x, y). Target (0, 0) takes
// source (1 + 2, 0 + 3). Source x stops before 6 and y before 6, so only target x and y below 3
// are drawn.
TEST_P(Drawing, NegativeDestinationsTakeTheMatchingSourcePixels)
{
    Canvas canvas(4, 4, 4, 0);
    Image image(6, 6, 6, RGBX8888);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            uint8_t* p = image.at(x, y);
            p[0] = static_cast<uint8_t>(x << 3);
            p[1] = static_cast<uint8_t>(y << 2);
        }
    draw_set_target(&canvas.surface);
    draw_set_color(0, 0, 0, 255);
    draw_blit(&image.surface, 1, 0, 5, 6, -2, -3);  // target (0, 0) shows source (3, 3)
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint16_t expected = x < 3 && y < 3 ? rgb565(x + 3, y + 3, 0) : 0;
            EXPECT_EQ(canvas.at(x, y), expected) << x << "," << y;
        }
}

// Only the source's 3 x 2 pixels land, at x 1 to 3 and y 1 to 2. Its bytes are zero, so they come
// out black.
TEST_P(Drawing, CellsLargerThanTheSourceLeaveTheRestUnchanged)
{
    Canvas canvas(8, 8, 8, 0x5555);
    Image image(3, 2, 3, RGBX8888);
    draw_set_target(&canvas.surface);
    draw_set_color(0, 0, 0, 255);
    draw_blit(&image.surface, 0, 0, 6, 6, 1, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool drawn = x >= 1 && x < 4 && y >= 1 && y < 3;
            EXPECT_EQ(canvas.at(x, y), drawn ? 0 : 0x5555) << x << "," << y;
        }
}

// The first fill has its corners reversed, and the second lies wholly left of the target. The
// blits either start outside the source or have negative sizes. Sums such as dx + w must not wrap
// into the target.
TEST_P(Drawing, ExtremeRectanglesAreClippedWithoutOverflow)
{
    Canvas canvas(5, 5, 5, 0x1111);
    Image image(5, 5, 5, RGBX8888);
    draw_set_target(&canvas.surface);
    draw_set_color(0, 0, 0, 255);
    draw_fill(INT_MAX, INT_MAX, INT_MIN, INT_MIN);
    draw_fill(INT_MIN, 2, INT_MIN + 3, 3);
    draw_blit(&image.surface, INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX, INT_MAX);
    draw_blit(&image.surface, INT_MAX, 0, INT_MAX, 5, INT_MIN, 0);
    draw_blit(&image.surface, 0, 0, -1, -1, 0, 0);
    EXPECT_EQ(canvas.words, std::vector<uint16_t>(25, 0x1111));
    // The full integer range fill covers all 25 words.
    draw_fill(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
    draw_flush();
    EXPECT_EQ(canvas.words, std::vector<uint16_t>(25, 0));
    canvas.words.assign(25, 0x1111);
    // A size of INT_MAX is clipped to the 5 x 5 source.
    draw_blit(&image.surface, 0, 0, INT_MAX, INT_MAX, 0, 0);
    EXPECT_EQ(canvas.words, std::vector<uint16_t>(25, 0));
}

// Random targets, pictures, colours and rectangles, clipped at every edge, against the
// arithmetic done pixel by pixel.
TEST_P(Drawing, AgreesWithThePixelByPixelArithmetic)
{
    // byte() returns 0 or 255 with a chance of one in four each, so the alpha ends where blending
    // shortcuts apply come up often.
    std::mt19937 random(20240611);
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    auto byte = [&]() -> uint8_t {
        switch (between(0, 3)) {
        case 0: return 0;
        case 1: return 255;
        default: return static_cast<uint8_t>(between(0, 255));
        }
    };
    for (int round = 0; round < 3000; ++round) {
        Canvas canvas = random_canvas(random);
        Canvas expected = canvas;
        const int width = static_cast<int>(canvas.surface.width);
        const int height = static_cast<int>(canvas.surface.height);
        draw_set_target(&canvas.surface);
        const Colour colour{byte(), byte(), byte(), byte()};
        draw_set_color(colour.red, colour.green, colour.blue, colour.alpha);

        // A quarter of the rounds fill. Round % 4 == 3 blits RGBX, and the rest blit RGBA.
        if (round % 4 == 0) {
            const int x0 = between(-5, width + 5);
            const int y0 = between(-5, height + 5);
            const int x1 = between(-5, width + 5);
            const int y1 = between(-5, height + 5);
            draw_fill(x0, y0, x1, y1);
            reference_fill(expected, colour, x0, y0, x1, y1);
        } else {
            const uint32_t image_width = between(1, 48);
            const uint32_t image_height = between(1, 10);
            // The stride padding is nonzero in about three of eight images.
            Image image(image_width, image_height, image_width + between(0, 1) * between(0, 3),
                        round % 4 == 3 ? RGBX8888 : RGBA8888);
            for (uint8_t& value : image.bytes) value = byte();
            // Odd rounds are 1 and 3 modulo 4, so RGBX images get runs too, where they are
            // ignored.
            if (round % 2 == 1) {  // alphas in runs, as pictures have them: whole groups clear or opaque
                uint8_t alpha = 0;
                for (size_t i = 3; i < image.bytes.size(); i += 4) {
                    if (between(0, 15) == 0) alpha = byte();
                    image.bytes[i] = alpha;
                }
            }
            const int sx = between(-4, image_width + 2);
            const int sy = between(-4, image_height + 2);
            const int w = between(-2, 56);
            const int h = between(-2, 14);
            const int dx = between(-50, width + 2);
            const int dy = between(-12, height + 2);
            draw_blit(&image.surface, sx, sy, w, h, dx, dy);
            reference_blit(expected, image, colour.alpha, sx, sy, w, h, dx, dy);
        }
        // A fill may still be pending, so the flush must come before the comparison.
        draw_flush();
        ASSERT_EQ(canvas.words, expected.words) << "round " << round;
    }
}

// An opaque fill is stored only when needed, and a picture drawn inside it is blended with
// its colour as it is written: whatever follows the fill, the result is that of the fill
// stored first.
TEST_P(Drawing, PicturesOntoAPendingFillAgreeWithTheFillStoredFirst)
{
    std::mt19937 random(7081);
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 2000; ++round) {
        Canvas canvas = random_canvas(random);
        Canvas expected = canvas;
        const int width = static_cast<int>(canvas.surface.width);
        const int height = static_cast<int>(canvas.surface.height);
        draw_set_target(&canvas.surface);
        for (int step = between(1, 4); step > 0; --step) {
            Colour colour{between(0, 255), between(0, 255), between(0, 255), 255};
            if (between(0, 1) == 0) {
                const bool whole = between(0, 1) == 0;
                const int x0 = whole ? 0 : between(-5, width + 5);
                const int y0 = whole ? 0 : between(-5, height + 5);
                const int x1 = whole ? static_cast<int>(width) : between(-5, width + 5);
                const int y1 = whole ? static_cast<int>(height) : between(-5, height + 5);
                // One fill in five is translucent, which the reference blends at once over
                // whatever is there.
                if (between(0, 4) == 0) colour.alpha = between(0, 254);
                draw_set_color(colour.red, colour.green, colour.blue, colour.alpha);
                draw_fill(x0, y0, x1, y1);
                reference_fill(expected, colour, x0, y0, x1, y1);
                continue;
            }
            const uint8_t format = between(0, 2) == 0 ? RGBX8888 : RGBA8888;
            // An RGBX picture blended through a translucent set colour.
            if (format == RGBX8888 && between(0, 2) == 0) colour.alpha = between(0, 254);
            draw_set_color(colour.red, colour.green, colour.blue, colour.alpha);
            const uint32_t image_width = between(1, 48);
            const uint32_t image_height = between(1, 10);
            Image image(image_width, image_height, image_width, format);
            uint8_t alpha = 0;
            for (size_t i = 0; i < image.bytes.size(); ++i) {
                if (i % 4 != 3) {
                    image.bytes[i] = static_cast<uint8_t>(random());
                } else {  // alphas in runs: whole groups clear, opaque or mixed
                    // Alpha changes about once in 12 pixels. Three times in four the new value is
                    // 0 or 255, otherwise any byte.
                    if (between(0, 11) == 0) alpha = static_cast<uint8_t>(between(0, 3) == 0 ? between(0, 255) : between(0, 1) * 255);
                    image.bytes[i] = alpha;
                }
            }
            const int sx = between(-2, image_width);
            const int sy = between(-2, image_height);
            const int w = between(0, 50);
            const int h = between(0, 12);
            const int dx = between(-10, width + 2);
            const int dy = between(-4, height + 2);
            draw_blit(&image.surface, sx, sy, w, h, dx, dy);
            reference_blit(expected, image, colour.alpha, sx, sy, w, h, dx, dy);
        }
        draw_flush();
        ASSERT_EQ(canvas.words, expected.words) << "round " << round;
    }
}

// Frames drawn one after another on one target as the composer draws them: a fill of the
// whole target (mostly black), pictures anywhere, now and then a smaller or translucent
// fill. A whole fill stores only what does not hold its colour already; every frame must
// come out as if each fill had stored every pixel.
TEST_P(Drawing, FramesOnOneTargetAgreeWithFillsStoredWhole)
{
    std::mt19937 random(5150);
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 300; ++round) {
        Canvas canvas = random_canvas(random);
        Canvas expected = canvas;
        const int width = static_cast<int>(canvas.surface.width);
        const int height = static_cast<int>(canvas.surface.height);
        std::vector<Image> pictures;
        for (int i = 0; i < 3; ++i) {
            const uint32_t image_width = between(1, 30);
            const uint32_t image_height = between(1, 10);
            // Two pictures are RGBA, and the third (i == 2) is RGBX.
            pictures.emplace_back(image_width, image_height, image_width, i == 2 ? RGBX8888 : RGBA8888);
            uint8_t alpha = 0;
            for (size_t b = 0; b < pictures.back().bytes.size(); ++b) {
                if (b % 4 != 3) {
                    pictures.back().bytes[b] = static_cast<uint8_t>(random());
                } else {  // alphas in runs, as pictures have them
                    if (between(0, 9) == 0) alpha = static_cast<uint8_t>(between(0, 2) == 0 ? between(0, 255) : between(0, 1) * 255);
                    pictures.back().bytes[b] = alpha;
                }
            }
            // Points the surface at the bytes as this element now holds them in the vector.
            pictures.back().surface.pixels = pictures.back().bytes.data();
        }
        draw_set_target(&canvas.surface);
        for (int frame = 0; frame < 10; ++frame) {
            Colour background{0, 0, 0, 255};
            // The background is black in about four frames of five, otherwise a random opaque
            // colour.
            if (between(0, 4) == 0) background = Colour{between(0, 255), between(0, 255), between(0, 255), 255};
            draw_set_color(background.red, background.green, background.blue, 255);
            // A whole-target fill each frame, as the composer starts a page. The canvas keeps the
            // previous frame, so this fill finds pixels that may already hold its colour.
            draw_fill(0, 0, width, height);
            reference_fill(expected, background, 0, 0, width, height);
            for (int step = between(0, 5); step > 0; --step) {
                // About one colour in four is translucent, which affects the fills and any RGBX
                // picture.
                Colour colour{between(0, 255), between(0, 255), between(0, 255), between(0, 3) == 0 ? between(0, 254) : 255};
                draw_set_color(colour.red, colour.green, colour.blue, colour.alpha);
                if (between(0, 5) == 0) {
                    const int x0 = between(-3, width + 3);
                    const int y0 = between(-3, height + 3);
                    const int x1 = between(-3, width + 3);
                    const int y1 = between(-3, height + 3);
                    draw_fill(x0, y0, x1, y1);
                    reference_fill(expected, colour, x0, y0, x1, y1);
                    continue;
                }
                Image& picture = pictures[between(0, 2)];
                const int w = between(0, 34);
                const int h = between(0, 12);
                const int dx = between(-20, width + 2);
                const int dy = between(-8, height + 2);
                // Always from the picture's origin, as the composer draws pictures.
                draw_blit(&picture.surface, 0, 0, w, h, dx, dy);
                reference_blit(expected, picture, colour.alpha, 0, 0, w, h, dx, dy);
            }
            // Flushed and checked after every frame, so an error in what a fill skipped shows up
            // in the frame where it happens.
            draw_flush();
            ASSERT_EQ(canvas.words, expected.words) << "round " << round << ", frame " << frame;
        }
    }
}

}  // namespace
