#include <png.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chargescreen/screen/image.h"
#include "chargescreen/screen/screen_cpu.h"
#include "sim/sim.h"
#include "tests/support/png_writer.h"
#include "tests/support/sim_fixture.h"

namespace {

using test::encode_png;
using test::PngPicture;
using test::random_png;

const std::string DIR = "/res/offmode_charging_images/";

class ImageLoading : public test::SimTest {
protected:
    void TearDown() override
    {
        free(surface_);
        screen_force_plain(false);
        SimTest::TearDown();
    }

    // Loads `name`, checks that a failure leaves nothing behind, and returns the code.
    int load(const std::string& name)
    {
        free(surface_);
        surface_ = reinterpret_cast<Surface*>(1);  // must be cleared by the loader
        const int code = load_image(name.c_str(), &surface_);
        if (code != 0) {
            EXPECT_EQ(surface_, nullptr) << name;
        }
        EXPECT_TRUE(open_descriptors().empty()) << name;
        return code;
    }
    int load_bytes(const std::string& bytes)
    {
        file(DIR + "p.png", bytes);
        return load("p");
    }
    // The pixel bytes of the loaded surface, row by row.
    const uint8_t* pixel(uint32_t x, uint32_t y) const
    {
        return surface_->pixels + (static_cast<size_t>(y) * surface_->stride + x) * 4;
    }
    void expect_record(uint32_t width, uint32_t height, uint8_t format) const
    {
        ASSERT_NE(surface_, nullptr);
        EXPECT_EQ(surface_->version, 32u);
        EXPECT_EQ(surface_->width, width);
        EXPECT_EQ(surface_->height, height);
        EXPECT_EQ(surface_->stride, static_cast<int32_t>(width));
        EXPECT_EQ(surface_->format, format);
        // One block: the pixels follow the record.
        EXPECT_EQ(surface_->pixels, reinterpret_cast<uint8_t*>(surface_) + 32);
    }

    Surface* surface_ = nullptr;
};

TEST_F(ImageLoading, FailuresBeforeDecodingHaveTheirOwnCodes)
{
    EXPECT_EQ(load("missing"), -1);
    const std::string png = encode_png(random_png(2, 2, 8, PNG_COLOR_TYPE_RGB, 1));
    for (size_t size = 0; size < 8; ++size) EXPECT_EQ(load_bytes(png.substr(0, size)), -2) << size;
    EXPECT_EQ(load_bytes("\x89PNG\r\n\x1a\x0b"), -3);
    EXPECT_EQ(load_bytes("GIF89a..........."), -3);
    {
        sim::Lock held(sim::lock());
        sim::set_failure(DIR + "p.png", sim::Op::Read, EIO);
    }
    EXPECT_EQ(load_bytes(png), -2);  // opened but unreadable
    EXPECT_EQ(load_image("p", nullptr), -1);
    Surface* none = reinterpret_cast<Surface*>(1);
    EXPECT_EQ(load_image(nullptr, &none), -1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ImageLoading, NamesTooLongForThePathAreNotShortened)
{
    // The path holds at most 254 characters: 29 of directory, 4 of extension.
    const std::string longest(221, 'n');
    const std::string png = encode_png(random_png(1, 1, 8, PNG_COLOR_TYPE_RGB, 2));
    file(DIR + longest + ".png", png);
    EXPECT_EQ(load(longest), 0);
    file(DIR + longest + "n.pn", png);  // what a shortened path would open
    EXPECT_EQ(load(longest + "n"), -1);
}

TEST_F(ImageLoading, UnsupportedKindsAreRefused)
{
    struct Kind {
        int bit_depth;
        int colour_type;
    };
    for (Kind kind : {Kind{8, PNG_COLOR_TYPE_GRAY}, Kind{8, PNG_COLOR_TYPE_GRAY_ALPHA}, Kind{1, PNG_COLOR_TYPE_GRAY},
                      Kind{16, PNG_COLOR_TYPE_RGB}, Kind{16, PNG_COLOR_TYPE_RGBA}, Kind{1, PNG_COLOR_TYPE_PALETTE},
                      Kind{2, PNG_COLOR_TYPE_PALETTE}, Kind{4, PNG_COLOR_TYPE_PALETTE}}) {
        EXPECT_EQ(load_bytes(encode_png(random_png(5, 3, kind.bit_depth, kind.colour_type, 3))), -7)
            << kind.bit_depth << " " << kind.colour_type;
    }
    // Rows are read once, in order: an interlaced picture is refused, not scrambled.
    PngPicture interlaced = random_png(9, 9, 8, PNG_COLOR_TYPE_RGBA, 4);
    interlaced.interlaced = true;
    EXPECT_EQ(load_bytes(encode_png(interlaced)), -7);
}

TEST_F(ImageLoading, RgbBecomesRgbxWithAnOpaqueFourthByte)
{
    // Rows narrower than a vector group, exactly one, and groups with a rest: a row is
    // widened in place, and its first pixels' old and new bytes overlap. On the path the
    // screen chooses for this CPU (NEON's, where it has it) and on the plain one.
    screen_cpu_init();
    for (const bool plain : {false, true}) {
        screen_force_plain(plain);
        for (const uint32_t width : {1u, 3u, 8u, 37u}) {
            const PngPicture picture = random_png(width, 5, 8, PNG_COLOR_TYPE_RGB, 5);
            ASSERT_EQ(load_bytes(encode_png(picture)), 0);
            expect_record(width, 5, RGBX8888);
            for (uint32_t y = 0; y < 5; ++y)
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t* in = &picture.rows[(y * width + x) * 3];
                    const uint8_t* out = pixel(x, y);
                    ASSERT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{in[0], in[1], in[2], 255}))
                        << x << "," << y << " of " << width << (plain ? ", plain" : ", chosen");
                }
        }
    }
}

TEST_F(ImageLoading, RgbaKeepsItsAlpha)
{
    const PngPicture picture = random_png(13, 7, 8, PNG_COLOR_TYPE_RGBA, 6);
    ASSERT_EQ(load_bytes(encode_png(picture)), 0);
    expect_record(13, 7, RGBA8888);
    EXPECT_EQ(std::vector<uint8_t>(surface_->pixels, surface_->pixels + 13 * 7 * 4), picture.rows);
}

TEST_F(ImageLoading, PaletteTakesItsAlphaFromTrnsOrIsOpaque)
{
    PngPicture picture = random_png(11, 4, 8, PNG_COLOR_TYPE_PALETTE, 7);
    for (int with_trns = 0; with_trns < 2; ++with_trns) {
        if (with_trns) picture.trns = {0, 128, 255, 7};  // entries past the list are opaque
        ASSERT_EQ(load_bytes(encode_png(picture)), 0);
        expect_record(11, 4, RGBA8888);
        for (uint32_t i = 0; i < 11 * 4; ++i) {
            const uint8_t index = picture.rows[i];
            const uint8_t* colour = &picture.palette[index * 3];
            const int alpha = with_trns && index < 4 ? picture.trns[index] : 255;
            const uint8_t* out = surface_->pixels + i * 4;
            ASSERT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{colour[0], colour[1], colour[2], alpha}))
                << i << " with tRNS " << with_trns;
        }
    }
}

TEST_F(ImageLoading, RgbWithATransparentColourGetsAlpha)
{
    PngPicture picture = random_png(6, 2, 8, PNG_COLOR_TYPE_RGB, 8);
    picture.trns = {10, 20, 30};
    std::copy(picture.trns.begin(), picture.trns.end(), picture.rows.begin() + 3 * 4);  // pixel 4 is the key
    ASSERT_EQ(load_bytes(encode_png(picture)), 0);
    expect_record(6, 2, RGBA8888);
    for (uint32_t i = 0; i < 12; ++i) {
        const uint8_t* in = &picture.rows[i * 3];
        const uint8_t* out = surface_->pixels + i * 4;
        ASSERT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{in[0], in[1], in[2], i == 4 ? 0 : 255})) << i;
    }
}

TEST_F(ImageLoading, DamagedDataIsALibraryError)
{
    const std::string png = encode_png(random_png(40, 30, 8, PNG_COLOR_TYPE_RGBA, 9));
    const size_t idat = png.find("IDAT") - 4;
    const size_t idat_end = png.find("IEND") - 4;
    // Cut anywhere from the header to the end of the image data.
    for (size_t size = 8; size < idat_end; size += (size < idat + 16 ? 1 : 97))
        ASSERT_EQ(load_bytes(png.substr(0, size)), -6) << size;
    // A wrong CRC in the image data.
    std::string damaged = png;
    damaged[idat_end - 1] ^= 1;
    EXPECT_EQ(load_bytes(damaged), -6);
    // A zlib stream that ends before the last row, with a correct CRC.
    // The header (signature and IHDR, 33 bytes) claims one row more than the data holds.
    const std::string taller = encode_png(random_png(40, 31, 8, PNG_COLOR_TYPE_RGBA, 9));
    EXPECT_EQ(load_bytes(taller.substr(0, 33) + png.substr(33)), -6);
}

// zlib's check value of the decompressed data guards what the chunk CRCs cannot: bytes
// that were already wrong when the file was written.
TEST_F(ImageLoading, AWrongZlibCheckValueIsALibraryError)
{
    const std::string png = encode_png(random_png(40, 30, 8, PNG_COLOR_TYPE_RGB, 5));
    const size_t length_at = png.find("IDAT") - 4;
    const size_t length = (static_cast<uint8_t>(png[length_at]) << 24) | (static_cast<uint8_t>(png[length_at + 1]) << 16) |
                          (static_cast<uint8_t>(png[length_at + 2]) << 8) | static_cast<uint8_t>(png[length_at + 3]);
    std::string data = png.substr(length_at + 8, length);
    data.back() ^= 1;  // the last byte of the Adler-32 that ends the zlib stream
    const std::string damaged = png.substr(0, length_at) + test::png_chunk("IDAT", data) + png.substr(length_at + 12 + length);
    EXPECT_EQ(load_bytes(damaged), -6);
}

TEST_F(ImageLoading, PicturesTooLargeForAThirtyTwoBitBlockAreRefusedUnallocated)
{
    // 65536 x 16384 RGBA pixels are exactly 4 GiB.
    std::string ihdr("\x00\x01\x00\x00\x00\x00\x40\x00\x08\x06\x00\x00\x00", 13);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + test::png_chunk("IHDR", ihdr) +
                      test::png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                      test::png_chunk("IEND", "");
    EXPECT_EQ(load_bytes(png), -8);
}

TEST_F(ImageLoading, SurfaceSizeOfNoSurfaceIsZero)
{
    EXPECT_EQ(surface_width(nullptr), 0);
    EXPECT_EQ(surface_height(nullptr), 0);
    ASSERT_EQ(load_bytes(encode_png(random_png(3, 9, 8, PNG_COLOR_TYPE_RGB, 10))), 0);
    EXPECT_EQ(surface_width(surface_), 3);
    EXPECT_EQ(surface_height(surface_), 9);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The pictures that ship with the program: each loads, in the kind the screen expects.
TEST_F(ImageLoading, ShippedPicturesLoadAsTheScreenExpects)
{
    struct Alphas {
        bool clear = false, translucent = false, opaque = false;
    };
    auto alphas = [](const Surface* s) {
        Alphas seen;
        for (size_t i = 0; i < size_t{s->width} * s->height; ++i) {
            const uint8_t a = s->pixels[i * 4 + 3];
            (a == 0 ? seen.clear : a == 255 ? seen.opaque : seen.translucent) = true;
        }
        return seen;
    };
    auto ship = [&](const std::string& name) {
        const std::string bytes = read_file(std::string(RES_DIR) + "/" + name + ".png");
        EXPECT_FALSE(bytes.empty()) << name;
        file(DIR + name + ".png", bytes);
        return load(name);
    };
    for (int frame = 0; frame < 10; ++frame) {
        const std::string name = "charging_0" + std::to_string(frame);
        ASSERT_EQ(ship(name), 0) << name;
        expect_record(480, 480, RGBA8888);
        const Alphas seen = alphas(surface_);
        EXPECT_TRUE(seen.clear && seen.translucent && seen.opaque) << name;
    }
    ASSERT_EQ(ship("error"), 0);
    expect_record(480, 480, RGBX8888);
    for (const char* set : {"r_", "y_", "w_"}) {
        ASSERT_EQ(ship(std::string(set) + "0"), 0);
        const uint32_t width = surface_->width;
        const uint32_t height = surface_->height;
        for (int digit = 1; digit < 10; ++digit) {
            ASSERT_EQ(ship(set + std::to_string(digit)), 0);
            expect_record(width, height, RGBA8888);
            const Alphas seen = alphas(surface_);
            EXPECT_TRUE(seen.clear && seen.translucent && seen.opaque) << set << digit;
        }
        ASSERT_EQ(ship(std::string(set) + "percent"), 0);
        EXPECT_EQ(surface_->height, height);
        EXPECT_EQ(surface_->format, RGBA8888);
    }
}

}  // namespace
