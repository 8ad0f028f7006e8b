/*
 * Gives each test picture a distinct RGB565 colour derived from its position in picture_names,
 * writes the pictures as solid-colour PNGs, and reads rendered pages back through those colours.
 * Expected builds a black page with clipped rectangles, and differences compares it with an actual
 * page. to_page turns a screenshot's 8-bit RGB back into RGB565 words. describe scans two rows
 * into runs of colour and names each run by finding the picture with that colour.
 */
#include "tests/support/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "chargescreen/screen/composer.h"

namespace test {

const std::vector<std::string>& picture_names()
{
    // Built once, on the first call.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all(std::begin(SCREEN_IMAGE_NAMES), std::end(SCREEN_IMAGE_NAMES));
        for (const auto& set : DIGIT_SET_NAMES) all.insert(all.end(), std::begin(set), std::end(set));
        return all;
    }();
    return names;
}

uint16_t colour_of(const std::string& name)
{
    const auto& names = picture_names();
    const auto found = std::find(names.begin(), names.end(), name);
    EXPECT_NE(found, names.end()) << name;
    // Example: index 0 gives 0x1000 and index 2 gives 0x1246. An unknown name fails the test yet
    // still yields the colour for index names.size().
    return static_cast<uint16_t>(0x1000 + 0x0123 * (found - names.begin()));
}

void write_picture(const std::string& dir, const std::string& name, int w, int h, uint16_t colour)
{
    sim::Picture picture;
    picture.width = w;
    picture.height = h;
    // Each RGB565 field is shifted into the top bits of a byte with the low bits zero, so to_page
    // recovers the word exactly. For example, 0x1000 gives red 16, green 0 and blue 0, and 16 >> 3
    // << 11 is 0x1000 again.
    for (int i = 0; i < w * h; ++i) {
        picture.rgb.push_back(static_cast<uint8_t>((colour >> 11) << 3));
        picture.rgb.push_back(static_cast<uint8_t>(((colour >> 5) & 0x3f) << 2));
        picture.rgb.push_back(static_cast<uint8_t>((colour & 0x1f) << 3));
    }
    std::string error;
    // The directory is single-quoted for the shell; a failed ASSERT returns from this helper only.
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(sim::write_png(dir + "/" + name + ".png", picture, error), 0) << error;
}

void write_pictures(const std::string& dir, const PictureSizes& s)
{
    for (const std::string& name : picture_names()) {
        int w = s.digit_w, h = s.digit_h;
        // Names starting with charging_ take the frame size and error takes its own size. Any name
        // containing percent keeps the digit height with the percent width, and everything else
        // takes the digit size.
        if (name.rfind("charging_", 0) == 0) w = s.frame_w, h = s.frame_h;
        else if (name == "error") w = s.error_w, h = s.error_h;
        else if (name.find("percent") != std::string::npos) w = s.percent_w;
        write_picture(dir, name, w, h, colour_of(name));
    }
}

Expected::Expected(int width, int height)
{
    page.width = width;
    page.height = height;
    page.pixels.assign(static_cast<size_t>(width) * height, 0);
}

Expected& Expected::rect(int x, int y, int w, int h, uint16_t colour)
{
    // Clipped to the page: x = -2, w = 5 on a page 10 wide fills columns 0 to 2.
    for (int row = std::max(y, 0); row < std::min(y + h, page.height); ++row)
        for (int column = std::max(x, 0); column < std::min(x + w, page.width); ++column)
            page.pixels[static_cast<size_t>(row) * page.width + column] = colour;
    return *this;
}

std::string differences(const sim::Page& expected, const sim::Page& actual)
{
    std::ostringstream out;
    // Sizes that differ end the comparison before any pixel is read.
    if (expected.width != actual.width || expected.height != actual.height) {
        out << "size " << actual.width << "x" << actual.height << ", expected " << expected.width << "x"
            << expected.height;
        return out.str();
    }
    int count = 0;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            if (expected.at(x, y) != actual.at(x, y) && count++ == 0)
                out << "first at (" << x << "," << y << "): 0x" << std::hex << actual.at(x, y) << ", expected 0x"
                    << expected.at(x, y) << std::dec;
    if (count > 0) out << "; " << count << " pixels differ";
    return out.str();
}

sim::Page to_page(const sim::Picture& picture)
{
    sim::Page page;
    page.width = picture.width;
    page.height = picture.height;
    // The i + 2 bound ignores an incomplete trailing triple.
    for (size_t i = 0; i + 2 < picture.rgb.size(); i += 3)
        page.pixels.push_back(static_cast<uint16_t>((picture.rgb[i] >> 3) << 11 | (picture.rgb[i + 1] >> 2) << 5 |
                                                    picture.rgb[i + 2] >> 3));
    return page;
}

namespace {

// Linear reverse lookup; a colour that belongs to no picture is printed as hex.
std::string name_of(uint16_t colour)
{
    for (const std::string& name : picture_names())
        if (colour_of(name) == colour) return name;
    char text[16];
    snprintf(text, sizeof text, "0x%04x", colour);
    return text;
}

}  // namespace

std::string describe(const sim::Page& page, int picture_row, int digit_row, int digit_width)
{
    std::string text;
    auto runs = [&](int row, bool with_edge) {
        std::string part;
        // A row outside the page reads as "-".
        if (row < 0 || row >= page.height) return std::string("-");
        for (int x = 0; x < page.width;) {
            const uint16_t colour = page.at(x, row);
            int end = x;
            while (end < page.width && page.at(end, row) == colour) ++end;
            // Equal digits side by side make one run: one name per digit width.
            const std::string name = name_of(colour);
            // Only on the digit row: three-character names with an underscore in the middle, like
            // y_4, are split. Percent names are longer and never split.
            const bool digit = !with_edge && name.size() == 3 && name[1] == '_';
            // The run is ceiling-divided by the digit width: with a width of 4, a run of 8 pixels
            // names y_4 twice, and a run of 9 names it three times.
            const int repeats = digit ? std::max(1, (end - x + digit_width - 1) / digit_width) : 1;
            // Black runs (colour 0) add nothing.
            for (int i = 0; colour != 0 && i < repeats; ++i) {
                if (!part.empty()) part += " ";
                part += name;
                // On the picture row, each name carries the run's starting column.
                if (with_edge) part += "@" + std::to_string(x);
            }
            x = end;
        }
        return part.empty() ? std::string("-") : part;
    };
    return runs(picture_row, true) + " " + runs(digit_row, false);
}

}  // namespace test
