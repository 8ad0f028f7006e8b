// The swarm's pictures: small PNG files of its own for each seed, sound or damaged in the
// ways a ROM maintainer's set can be, and the reading of pictures and of the panel's
// screenshots that the frame checker compares against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace swarm {

// The 44 picture names in the charging screen's load order.
const std::vector<std::string>& picture_names();

struct PictureRecipe {
    std::string name;
    enum class Format { Rgb, Rgba, Palette, PaletteAlpha, RgbKey } format = Format::Rgb;
    // How the file is spoilt. Missing writes no file; the others write one that a loader
    // must refuse.
    enum class Damage { None, Missing, Empty, Short, BadSignature, Truncated, Deep16, Grey, GreyAlpha, Interlaced, Palette4 };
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

}  // namespace swarm
