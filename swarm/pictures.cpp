/*
 * Builds the PNG pictures a scenario describes, damages them on request, reads pictures and
 * screenshots back, and composes the RGB565 frame that a picture table gives for an image, a
 * percentage and a placement. encode_picture turns a PictureRecipe into pixels with png_of,
 * encodes them with test::encode_png, and then applies the recipe's damage; write_pictures stores
 * each one under its name. read_usable_picture accepts only a narrow set of PNG headers before
 * libpng decodes the file to RGBA. reference_frame looks pictures up by the order of
 * picture_names, and Canvas blends them with their alpha. describe_frame names the same frame in
 * words.
 */
#include "swarm/pictures.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/png_writer.h"

namespace swarm {
namespace {

// Shift 16, 8 and 0 give the red, green and blue bytes as png_of and the palettes use them;
// 0x336699 at shift 8 gives 0x66.
uint8_t channel(uint32_t colour, int shift) { return static_cast<uint8_t>((colour >> shift) & 0xff); }

// The picture's pixels: the body colour with an accent diagonal; the RGBA pictures have a
// fully transparent lattice, nearly opaque pixels (alpha 254) and a half-transparent last
// column; an 8-bit palette has all 256 entries, the last of them in use.
test::PngPicture png_of(const PictureRecipe& recipe)
{
    using F = PictureRecipe::Format;
    using D = PictureRecipe::Damage;
    test::PngPicture r;
    r.width = static_cast<uint32_t>(recipe.width);
    r.height = static_cast<uint32_t>(recipe.height);
    r.colour_type = PNG_COLOR_TYPE_RGB;
    r.interlaced = recipe.damage == D::Interlaced;
    const int w = recipe.width;
    const int h = recipe.height;
    // The accent diagonal wraps, so in a picture 4 pixels wide, row 5 has its accent at x 1.
    auto accent_at = [&](int x, int y) { return x == y % w; };
    // Grey damages ignore the format: one grey byte per pixel, 40 + x + y cut to 8 bits (x + y =
    // 220 gives 4), plus an opaque alpha byte for GreyAlpha.
    if (recipe.damage == D::Grey || recipe.damage == D::GreyAlpha) {
        r.colour_type = recipe.damage == D::Grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_GRAY_ALPHA;
        const int channels = recipe.damage == D::Grey ? 1 : 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < channels; ++c) r.rows.push_back(static_cast<uint8_t>(c == 1 ? 255 : 40 + x + y));
        return r;
    }
    // Palette4 forces a palette whatever the format is.
    const bool palette = recipe.format == F::Palette || recipe.format == F::PaletteAlpha || recipe.damage == D::Palette4;
    if (palette) {
        r.colour_type = PNG_COLOR_TYPE_PALETTE;
        // Entry 0 is the body colour, 1 the accent, 2 a fixed colour and 3 a mix of accent and
        // body channels.
        r.palette = {channel(recipe.colour, 16), channel(recipe.colour, 8), channel(recipe.colour, 0),
                     channel(recipe.accent, 16), channel(recipe.accent, 8), channel(recipe.accent, 0),
                     0x10, 0x20, 0x30,
                     channel(recipe.accent, 0), channel(recipe.colour, 8), channel(recipe.accent, 16)};
        // Entry 2 becomes fully transparent and entry 3 partly; entries past the tRNS list stay
        // opaque, as PNG defines.
        if (recipe.format == F::PaletteAlpha) r.trns = {255, 255, 0, 100};
        // An 8-bit palette is full, as most tools write one, and its last entry is in use.
        const bool full = recipe.damage != D::Palette4;
        // Entries 4 to 255 bring the palette to 256 colours of three bytes each.
        for (int i = 4; full && i < 256; ++i)
            r.palette.insert(r.palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), channel(recipe.accent, i % 24)});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Later rules win: index 255 in the first column of rows 2, 5, 8 and so on beats
                // index 3 in the last column of odd rows, which beats the transparent index 2 and
                // the accent.
                uint8_t index = accent_at(x, y) ? 1 : 0;
                if (recipe.format == F::PaletteAlpha && (x + 2 * y) % 7 == 0) index = 2;
                if (x == w - 1 && y % 2 == 1) index = 3;
                if (full && x == 0 && y % 3 == 2) index = 255;
                r.rows.push_back(index);
            }
        // Two indices go in each byte, the left pixel in the high nibble; an odd width pads the
        // last byte with 0, so 5 pixels take 3 bytes. Without the full palette every index is at
        // most 3 and fits.
        if (recipe.damage == D::Palette4) {
            r.bit_depth = 4;
            std::vector<uint8_t> packed;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; x += 2) {
                    uint8_t high = r.rows[static_cast<size_t>(y * w + x)];
                    uint8_t low = x + 1 < w ? r.rows[static_cast<size_t>(y * w + x + 1)] : 0;
                    packed.push_back(static_cast<uint8_t>(high << 4 | low));
                }
            r.rows = packed;
        }
        return r;
    }
    // Only Rgba carries alpha; every other format gets plain RGB.
    const bool alpha = recipe.format == F::Rgba;
    r.colour_type = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    // Each sample is written twice, so a 16-bit sample is the 8-bit value times 257.
    if (recipe.damage == D::Deep16) r.bit_depth = 16;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t c = accent_at(x, y) ? recipe.accent : recipe.colour;
            uint8_t rgb[3] = {channel(c, 16), channel(c, 8), channel(c, 0)};
            for (uint8_t value : rgb) {
                r.rows.push_back(value);
                if (r.bit_depth == 16) r.rows.push_back(value);
            }
            if (!alpha) continue;
            // The last column is half transparent; elsewhere (x + 3y) % 5 picks 0 for fully
            // transparent, 2 for 254, and the rest opaque: x 1, y 3 gives 10 % 5 = 0.
            const uint8_t a = x == w - 1 ? 128 : (x + 3 * y) % 5 == 0 ? 0 : (x + 3 * y) % 5 == 2 ? 254 : 255;
            r.rows.push_back(a);
            if (r.bit_depth == 16) r.rows.push_back(a);
        }
    // The key colour is the accent, so with RgbKey the accent diagonal turns transparent.
    if (recipe.format == F::RgbKey) r.trns = {channel(recipe.accent, 16), channel(recipe.accent, 8), channel(recipe.accent, 0)};
    return r;
}

// Reads big-endian, as PNG stores lengths; the caller must have four bytes at at.
uint32_t be32(const std::string& bytes, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) << 24 | static_cast<uint8_t>(bytes[at + 1]) << 16 |
                                 static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]));
}

// Cuts the file in the middle of its image data, so that rows are missing.
std::string truncated(const std::string& bytes)
{
    // Chunks start after the 8-byte signature; each has a 4-byte length, a 4-byte type, its data
    // and a 4-byte CRC, so the next one starts 12 + length further on. The IDAT header and half
    // its data are kept: an IDAT of 100 bytes at offset 33 leaves 91 bytes. Without an IDAT the
    // file is simply halved.
    size_t at = 8;
    while (at + 8 <= bytes.size()) {
        uint32_t length = be32(bytes, at);
        if (bytes.compare(at + 4, 4, "IDAT") == 0) return bytes.substr(0, at + 8 + length / 2);
        at += 12 + length;
    }
    return bytes.substr(0, bytes.size() / 2);
}

// Flips a bit of the Adler-32 that ends the (one) IDAT chunk's zlib stream, and writes the
// chunk again with its CRC right.
std::string bad_adler(const std::string& bytes)
{
    // The length field sits just before the first IDAT, and the data's last byte is the low byte
    // of the Adler-32.
    const size_t at = bytes.find("IDAT") - 4;
    const uint32_t length = be32(bytes, at);
    std::string data = bytes.substr(at + 8, length);
    data.back() = static_cast<char>(data.back() ^ 1);
    // The old CRC is skipped by the 12 + length step, and png_chunk writes the new one.
    return bytes.substr(0, at) + test::png_chunk("IDAT", data) + bytes.substr(at + 12 + length);
}

// Null when the picture is absent; index is not checked against the table's size.
const RgbaImage* screen_image(const Pictures& p, int index) { return p[static_cast<size_t>(index)] ? &*p[static_cast<size_t>(index)] : nullptr; }
// The table follows picture_names: 11 pictures for charging and error, then 11 per set. Set 0 and
// 1 are the first two sets and any other value is the third; entry 10 is the percent sign, so set
// 1, entry 10 is index 32, y_percent.
const RgbaImage* digit_image(const Pictures& p, int set, int entry)
{
    const size_t i = 11 + 11 * static_cast<size_t>(set == 0 ? 0 : set == 1 ? 1 : 2) + static_cast<size_t>(entry);
    return p[i] ? &*p[i] : nullptr;
}

// An RGB565 frame stored row by row, width by height.
struct Canvas {
    int width;
    int height;
    std::vector<uint16_t> pixels;

    // Draws at most w by h pixels of src at dx, dy, clipped to both the source and the canvas; a
    // null src draws nothing.
    void blit(const RgbaImage* src, int w, int h, int dx, int dy)
    {
        if (src == nullptr) return;
        for (int y = 0; y < std::min(h, src->height); ++y) {
            const int ty = dy + y;
            if (ty < 0 || ty >= height) continue;
            for (int x = 0; x < std::min(w, src->width); ++x) {
                const int tx = dx + x;
                if (tx < 0 || tx >= width) continue;
                const uint8_t* s = &src->pixels[(static_cast<size_t>(y) * src->width + x) * 4];
                uint16_t& d = pixels[static_cast<size_t>(ty) * width + tx];
                // Maps alpha 0..255 onto 0..256, so 255 replaces the pixel outright (256 - f is 0)
                // and 0 leaves it as it is; 128 becomes 129.
                const int f = s[3] + (s[3] >> 7);
                auto mix = [f](int target, int source) { return (target * (256 - f) + source * f) >> 8; };
                // Source channels are first cut to 5, 6 and 5 bits, so the blend works at the
                // canvas's precision.
                const int r = mix(d >> 11, s[0] >> 3);
                const int g = mix((d >> 5) & 0x3f, s[1] >> 2);
                const int b = mix(d & 0x1f, s[2] >> 3);
                d = static_cast<uint16_t>(r << 11 | g << 5 | b);
            }
        }
    }
};

// ok only tells whether the file opened; a read error after that still returns whatever was read.
std::string read_whole(const std::string& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

const std::vector<std::string>& picture_names()
{
    // 44 names: charging_00 to charging_09, error, then for r, y and w the digits 0 to 9 and
    // _percent. screen_image and digit_image index in this order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        char name[16];
        for (int i = 0; i < 10; ++i) {
            snprintf(name, sizeof name, "charging_%02d", i);
            all.push_back(name);
        }
        all.push_back("error");
        for (const char* set : {"r", "y", "w"}) {
            for (int i = 0; i < 10; ++i) all.push_back(std::string(set) + "_" + std::to_string(i));
            all.push_back(std::string(set) + "_percent");
        }
        return all;
    }();
    return names;
}

std::string encode_picture(const PictureRecipe& recipe)
{
    using D = PictureRecipe::Damage;
    // Missing and Empty both give no bytes; write_pictures skips Missing, so only Empty becomes a
    // zero-byte file.
    if (recipe.damage == D::Missing) return {};
    if (recipe.damage == D::Empty) return std::string();
    std::string bytes = test::encode_png(png_of(recipe));
    switch (recipe.damage) {
    // Keeps 1 to 7 bytes: width 10 and height 6 keep 1 + 16 % 7 = 3.
    case D::Short: return bytes.substr(0, 1 + static_cast<size_t>(recipe.width + recipe.height) % 7);
    // Byte 1 is the 'P' of the signature that read_usable_picture compares.
    case D::BadSignature: bytes[1] = 'Q'; return bytes;
    case D::Truncated: return truncated(bytes);
    case D::BadAdler: return bad_adler(bytes);
    default: return bytes;
    }
}

// Stops at the first file that fails, and files written before it stay. Returns 0, or -1 with
// error set.
int write_pictures(const std::string& dir, const std::vector<PictureRecipe>& recipes, std::string& error)
{
    for (const PictureRecipe& recipe : recipes) {
        if (recipe.damage == PictureRecipe::Damage::Missing) continue;
        const std::string path = dir + "/" + recipe.name + ".png";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string bytes = encode_picture(recipe);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            error = "cannot write " + path;
            return -1;
        }
    }
    return 0;
}

// The header tests run before libpng: 33 bytes cover the signature and the IHDR chunk, whose bit
// depth, colour type and interlace bytes sit at offsets 24, 25 and 28. Only 8-bit, non-interlaced
// RGB, RGBA or palette files pass; libpng then expands them to RGBA and applies any tRNS.
bool read_usable_picture(const std::string& path, RgbaImage& image)
{
    bool opened = false;
    const std::string bytes = read_whole(path, opened);
    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!opened || bytes.size() < 33 || memcmp(bytes.data(), SIGNATURE, 8) != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return false;
    const int bit_depth = static_cast<uint8_t>(bytes[24]);
    const int colour_type = static_cast<uint8_t>(bytes[25]);
    const int interlace = static_cast<uint8_t>(bytes[28]);
    if (bit_depth != 8 || interlace != 0 ||
        (colour_type != PNG_COLOR_TYPE_RGB && colour_type != PNG_COLOR_TYPE_RGB_ALPHA && colour_type != PNG_COLOR_TYPE_PALETTE))
        return false;
    png_image decoded{};
    decoded.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&decoded, bytes.data(), bytes.size())) return false;
    decoded.format = PNG_FORMAT_RGBA;
    // The size is set before the rows are decoded, so a failed read leaves the size in place with
    // a buffer that may be partly written.
    image.width = static_cast<int>(decoded.width);
    image.height = static_cast<int>(decoded.height);
    image.pixels.assign(PNG_IMAGE_SIZE(decoded), 0);
    if (!png_image_finish_read(&decoded, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&decoded);
        return false;
    }
    return true;
}

// Takes any PNG that libpng reads, converts it to 8-bit RGB and then to RGB565 by dropping low
// bits: (255, 128, 8) becomes 31, 32, 1.
int read_screenshot(const std::string& path, Page& page, std::string& error)
{
    png_image decoded{};
    decoded.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&decoded, path.c_str())) {
        error = path + ": " + decoded.message;
        return -1;
    }
    decoded.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(decoded));
    if (!png_image_finish_read(&decoded, nullptr, rgb.data(), 0, nullptr)) {
        error = path + ": " + decoded.message;
        png_image_free(&decoded);
        return -1;
    }
    page.width = static_cast<int>(decoded.width);
    page.height = static_cast<int>(decoded.height);
    page.pixels.resize(static_cast<size_t>(page.width) * page.height);
    for (size_t i = 0; i < page.pixels.size(); ++i)
        page.pixels[i] = static_cast<uint16_t>((rgb[3 * i] >> 3) << 11 | (rgb[3 * i + 1] >> 2) << 5 | rgb[3 * i + 2] >> 3);
    return 0;
}

std::vector<uint16_t> reference_frame(const Pictures& pictures, int width, int height, int image, const Digits& digits, int placement)
{
    // The canvas starts black; the picture is centred vertically and, by placement, centred (0),
    // at the left edge (1) or at the right edge (any other value).
    Canvas c{width, height, std::vector<uint16_t>(static_cast<size_t>(width) * height, 0)};
    const RgbaImage* picture = screen_image(pictures, image);
    const int iw = picture ? picture->width : 0;
    const int ih = picture ? picture->height : 0;
    if (picture != nullptr) {
        const int x = placement == 0 ? (width - iw) / 2 : placement == 1 ? 0 : width - iw;
        c.blit(picture, iw, ih, x, (height - ih) / 2);
    }
    if (!digits.shown) return c.pixels;
    const RgbaImage* slots[3] = {nullptr, nullptr, nullptr};  // hundreds, tens, ones
    const int p = digits.percent;
    // Below 10 one digit is shown, with a negative percent shown as 0; 100 and above always shows
    // as 100; anything else gets two digits.
    if (p <= 9) {
        slots[2] = digit_image(pictures, digits.set, p < 0 ? 0 : p);
    } else if (p >= 100) {
        slots[0] = digit_image(pictures, digits.set, 1);
        slots[1] = digit_image(pictures, digits.set, 0);
        slots[2] = digit_image(pictures, digits.set, 0);
    } else {
        slots[1] = digit_image(pictures, digits.set, p / 10);
        slots[2] = digit_image(pictures, digits.set, p % 10);
    }
    const RgbaImage* sign = digit_image(pictures, digits.set, 10);
    // Without the percent sign or the ones digit, no digits are drawn.
    if (sign == nullptr || slots[2] == nullptr) return c.pixels;
    const int s = slots[2]->width;
    const int d = slots[2]->height;
    // The block reserves three cells of the ones digit's width plus the sign, whatever the digit
    // count, and top is the picture's bottom edge. Width 320, picture 100, digit 20 and sign 30
    // give a block of 90 starting at 115 when centred, 5 at the left edge and 225 at the right
    // edge.
    const int block = 3 * s + sign->width;
    const int left = placement == 0 ? (width - block) / 2 : placement == 1 ? (iw - block) / 2 : width - (iw + block) / 2;
    const int top = (height + ih) / 2;
    c.blit(sign, sign->width, d, left + 3 * s, top);
    int x = left + 3 * s;
    // Digits go right to left from the sign and stop at the first missing one, so a missing tens
    // digit also hides the hundreds. Each digit is clipped to the ones digit's size.
    for (int slot = 2; slot >= 0 && slots[slot] != nullptr; --slot) {
        x -= s;
        c.blit(slots[slot], s, d, x, top);
    }
    return c.pixels;
}

std::string describe_frame(int image, const Digits& digits, int placement)
{
    // For example "charging_03 with 42 % in yellow at the left edge".
    std::string text = picture_names()[static_cast<size_t>(image)];
    if (digits.shown) text += " with " + std::to_string(digits.percent) + " % in " + (digits.set == 0 ? "red" : digits.set == 1 ? "yellow" : "white");
    if (placement != 0) text += placement == 1 ? " at the left edge" : " at the right edge";
    return text;
}

}  // namespace swarm
