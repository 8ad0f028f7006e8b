// Preview sheets of the charging screen for people: pages of the simulated panel side by
// side, shrunk, each with a few lines of text under it in a small font of the tool's own
// (the screen itself never shows text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/screenshot.h"

namespace sim {

struct Cell {
    Picture page;
    std::vector<std::string> label;  // lines under the page
};

// A title line, then the rows of cells, each page shrunk `shrink` times (every pixel the
// average of the square it stands for), on grey.
Picture preview_sheet(std::string_view title, const std::vector<std::vector<Cell>>& rows, int shrink);

// Text in the 5 x 8 font, each font pixel `scale` x `scale`, from (x, y) at the top left;
// upper case shows as lower case, anything the font lacks as "?". Clipped to the picture.
void draw_text(Picture& picture, int x, int y, std::string_view text, int scale, const uint8_t (&rgb)[3]);
int text_width(std::string_view text, int scale);
constexpr int FONT_HEIGHT = 8;

}  // namespace sim
