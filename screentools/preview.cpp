/*
 * Builds preview sheets and draws text in a built-in bitmap font. preview_sheet first measures
 * every cell to fix one cell size, the font scale and the sheet's size. It then paints the sheet
 * grey, writes the title with draw_text, and places each page with shrink_into and its label lines
 * with draw_text. draw_text looks up each character with glyph and paints its ink through fill,
 * which clips to the picture; shrink_into does not clip and relies on the sheet being laid out
 * large enough.
 */
#include "screentools/preview.h"

#include <algorithm>
#include <cctype>

namespace sim {
namespace {

// One character's bitmap: FONT_HEIGHT rows of GLYPH_WIDTH characters each.
struct Glyph {
    char c;
    const char* rows[FONT_HEIGHT];  // '#' is ink
};
constexpr int GLYPH_WIDTH = 5;
// Each character takes its five columns plus one blank column before the next.
constexpr int ADVANCE = GLYPH_WIDTH + 1;

// Lower case, digits and the few signs the labels use; the baseline is the seventh row.
constexpr Glyph FONT[] = {
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", "....."}},
    {'b', {"#....", "#....", "####.", "#...#", "#...#", "#...#", "####.", "....."}},
    {'c', {".....", ".....", ".###.", "#....", "#....", "#....", ".###.", "....."}},
    {'d', {"....#", "....#", ".####", "#...#", "#...#", "#...#", ".####", "....."}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###.", "....."}},
    {'f', {"..##.", ".#...", "####.", ".#...", ".#...", ".#...", ".#...", "....."}},
    {'g', {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "####.", "#...#", "#...#", "#...#", "#...#", "....."}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###.", "....."}},
    {'j', {"...#.", ".....", "..##.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "....."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#.#.#", "#...#", "....."}},
    {'n', {".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#", "....."}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###.", "....."}},
    {'p', {".....", ".....", "####.", "#...#", "#...#", "####.", "#....", "#...."}},
    {'q', {".....", ".....", ".####", "#...#", "#...#", ".####", "....#", "....#"}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#....", "....."}},
    {'s', {".....", ".....", ".####", "#....", ".###.", "....#", "####.", "....."}},
    {'t', {".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##.", "....."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#", "....."}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#..", "....."}},
    {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#.", "....."}},
    {'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "....."}},
    {'y', {".....", ".....", "#...#", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####", "....."}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###.", "....."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###.", "....."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####", "....."}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###.", "....."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#.", "....."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###.", "....."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###.", "....."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#...", "....."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###.", "....."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##..", "....."}},
    {'%', {"##...", "##..#", "...#.", "..#..", ".#...", "#..##", "...##", "....."}},
    {'_', {".....", ".....", ".....", ".....", ".....", ".....", "#####", "....."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##..", "....."}},
    {',', {".....", ".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", ".....", "....."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#.", "....."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#...", "....."}},
    {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", ".....", "....."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", ".....", "....."}},
    {'?', {".###.", "#...#", "...#.", "..#..", "..#..", ".....", "..#..", "....."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", ".....", "....."}},
};

// Searches FONT linearly after folding to lower case. A space has no glyph, so draw_text only
// advances past it. Any other missing character falls back to the '?' entry, which FONT holds, so
// the recursion ends after one step.
const Glyph* glyph(char c)
{
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const Glyph& g : FONT)
        if (g.c == c) return &g;
    return c == ' ' ? nullptr : glyph('?');
}

constexpr int GAP = 8;
constexpr uint8_t GREY = 96;
constexpr uint8_t TEXT[3] = {236, 236, 236};

// Paints a w x h rectangle clamped on all four sides to the picture, so glyphs at an edge are cut
// rather than written outside the pixel buffer.
void fill(Picture& picture, int x, int y, int w, int h, const uint8_t (&rgb)[3])
{
    for (int row = std::max(y, 0); row < std::min(y + h, picture.height); ++row)
        for (int column = std::max(x, 0); column < std::min(x + w, picture.width); ++column)
            std::copy(rgb, rgb + 3, &picture.rgb[(static_cast<size_t>(row) * picture.width + column) * 3]);
}

// `from` shrunk `shrink` times into `to` at (left, top).
void shrink_into(Picture& to, int left, int top, const Picture& from, int shrink)
{
    // Pixels left over at the right and bottom are dropped: a 481-pixel-wide page shrunk 8 times
    // gives 60 columns and ignores the last one.
    const int w = from.width / shrink, h = from.height / shrink;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned sum[3] = {0, 0, 0};
            for (int dy = 0; dy < shrink; ++dy) {
                const uint8_t* p = &from.rgb[(static_cast<size_t>(y * shrink + dy) * from.width + x * shrink) * 3];
                // The shrink pixels of one source row are contiguous at 3 bytes each, so dx % 3
                // sorts the bytes into the R, G and B sums.
                for (int dx = 0; dx < shrink * 3; ++dx) sum[dx % 3] += p[dx];
            }
            uint8_t* q = &to.rgb[(static_cast<size_t>(top + y) * to.width + left + x) * 3];
            const unsigned n = static_cast<unsigned>(shrink * shrink);
            // Adding n / 2 rounds the average: with shrink 2 a sum of 7 gives (7 + 2) / 4 = 2.
            for (int i = 0; i < 3; ++i) q[i] = static_cast<uint8_t>((sum[i] + n / 2) / n);
        }
}

}  // namespace

// Ink width without the blank column after the last character: "abc" at scale 2 is (3 x 6 - 1) x 2
// = 34.
int text_width(std::string_view text, int scale)
{
    return text.empty() ? 0 : (static_cast<int>(text.size()) * ADVANCE - 1) * scale;
}

void draw_text(Picture& picture, int x, int y, std::string_view text, int scale, const uint8_t (&rgb)[3])
{
    for (char c : text) {
        if (const Glyph* g = glyph(c))
            for (int row = 0; row < FONT_HEIGHT; ++row)
                for (int column = 0; column < GLYPH_WIDTH; ++column)
                    if (g->rows[row][column] == '#')
                        fill(picture, x + column * scale, y + row * scale, scale, scale, rgb);
        // The pen advances for every character, so a space still takes a full advance.
        x += ADVANCE * scale;
    }
}

Picture preview_sheet(std::string_view title, const std::vector<std::vector<Cell>>& rows, int shrink)
{
    Picture sheet;
    // Keeps the divisions below away from zero and negative shrinks.
    shrink = std::max(shrink, 1);
    // Starting at 1 keeps the sheet at least one cell pixel wide and high, even with no rows or
    // pages smaller than shrink.
    int cell_w = 1, cell_h = 1, lines = 0;
    size_t columns = 1;
    for (const auto& row : rows) {
        // Columns come from the longest row; shorter rows leave grey space at their right.
        columns = std::max(columns, row.size());
        for (const Cell& cell : row) {
            cell_w = std::max(cell_w, cell.page.width / shrink);
            cell_h = std::max(cell_h, cell.page.height / shrink);
            lines = std::max(lines, static_cast<int>(cell.label.size()));
        }
    }
    // Labels as large as the cells allow for about 15 characters a line.
    const int scale = std::max(1, std::min(3, cell_w / (15 * ADVANCE)));
    const int line_h = (FONT_HEIGHT + 2) * scale;
    const int label_h = lines * line_h;
    const int title_h = title.empty() ? 0 : line_h + GAP;
    // Each cell is followed by a gap, and one more gap borders the left: 3 columns of 100-pixel
    // cells make 3 x 108 + 8 = 332.
    sheet.width = static_cast<int>(columns) * (cell_w + GAP) + GAP;
    // Every row is as tall as the tallest page, plus room for the most label lines any cell has,
    // plus two gaps.
    sheet.height = title_h + static_cast<int>(rows.size()) * (cell_h + label_h + 2 * GAP) + GAP;
    // assign fills every byte, so all three channels get 96.
    sheet.rgb.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, GREY);
    // An empty title draws nothing, matching title_h of 0.
    draw_text(sheet, GAP, GAP, title, scale, TEXT);

    // A line of room characters can reach at most half a gap past its cell: cells 180 wide at
    // scale 2 give (180 + 4) / 12 = 15.
    const int room = (cell_w + GAP / 2) / (ADVANCE * scale);  // characters a label line may have
    for (size_t r = 0; r < rows.size(); ++r) {
        const int top = GAP + title_h + static_cast<int>(r) * (cell_h + label_h + 2 * GAP);
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const Cell& cell = rows[r][c];
            const int left = GAP + static_cast<int>(c) * (cell_w + GAP);
            // A page smaller than the largest sits at its cell's top-left corner.
            shrink_into(sheet, left, top, cell.page, shrink);
            for (size_t l = 0; l < cell.label.size(); ++l)
                draw_text(sheet, left, top + cell_h + GAP / 2 + static_cast<int>(l) * line_h,
                          std::string_view(cell.label[l]).substr(0, static_cast<size_t>(room)), scale, TEXT);
        }
    }
    return sheet;
}

}  // namespace sim
