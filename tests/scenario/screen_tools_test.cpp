// The screen's tools: the screenshot and contact-sheet writer, and the resource checker.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/handset.h"
#include "tests/support/png_writer.h"
#include "tests/support/screen.h"

namespace {

// Holds a tool's exit status and everything it printed, with standard error merged into standard
// output. The status stays -1 when the pipe cannot be opened or the tool does not exit normally.
struct Output {
    int status = -1;
    std::string out;
};

// Builds a shell command behind SIM_EMULATOR_PREFIX, putting the tool and each argument in single
// quotes so paths with spaces stay whole. It appends "2>&1" so tests can search warnings and
// results in one text.
Output run_tool(const std::string& tool, const std::vector<std::string>& args)
{
    std::string command = std::string(SIM_EMULATOR_PREFIX) + "'" + tool + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>&1";
    Output result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    const int status = pclose(pipe);
    // A tool ended by a signal gets -1, so tests that expect 0, 1 or 2 fail on it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Collects the text after every "layout: " marker up to its line end; for example "layout: no
// problems\n" gives "no problems".
std::vector<std::string> layout_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find("layout: ", at)) != std::string::npos) {
        // If the last marker has no newline, end is npos and substr takes the rest. Setting at to
        // npos then stops the loop.
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at + 8, end - at - 8));
        at = end;
    }
    return lines;
}

// Runs the handset for 3.5 simulated seconds with every frame saved, then checks three things:
// FBSHOT's picture of the panel, its contact-sheet layout, and its failure on a root with nothing
// to read.
TEST(Screenshot, ShowsThePageOnThePanelAndLaysOutContactSheets)
{
    test::Handset h;
    const std::string frames = h.root() + "/../frames";
    h.line("handset")
        .line("cmdline " + test::q("offmode_charging enable_zcharge=1"))
        .line("framebuffer 60x48 line=64")
        .line("battery capacity=42")
        .line("screenshots " + frames)
        .until(3.5);
    test::write_pictures(h.root() + "/res/offmode_charging_images");
    ASSERT_EQ(h.run().status, 0);

    const std::string shot = h.root() + "/../shot.png";
    // FBSHOT reads the panel from the handset root and writes it as a PNG.
    ASSERT_EQ(run_tool(FBSHOT, {h.root(), shot}).status, 0);
    sim::Picture picture;
    std::string error;
    ASSERT_EQ(sim::read_png(shot, picture, error), 0) << error;
    // The program takes the line length as the width: 64 pixels, picture at (64 - 20) / 2.
    EXPECT_EQ(test::describe(test::to_page(picture), 24, 31), "charging_03@22 w_4 w_2 w_percent");
    sim::Picture last;
    // The sixth saved frame must match the panel as it stands after the run, pixel for pixel.
    ASSERT_EQ(sim::read_png(frames + "/frame-0006.png", last, error), 0) << error;
    EXPECT_EQ(last.rgb, picture.rgb);

    const std::string sheet = h.root() + "/../sheet.png";
    // Each 64x48 frame is halved to 32x24, with a 4-pixel gap around each cell. Two columns hold
    // three frames in two rows: the width is 4 + 2 * (32 + 4) = 76 and the height is 4 + 2 * (24 +
    // 4) = 60.
    ASSERT_EQ(run_tool(FBSHOT, {"--sheet", sheet, "--columns", "2", "--shrink", "2", frames + "/frame-0003.png",
                                frames + "/frame-0004.png", frames + "/frame-0005.png"})
                  .status,
              0);
    ASSERT_EQ(sim::read_png(sheet, picture, error), 0) << error;
    EXPECT_EQ(picture.width, 4 + 2 * (32 + 4));
    EXPECT_EQ(picture.height, 4 + 2 * (24 + 4));
    // A root with no panel to read must make FBSHOT fail.
    EXPECT_NE(run_tool(FBSHOT, {h.root() + "/nothing", shot}).status, 0);
}

// Reads four bytes as a big-endian number; for example 00 00 01 02 gives 258.
uint32_t be32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The chunk's four-letter type and its data, without the length and CRC fields around them.
struct Chunk {
    std::string type;
    std::string data;
};

// The chunks of a PNG file; a failure for a bad signature or CRC.
std::vector<Chunk> png_chunks(const std::string& file)
{
    std::vector<Chunk> chunks;
    EXPECT_EQ(file.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Each chunk has a 4-byte length, a 4-byte type, its data and a 4-byte CRC, so at least 12
    // bytes must remain.
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = be32(file, at);
        Chunk chunk{file.substr(at + 4, 4), file.substr(at + 8, length)};
        // The CRC covers the type and the data but not the length.
        const std::string typed = file.substr(at + 4, 4 + length);
        EXPECT_EQ(be32(file, at + 8 + length),
                  crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())))
            << chunk.type;
        chunks.push_back(chunk);
        at += 12 + length;
    }
    return chunks;
}

// Writes five pages into a journal, asks FBSHOT for an animated PNG at double speed, and checks
// the result. The checks cover chunk order, sequence numbers, each frame's rectangle and delay,
// and the picture that a viewer without animation shows.
TEST(Animation, PlaysTheShownPagesAtTheirPaceWithChangedRectanglesOnly)
{
    test::Handset h;  // only for its temporary directory
    const std::string dir = h.root();
    // A 6x4 RGB picture with every channel 40.
    sim::Picture a{6, 4, std::vector<uint8_t>(6 * 4 * 3, 40)};
    sim::Picture b = a, c = a;
    // b differs from a only in the red of the first pixel.
    b.rgb[0] = 200;
    for (int x = 3; x < 5; ++x) c.rgb[(2 * 6 + x) * 3 + 1] = 99;  // differs from a at (3, 2) and (4, 2)
    std::string error;
    std::ostringstream journal;
    // a twice (one showing), b for no time (never seen), c, then a again until the end.
    const std::vector<std::pair<std::string, const sim::Picture*>> pages = {
        {"0.000", &a}, {"1.000", &a}, {"2.000", &b}, {"2.000", &c}, {"7.000", &a}};
    for (size_t i = 0; i < pages.size(); ++i) {
        const std::string path = dir + "/frame-" + std::to_string(i) + ".png";
        ASSERT_EQ(sim::write_png(path, *pages[i].second, error), 0) << error;
        // Each page is journaled as a frame file plus an fb-page line at the same time; the
        // fb-page lines decide what was shown.
        journal << pages[i].first << " frame " << path << "\n" << pages[i].first << " fb-page 1\n";
    }
    // The end line closes the last showing at 8 s.
    journal << "8.000 end poweroff\n";
    std::ofstream(dir + "/journal") << journal.str();
    const std::string out = dir + "/charging.png";
    const Output run = run_tool(FBSHOT, {"--animation", out, "--speed", "2", dir + "/journal"});
    ASSERT_EQ(run.status, 0) << run.out;

    std::ifstream in(out, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> order;
    std::vector<uint32_t> sequence;
    std::vector<std::string> frames;  // width x height + x + y, delay
    for (const Chunk& chunk : png_chunks(file)) {
        order.push_back(chunk.type);
        if (chunk.type == "acTL") {
            EXPECT_EQ(chunk.data, std::string("\0\0\0\3\0\0\0\0", 8));  // 3 frames, for ever
        }
        // fcTL and fdAT chunks share one running sequence number; the IDAT chunk carries none.
        if (chunk.type == "fcTL" || chunk.type == "fdAT") sequence.push_back(be32(chunk.data, 0));
        if (chunk.type == "fcTL") {
            ASSERT_EQ(chunk.data.size(), 26u);
            // The fcTL fields are: width, height, x and y offset at bytes 4 to 19, the delay
            // numerator and denominator as two 16-bit halves at byte 20, then the dispose and
            // blend bytes.
            frames.push_back(std::to_string(be32(chunk.data, 4)) + "x" + std::to_string(be32(chunk.data, 8)) + "+" +
                             std::to_string(be32(chunk.data, 12)) + "+" + std::to_string(be32(chunk.data, 16)) + " " +
                             std::to_string(be32(chunk.data, 20) >> 16) + "/" +
                             std::to_string(be32(chunk.data, 20) & 0xffff));
            EXPECT_EQ(chunk.data.substr(24), std::string("\0\0", 2));  // kept, replaced
        }
        // Two fcTL chunks seen means this fdAT holds the second frame, the rectangle where c
        // differs from a.
        if (chunk.type == "fdAT" && frames.size() == 2) {
            // The rectangle's pixels, read as a picture of their own: c's two changed pixels.
            const std::string png = file.substr(0, 8) +
                                    test::png_chunk("IHDR", std::string("\0\0\0\2\0\0\0\1\x08\x02\0\0\0", 13)) +
                                    test::png_chunk("IDAT", chunk.data.substr(4)) + test::png_chunk("IEND", "");
            std::ofstream(dir + "/rect.png", std::ios::binary) << png;
            sim::Picture rect;
            ASSERT_EQ(sim::read_png(dir + "/rect.png", rect, error), 0) << error;
            EXPECT_EQ(rect.rgb, (std::vector<uint8_t>{40, 99, 40, 40, 99, 40}));
        }
    }
    // Only three frames are written: the repeated a merges into one showing, and b, shown for no
    // time, is dropped. The first frame lives in IDAT and the other two in fdAT.
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"}));
    EXPECT_EQ(sequence, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    // At twice the pace: a for 2 s, c for 5 s, a for 1 s.
    EXPECT_EQ(frames, (std::vector<std::string>{"6x4+0+0 1000/1000", "2x1+3+2 2500/1000", "2x1+3+2 500/1000"}));
    sim::Picture first;
    ASSERT_EQ(sim::read_png(out, first, error), 0) << error;  // a viewer without animation shows a
    EXPECT_EQ(first.rgb, a.rgb);
}

// Gives each test a fresh directory under /tmp and removes it afterwards; a failed removal fails
// the test.
class ResourceCheck : public ::testing::Test {
protected:
    ResourceCheck()
    {
        char pattern[] = "/tmp/rescheck-test-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~ResourceCheck() override { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_;
};

TEST_F(ResourceCheck, GoodPicturesLoadAndFit)
{
    test::write_pictures(dir_);
    const Output run = run_tool(RESCHECK, {dir_, "60x48"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The columns are: name, load code, pixel format, size and result.
    EXPECT_NE(run.out.find("charging_00    0  RGBX8888  20x10       loaded\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("w_percent      0  RGBX8888  5x6         loaded\n"), std::string::npos) << run.out;
    EXPECT_EQ(layout_lines(run.out), std::vector<std::string>{"no problems"});
    // The checker counts 44 expected pictures; with the full set written, none fails.
    EXPECT_NE(run.out.find("0 of 44 pictures failed to load"), std::string::npos);
}

// Breaks a full set in several ways at once: error is wider than the panel, r_1 is narrower than
// the other digits, and y_percent is taller than its digits. On top of that, two pictures are
// removed and w_3 is not a PNG.
TEST_F(ResourceCheck, BrokenCopyFailsAndNamesEveryProblem)
{
    test::PictureSizes sizes;
    sizes.error_w = 70;
    test::write_pictures(dir_, sizes);
    test::write_picture(dir_, "r_1", 3, 6, test::colour_of("r_1"));
    test::write_picture(dir_, "y_percent", 5, 7, test::colour_of("y_percent"));
    ASSERT_EQ(remove((dir_ + "/charging_07.png").c_str()), 0);
    ASSERT_EQ(remove((dir_ + "/w_percent.png").c_str()), 0);
    FILE* broken = fopen((dir_ + "/w_3.png").c_str(), "w");
    ASSERT_NE(broken, nullptr);
    fputs("GIF89a...", broken);
    fclose(broken);

    const Output run = run_tool(RESCHECK, {dir_, "60x40"});
    // Exit status 1 reports problems; usage errors give 2, as the last test shows.
    EXPECT_EQ(run.status, 1) << run.out;
    // A missing file loads with code -1 and a non-PNG file with -3.
    EXPECT_NE(run.out.find("charging_07   -1  -         -           cannot be opened\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("w_3           -3  -         -           not a PNG file\n"), std::string::npos) << run.out;
    // Layout lines come after load failures are known: a missing picture is reported for what the
    // screen loses, not only as a load error.
    EXPECT_EQ(layout_lines(run.out),
              (std::vector<std::string>{
                  "charging_07 is missing: its state shows only the percentage",
                  "error is 70x10, larger than the 60x40 panel: it is cut off",
                  "r_1 is 3x6, the other red digits 4x6: digits are drawn in cells the size of the ones digit",
                  "y_percent is 7 high, its digits 6: the sign is drawn in a cell as high as the digits",
                  "w_3 is missing: white percentages with this digit show incompletely or not at all",
                  "w_percent is missing: no white percentage is shown",
              }));
    // Only the two removed files and w_3 count as failed loads; the wrong sizes do not.
    EXPECT_NE(run.out.find("3 of 44 pictures failed to load"), std::string::npos);
}

TEST_F(ResourceCheck, ProjectPicturesAndABrokenCopyOfThem)
{
    // The project's own pictures must pass on a 720x1280 panel.
    const Output good = run_tool(RESCHECK, {RES_DIR, "720x1280"});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(layout_lines(good.out), std::vector<std::string>{"no problems"});

    ASSERT_EQ(system(("cp " RES_DIR "/*.png '" + dir_ + "'").c_str()), 0);
    // Cutting charging_03 to 2000 bytes must make it fail with code -6, corrupt or truncated data.
    ASSERT_EQ(truncate((dir_ + "/charging_03.png").c_str(), 2000), 0);
    const Output broken = run_tool(RESCHECK, {dir_, "720x1280"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.out.find("charging_03   -6  -         -           corrupt or truncated PNG data\n"),
              std::string::npos)
        << broken.out;
    EXPECT_NE(broken.out.find("1 of 44 pictures failed to load"), std::string::npos);
}

// The sheet of a 60 x 48 panel is at full size: a title line (10 + 8 rows), then rows of
// cells 60 x 48 with two label lines (20 rows) under each, 8 pixels apart.
TEST_F(ResourceCheck, PreviewShowsEveryKindOfScreenAsTheComposerDrawsIt)
{
    test::write_pictures(dir_);
    const std::string out = dir_ + "/preview.png";
    const Output run = run_tool(RESCHECK, {dir_, "60x48", "--preview", out});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("preview: 24 screens in " + out), std::string::npos) << run.out;
    sim::Picture picture;
    std::string error;
    ASSERT_EQ(sim::read_png(out, picture, error), 0) << error;
    const sim::Page sheet = test::to_page(picture);
    // There are ten columns of 60-pixel cells 8 pixels apart after an 8-pixel margin, so cell
    // (row, column) starts at x = 8 + 68 * column, y = 26 + 84 * row.
    ASSERT_EQ(sheet.width, 8 + 10 * 68);
    ASSERT_EQ(sheet.height, 26 + 3 * 84);
    // Copies one 60x48 cell out of the sheet as a page of its own, so it can be described like a
    // real panel.
    auto shows = [&sheet](int row, int column) {
        sim::Page cell;
        cell.width = 60;
        cell.height = 48;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 60; ++x) cell.pixels.push_back(sheet.at(8 + column * 68 + x, 26 + row * 84 + y));
        return test::describe(cell, 24, 31);
    };
    EXPECT_EQ(shows(0, 0), "charging_00@20 w_2 w_1 w_percent");
    EXPECT_EQ(shows(0, 9), "charging_09@20 w_7 w_1 w_percent");
    EXPECT_EQ(shows(1, 0), "charging_04@20 w_1 w_0 w_0 w_percent");  // full
    EXPECT_EQ(shows(1, 1), "error@20 w_4 w_2 w_percent");
    EXPECT_EQ(shows(1, 2), "charging_02@20 w_4 w_2 w_percent");
    EXPECT_EQ(shows(1, 3), "charging_02@0 w_4 w_2 w_percent");
    EXPECT_EQ(shows(1, 4), "charging_02@40 w_4 w_2 w_percent");
    EXPECT_EQ(shows(2, 0), "charging_02@20 r_5 r_percent");
    EXPECT_EQ(shows(2, 4), "charging_02@20 y_1 y_1 y_percent");
    EXPECT_EQ(shows(2, 8), "charging_02@20 w_1 w_0 w_0 w_percent");
    // Labels in the margin under the cells, none on the pages.
    int ink = 0;
    // Row 26 + 48 + 5 lies in the margin under the first row of cells; any pixel of the label
    // colour there shows labels are drawn outside the pages.
    for (int x = 8; x < 68; ++x) ink += sheet.at(x, 26 + 48 + 5) == 0xef7d;  // (236, 236, 236)
    EXPECT_GT(ink, 0);
}

TEST_F(ResourceCheck, LargePicturesAreNamedWhenTheirMemoryPassesTheBound)
{
    test::write_pictures(dir_);
    const Output small = run_tool(RESCHECK, {dir_, "60x48"});
    // Decoded pictures are counted at four bytes per pixel, and MB here means 1048576 bytes.
    EXPECT_NE(small.out.find("memory: the decoded pictures take 0.0 MB (13448 bytes)\n"), std::string::npos) << small.out;
    EXPECT_EQ(small.out.find("warning"), std::string::npos);

    // At four bytes per pixel, 4200 x 4100 takes 68,880,000 bytes. The total rises from 13448 to
    // 68,892,648, so the replaced error picture took 800 bytes. 65.7 MB passes the 64 MB bound of
    // 67,108,864 bytes.
    sim::Picture large{4200, 4100, std::vector<uint8_t>(4200 * 4100 * 3, 0)};
    std::string error;
    ASSERT_EQ(sim::write_png(dir_ + "/error.png", large, error), 0) << error;
    const Output run = run_tool(RESCHECK, {dir_, "60x48"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("memory: the decoded pictures take 65.7 MB (68892648 bytes)\n"
                           "memory: warning: more than the 64.0 MB an off-mode phone can spare; the largest: "
                           "error (4200x4100, 65.7 MB)\n"),
              std::string::npos)
        << run.out;
}

TEST_F(ResourceCheck, PercentageBelowTheBottomAndUsage)
{
    test::PictureSizes sizes;
    // Frames 30 high on a 34-high panel leave too little room, so the percentage under each frame
    // reaches below the bottom.
    sizes.frame_h = 30;
    test::write_pictures(dir_, sizes);
    const Output run = run_tool(RESCHECK, {dir_, "60x34"});
    EXPECT_EQ(run.status, 0);
    const auto lines = layout_lines(run.out);
    ASSERT_EQ(lines.size(), 30u);  // three sets under ten frames
    EXPECT_EQ(lines[0], "the red percentage under charging_00 (rows 32 to 37) reaches below the panel");
    // A missing panel size and a missing directory are usage errors, with status 2.
    EXPECT_EQ(run_tool(RESCHECK, {dir_}).status, 2);
    EXPECT_EQ(run_tool(RESCHECK, {dir_ + "/none", "60x34"}).status, 2);
}

}  // namespace
