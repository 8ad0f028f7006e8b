// The swarm's pictures: small PNG files of its own for each seed, sound or damaged in the
// ways a ROM maintainer's set can be, and the reading of pictures and of the panel's
// screenshots that the frame checker compares against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace swarm {

// The 44 picture names in the charging screen's load order.
const std::vector<std::string>& picture_names();

struct PictureRecipe {
    std::string name;
    enum class Format { Rgb, Rgba, Palette, PaletteAlpha, RgbKey } format = Format::Rgb;
    // How the file is spoilt. Missing writes no file; the others write one that a loader
    // must refuse.
    // BadAdler: zlib's check value of the image data is wrong, every chunk's CRC right (the
    // data was spoilt before the file was written).
    enum class Damage { None, Missing, Empty, Short, BadSignature, Truncated, Deep16, Grey, GreyAlpha, Interlaced, Palette4, BadAdler };
    Damage damage = Damage::None;
    int width = 1;
    int height = 1;
    uint32_t colour = 0xffffff;  // 0xRRGGBB: the body
    uint32_t accent = 0x000000;  // a diagonal, and the transparent key of RgbKey
};

// The file's bytes; empty for a missing picture.
std::string encode_picture(const PictureRecipe& recipe);
// Writes every picture of the set into `dir` (which must exist). 0 or -1.
int write_pictures(const std::string& dir, const std::vector<PictureRecipe>& recipes, std::string& error);

// A picture as the drawing rules see it: 8-bit red, green, blue, alpha per pixel.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};
// Whether the charging screen can use the file: an 8-bit, non-interlaced RGB, RGBA or
// palette picture that decodes completely. The decoded pixels go into `image`.
bool read_usable_picture(const std::string& path, RgbaImage& image);

// The panel's page as a screenshot shows it, RGB565 words row after row.
struct Page {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;
};
int read_screenshot(const std::string& path, Page& page, std::string& error);

// The charging screen as its rules draw it, the reference the frame checker compares the
// panel's pages with: a black page; the picture centred, or at the left or right edge after
// a shift; under it the percentage in cells the size of the ones digit, right-aligned
// against the percent sign; source-over blending with the pictures' alpha on RGB565.
using Pictures = std::vector<std::optional<RgbaImage>>;  // the usable ones, in load order
struct Digits {
    bool shown = false;  // false until the first charging frame
    int percent = 0;
    int set = 0;  // 0 red, 1 yellow, 2 white
    bool operator<(const Digits& o) const { return std::tie(shown, percent, set) < std::tie(o.shown, o.percent, o.set); }
};
// `image`: 0..9 the animation frames, 10 the error picture; `placement`: 0 centre, 1 left
// edge, 2 right edge.
std::vector<uint16_t> reference_frame(const Pictures& pictures, int width, int height, int image, const Digits& digits, int placement);
std::string describe_frame(int image, const Digits& digits, int placement);

}  // namespace swarm
