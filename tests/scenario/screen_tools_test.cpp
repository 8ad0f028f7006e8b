// The screen's tools: the screenshot and contact-sheet writer, and the resource checker.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/handset.h"
#include "tests/support/screen.h"

namespace {

struct Output {
    int status = -1;
    std::string out;
};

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
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> layout_lines(const std::string& out)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find("layout: ", at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at + 8, end - at - 8));
        at = end;
    }
    return lines;
}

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
    ASSERT_EQ(run_tool(FBSHOT, {h.root(), shot}).status, 0);
    sim::Picture picture;
    std::string error;
    ASSERT_EQ(sim::read_png(shot, picture, error), 0) << error;
    // The program takes the line length as the width: 64 pixels, picture at (64 - 20) / 2.
    EXPECT_EQ(test::describe(test::to_page(picture), 24, 31), "charging_03@22 w_4 w_2 w_percent");
    sim::Picture last;
    ASSERT_EQ(sim::read_png(frames + "/frame-0006.png", last, error), 0) << error;
    EXPECT_EQ(last.rgb, picture.rgb);

    const std::string sheet = h.root() + "/../sheet.png";
    ASSERT_EQ(run_tool(FBSHOT, {"--sheet", sheet, "--columns", "2", "--shrink", "2", frames + "/frame-0003.png",
                                frames + "/frame-0004.png", frames + "/frame-0005.png"})
                  .status,
              0);
    ASSERT_EQ(sim::read_png(sheet, picture, error), 0) << error;
    EXPECT_EQ(picture.width, 4 + 2 * (32 + 4));
    EXPECT_EQ(picture.height, 4 + 2 * (24 + 4));
    EXPECT_NE(run_tool(FBSHOT, {h.root() + "/nothing", shot}).status, 0);
}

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
    EXPECT_NE(run.out.find("charging_00    0  RGBX8888  20x10       loaded\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("w_percent      0  RGBX8888  5x6         loaded\n"), std::string::npos) << run.out;
    EXPECT_EQ(layout_lines(run.out), std::vector<std::string>{"no problems"});
    EXPECT_NE(run.out.find("0 of 44 pictures failed to load"), std::string::npos);
}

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
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("charging_07   -1  -         -           cannot be opened\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("w_3           -3  -         -           not a PNG file\n"), std::string::npos) << run.out;
    EXPECT_EQ(layout_lines(run.out),
              (std::vector<std::string>{
                  "charging_07 is missing: its state shows only the percentage",
                  "error is 70x10, larger than the 60x40 panel: it is cut off",
                  "r_1 is 3x6, the other red digits 4x6: digits are drawn in cells the size of the ones digit",
                  "y_percent is 7 high, its digits 6: the sign is drawn in a cell as high as the digits",
                  "w_3 is missing: white percentages with this digit show incompletely or not at all",
                  "w_percent is missing: no white percentage is shown",
              }));
    EXPECT_NE(run.out.find("3 of 44 pictures failed to load"), std::string::npos);
}

TEST_F(ResourceCheck, ProjectPicturesAndABrokenCopyOfThem)
{
    const Output good = run_tool(RESCHECK, {RES_DIR, "720x1280"});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(layout_lines(good.out), std::vector<std::string>{"no problems"});

    ASSERT_EQ(system(("cp " RES_DIR "/*.png '" + dir_ + "'").c_str()), 0);
    ASSERT_EQ(truncate((dir_ + "/charging_03.png").c_str(), 2000), 0);
    const Output broken = run_tool(RESCHECK, {dir_, "720x1280"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.out.find("charging_03   -6  -         -           corrupt or truncated PNG data\n"),
              std::string::npos)
        << broken.out;
    EXPECT_NE(broken.out.find("1 of 44 pictures failed to load"), std::string::npos);
}

TEST_F(ResourceCheck, PercentageBelowTheBottomAndUsage)
{
    test::PictureSizes sizes;
    sizes.frame_h = 30;
    test::write_pictures(dir_, sizes);
    const Output run = run_tool(RESCHECK, {dir_, "60x34"});
    EXPECT_EQ(run.status, 0);
    const auto lines = layout_lines(run.out);
    ASSERT_EQ(lines.size(), 30u);  // three sets under ten frames
    EXPECT_EQ(lines[0], "the red percentage under charging_00 (rows 32 to 37) reaches below the panel");
    EXPECT_EQ(run_tool(RESCHECK, {dir_}).status, 2);
    EXPECT_EQ(run_tool(RESCHECK, {dir_ + "/none", "60x34"}).status, 2);
}

}  // namespace
