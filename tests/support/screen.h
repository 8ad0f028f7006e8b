// Test support for the charging screen: pictures of one colour each, the pages expected on
// the panel, and a readable account of what a page shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/screenshot.h"

namespace test {

// The 44 picture names in load order: charging_00..09, error, then r_, y_ and w_ digits
// 0..9 and the percent sign.
const std::vector<std::string>& picture_names();
// Every test picture has a colour of its own, by its name; none is black.
uint16_t colour_of(const std::string& name);

struct PictureSizes {
    int frame_w = 20, frame_h = 10;  // charging_00..09
    int error_w = 20, error_h = 10;
    int digit_w = 4, digit_h = 6;
    int percent_w = 5;
};
// Writes DIR/NAME.png: a w x h RGB picture of one RGB565 colour (exactly representable).
void write_picture(const std::string& dir, const std::string& name, int w, int h, uint16_t colour);
// All 44 test pictures into DIR.
void write_pictures(const std::string& dir, const PictureSizes& sizes = {});

// A page built by hand: black, with rectangles of colour, clipped to the page.
struct Expected {
    sim::Page page;
    Expected(int width, int height);
    Expected& rect(int x, int y, int w, int h, uint16_t colour);
    Expected& picture(const std::string& name, int x, int y, int w, int h) { return rect(x, y, w, h, colour_of(name)); }
};
// Empty when the pages are equal, else where they first differ.
std::string differences(const sim::Page& expected, const sim::Page& actual);

// RGB565 words of a picture read from a PNG the simulator wrote.
sim::Page to_page(const sim::Picture& picture);
// What a page shows, from the test pictures' colours: the picture on row `picture_row` and its
// left edge, then the digits and sign on row `digit_row`, left to right:
// "charging_03@20 y_4 y_2 y_percent". "-" for a row with nothing on it. Equal digits side by
// side are told apart by `digit_width`.
std::string describe(const sim::Page& page, int picture_row, int digit_row, int digit_width = 4);

}  // namespace test
