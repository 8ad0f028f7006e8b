// Test support: PNG files of every kind, made with libpng's writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct PngPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 8;
    int colour_type = 2;     // PNG_COLOR_TYPE_*
    bool interlaced = false;
    std::vector<uint8_t> rows;     // height rows, packed as the file stores them
    std::vector<uint8_t> palette;  // red, green, blue per entry
    std::vector<uint8_t> trns;     // palette alphas, or for RGB the 16-bit key colour's low bytes r, g, b
};

// The file's bytes.
std::string encode_png(const PngPicture& picture);

// A picture of random bytes of the given kind (palette pictures get a full palette).
PngPicture random_png(uint32_t width, uint32_t height, int bit_depth, int colour_type, uint32_t seed);

// A PNG chunk with its length and CRC.
std::string png_chunk(const char type[4], const std::string& data);

}  // namespace test
