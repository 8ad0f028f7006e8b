/*
 * Builds PNG byte streams for tests. encode_png drives libpng's writer through a callback that
 * appends every output block to a std::string. random_png fills a PngPicture with seeded random
 * rows and, for palette pictures, a palette. png_chunk frames arbitrary data as a raw chunk. The
 * encoder and the generator size rows the same way through bits_per_pixel, so a picture from
 * random_png holds exactly the rows encode_png reads.
 */
#include "tests/support/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <random>

namespace test {
namespace {

// libpng's write callback: the io pointer is the string given to png_set_write_fn, so the blocks
// accumulate in the order libpng emits them.
void append(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Appending to a string leaves nothing to flush.
void no_flush(png_structp) {}

// Any colour type not listed counts as four channels (RGB with alpha). For example, 16-bit gray
// with alpha gives 2 * 16 = 32 bits.
int bits_per_pixel(int bit_depth, int colour_type)
{
    const int channels = colour_type == PNG_COLOR_TYPE_GRAY || colour_type == PNG_COLOR_TYPE_PALETTE ? 1
                         : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA                                 ? 2
                         : colour_type == PNG_COLOR_TYPE_RGB                                        ? 3
                                                                                                    : 4;
    return channels * bit_depth;
}

}  // namespace

std::string encode_png(const PngPicture& picture)
{
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp to here; the structs are freed and an empty string is
    // returned rather than partial bytes.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // Must precede png_write_info so the signature and header reach the string.
    png_set_write_fn(png, &bytes, append, no_flush);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bit_depth, picture.colour_type,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!picture.palette.empty()) {
        // Three bytes per entry; an incomplete trailing triple is dropped, e.g. 7 bytes make 2
        // colours.
        std::vector<png_color> colours(picture.palette.size() / 3);
        for (size_t i = 0; i < colours.size(); ++i)
            colours[i] = {picture.palette[3 * i], picture.palette[3 * i + 1], picture.palette[3 * i + 2]};
        png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    }
    if (!picture.trns.empty()) {
        if (picture.colour_type == PNG_COLOR_TYPE_PALETTE) {
            // For palette pictures, trns is one alpha per palette index.
            png_set_tRNS(png, info, picture.trns.data(), static_cast<int>(picture.trns.size()), nullptr);
        } else {
            // Otherwise trns gives the key colour; gray takes the first byte.
            png_color_16 key{};
            key.red = picture.trns[0];
            key.green = picture.trns[1];
            key.blue = picture.trns[2];
            key.gray = picture.trns[0];
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    // Bits per row, rounded up to whole bytes: width 5 in 1-bit gray gives (5 + 7) / 8 = 1 byte,
    // and width 3 in 16-bit RGB gives (144 + 7) / 8 = 18.
    const size_t row_bytes = (static_cast<size_t>(picture.width) *
                                  bits_per_pixel(picture.bit_depth, picture.colour_type) + 7) / 8;
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y)
        rows[y] = const_cast<png_bytep>(picture.rows.data()) + y * row_bytes;
    png_write_image(png, rows.data());
    // Writes the trailing chunks, ending with IEND.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

PngPicture random_png(uint32_t width, uint32_t height, int bit_depth, int colour_type, uint32_t seed)
{
    PngPicture picture;
    picture.width = width;
    picture.height = height;
    picture.bit_depth = bit_depth;
    picture.colour_type = colour_type;
    // The same seed yields the same picture, so a failing case can be repeated.
    std::mt19937 random(seed);
    const size_t row_bytes = (static_cast<size_t>(width) * bits_per_pixel(bit_depth, colour_type) + 7) / 8;
    picture.rows.resize(row_bytes * height);
    for (uint8_t& byte : picture.rows) byte = static_cast<uint8_t>(random());
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        // A full palette of 1 << bit_depth entries, e.g. 16 entries (48 bytes) at depth 4, so
        // every index a random row byte can hold has a colour.
        picture.palette.resize(3 * (size_t{1} << bit_depth));
        for (uint8_t& byte : picture.palette) byte = static_cast<uint8_t>(random());
    }
    return picture;
}

std::string png_chunk(const char type[4], const std::string& data)
{
    std::string chunk;
    const uint32_t length = static_cast<uint32_t>(data.size());
    // The length is big-endian, most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(length >> shift);
    chunk.append(type, 4);
    chunk += data;
    // The CRC covers the type and the data but not the length field.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(crc >> shift);
    return chunk;
}

}  // namespace test
