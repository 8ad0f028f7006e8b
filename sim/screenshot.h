// Pictures of the simulated panel: the page the framebuffer shows, PNG files, contact sheets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// An RGB565 page as the panel shows it: `width` x `height` words, row after row.
struct Page {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;
    uint16_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// 8-bit RGB, 3 bytes a pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// The page the simulated framebuffer under `root` shows now (its shown page and mode are
// kept in "/sys/class/graphics/fb0/"). 0, or -1 with `error` set.
int shown_page(const std::string& root, Page& page, std::string& error);
// RGB565 widened to 8 bits a channel (the low bits repeat the high ones: 31 becomes 255).
Picture to_picture(const Page& page);
int write_png(const std::string& path, const Picture& picture, std::string& error);
int read_png(const std::string& path, Picture& picture, std::string& error);
// Pictures scaled down by `shrink` and laid out in rows of `columns`, on grey.
Picture contact_sheet(const std::vector<Picture>& pictures, int columns, int shrink);

}  // namespace sim
