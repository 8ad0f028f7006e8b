/*
 * Reads the page the simulated framebuffer shows, turns its RGB565 words into 8-bit RGB, writes
 * and reads PNG files through libpng's simplified API, and tiles pictures onto a contact sheet.
 * Data flows from shown_page's Page through to_picture into Pictures, which write_png stores and
 * contact_sheet combines; read_png yields Pictures from files. Each call that can fail returns -1
 * with a message in `error`, and its outputs may then be partly filled.
 */
#include "sim/screenshot.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

constexpr const char* FB_SYSFS = "/sys/class/graphics/fb0/";

// Takes the whole file as it is, trailing newline included, which the sscanf formats below
// tolerate; -1 only when the file cannot be opened.
int read_text(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
    return 0;
}

// Moves a `bits`-wide value to the top of a byte and fills the low bits with its own top bits: 5
// bits of 31 give 248|7 = 255, of 16 give 128|4 = 132; 6 bits of 63 give 252|3 = 255.
uint8_t widen(unsigned value, int bits) { return static_cast<uint8_t>((value << (8 - bits)) | (value >> (2 * bits - 8))); }

}  // namespace

int shown_page(const std::string& root, Page& page, std::string& error)
{
    const std::string dir = root + FB_SYSFS;
    std::string mode, stride, pan, depth;
    if (read_text(dir + "mode", mode) || read_text(dir + "stride", stride) || read_text(dir + "pan", pan) ||
        read_text(dir + "bits_per_pixel", depth)) {
        error = "no simulated framebuffer under " + root;
        return -1;
    }
    unsigned width = 0, height = 0, line_length = 0, xoffset = 0, yoffset = 0, bpp = 0;
    // The mode must start "U:WxH" and the pan must be "X,Y"; text after the matched part is
    // ignored.
    if (sscanf(mode.c_str(), "U:%ux%u", &width, &height) != 2 || sscanf(stride.c_str(), "%u", &line_length) != 1 ||
        sscanf(pan.c_str(), "%u,%u", &xoffset, &yoffset) != 2 || sscanf(depth.c_str(), "%u", &bpp) != 1) {
        error = "unreadable framebuffer state in " + dir;
        return -1;
    }
    if (bpp != 16) {
        error = "the framebuffer is at " + std::to_string(bpp) + " bits a pixel, not RGB565";
        return -1;
    }
    // A row cannot hold more pixels than its line has at two bytes each: a 1440-byte line allows
    // at most 720.
    width = std::min(width, line_length / 2);
    std::ifstream memory(dir + "memory", std::ios::binary);
    if (!memory) {
        error = "no framebuffer memory in " + dir;
        return -1;
    }
    page.width = static_cast<int>(width);
    page.height = static_cast<int>(height);
    page.pixels.assign(static_cast<size_t>(width) * height, 0);
    std::vector<char> line(line_length);
    for (unsigned y = 0; y < height; ++y) {
        // Each row is read on its own at (yoffset + y) * line_length, so a pan of 1280 rows shows
        // the second page of the memory.
        memory.seekg(static_cast<std::streamoff>(static_cast<uint64_t>(yoffset + y) * line_length));
        if (!memory.read(line.data(), line_length)) {
            error = "the shown page reaches past the framebuffer memory";
            return -1;
        }
        // Only the first width * 2 bytes of a line are kept, so padding at its end is dropped; the
        // bytes land in the words in host order.
        memcpy(&page.pixels[static_cast<size_t>(y) * width], line.data(), width * 2);
    }
    return 0;
}

Picture to_picture(const Page& page)
{
    Picture picture;
    picture.width = page.width;
    picture.height = page.height;
    picture.rgb.reserve(page.pixels.size() * 3);
    // Bits 15-11 are red, 10-5 green and 4-0 blue.
    for (uint16_t word : page.pixels) {
        picture.rgb.push_back(widen(word >> 11, 5));
        picture.rgb.push_back(widen((word >> 5) & 0x3f, 6));
        picture.rgb.push_back(widen(word & 0x1f, 5));
    }
    return picture;
}

int write_png(const std::string& path, const Picture& picture, std::string& error)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 means packed rows of width * 3 bytes, so `rgb` must hold width * height *
    // 3 bytes.
    if (!png_image_write_to_file(&image, path.c_str(), 0, picture.rgb.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        return -1;
    }
    return 0;
}

int read_png(const std::string& path, Picture& picture, std::string& error)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = path + ": " + image.message;
        return -1;
    }
    // Set after the header is read, so libpng converts whatever the file holds to 8-bit RGB, and
    // PNG_IMAGE_SIZE then gives the byte count of that form.
    image.format = PNG_FORMAT_RGB;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return -1;
    }
    return 0;
}

Picture contact_sheet(const std::vector<Picture>& pictures, int columns, int shrink)
{
    constexpr int GAP = 4;
    constexpr uint8_t GREY = 96;
    Picture sheet;
    // Empty input, no columns or no shrink give a 0 x 0 sheet with no pixels.
    if (pictures.empty() || columns < 1 || shrink < 1) return sheet;
    int cell_width = 1;
    int cell_height = 1;
    for (const Picture& p : pictures) {
        // Every cell is as large as the largest shrunk picture, and at least 1 x 1.
        cell_width = std::max(cell_width, p.width / shrink);
        cell_height = std::max(cell_height, p.height / shrink);
    }
    const int count = static_cast<int>(pictures.size());
    const int used_columns = std::min(columns, count);
    // Rows round up: 3 pictures in 2 columns make 2 rows, the second with one grey cell. With
    // 720x1280 pictures and shrink 4 the cells are 180x320 and the sheet 2 * 184 + 4 = 372 wide, 2
    // * 324 + 4 = 652 high.
    const int rows = (count + columns - 1) / columns;
    sheet.width = used_columns * (cell_width + GAP) + GAP;
    sheet.height = rows * (cell_height + GAP) + GAP;
    sheet.rgb.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, GREY);
    for (int i = 0; i < count; ++i) {
        const Picture& p = pictures[static_cast<size_t>(i)];
        const int left = GAP + (i % columns) * (cell_width + GAP);
        const int top = GAP + (i / columns) * (cell_height + GAP);
        // Every shrink-th pixel of every shrink-th row is taken, with no averaging; a smaller
        // picture sits at its cell's top left with grey around it.
        for (int y = 0; y < p.height / shrink; ++y)
            for (int x = 0; x < p.width / shrink; ++x) {
                const uint8_t* from = &p.rgb[(static_cast<size_t>(y) * shrink * p.width + static_cast<size_t>(x) * shrink) * 3];
                uint8_t* to = &sheet.rgb[(static_cast<size_t>(top + y) * sheet.width + left + x) * 3];
                memcpy(to, from, 3);
            }
    }
    return sheet;
}

}  // namespace sim
