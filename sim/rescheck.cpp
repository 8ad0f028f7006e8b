// The resource checker for ROM maintainers: loads the charging screen's 44 pictures from a
// directory with chargescreen's own loader, as the phone would from
// "/res/offmode_charging_images/", and reports per picture the loader's result, the pixel
// format and the size; then what the screen would get wrong with them on a panel of the
// given size. Exit status 1 when any picture fails to load, 2 on a usage error.
//
//   rescheck DIR WIDTHxHEIGHT
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "chargescreen/screen/composer.h"
#include "chargescreen/screen/image.h"
#include "sim/sim.h"

namespace {

// Turns load_image's result code into the text printed beside it; codes outside 0 to -8 print as
// an unknown result.
const char* meaning(int code)
{
    switch (code) {
    case 0: return "loaded";
    case -1: return "cannot be opened";
    case -2: return "shorter than 8 bytes: no PNG header";
    case -3: return "not a PNG file";
    case -4: return "the PNG reader cannot be created";
    case -5: return "the PNG information record cannot be created";
    case -6: return "corrupt or truncated PNG data";
    case -7: return "unsupported kind of PNG: 8-bit RGB, RGBA or palette, not interlaced, is needed";
    case -8: return "too large, or no memory for it";
    default: return "unknown result";
    }
}

// A picture that failed to load has no surface and shows "-" in the format column.
const char* format_name(const Surface* s)
{
    if (s == nullptr) return "-";
    switch (s->format) {
    case RGBA8888: return "RGBA8888";
    case RGBX8888: return "RGBX8888";
    case RGB565: return "RGB565";
    default: return "?";
    }
}

// One picture's name, load result and surface; surface stays null when loading failed, and size()
// then prints "-".
struct Loaded {
    std::string name;
    int code = -1;
    Surface* surface = nullptr;
    int width() const { return surface_width(surface); }
    int height() const { return surface_height(surface); }
    std::string size() const { return surface ? std::to_string(width()) + "x" + std::to_string(height()) : "-"; }
};

// Layout findings gathered by the checks and printed together after the load table.
std::vector<std::string> problems;

void problem(const std::string& text) { problems.push_back(text); }

// The size most of the loaded pictures share, or (0, 0) when none loaded.
std::pair<int, int> common_size(const std::vector<Loaded>& pictures)
{
    // Counts only loaded pictures. The map runs in ascending size order and only a strictly larger
    // count replaces the best, so a tie goes to the smaller width: two 18x30 and two 20x30 digits
    // give 18x30.
    std::map<std::pair<int, int>, int> counts;
    for (const Loaded& p : pictures)
        if (p.surface) ++counts[{p.width(), p.height()}];
    std::pair<int, int> best{0, 0};
    int most = 0;
    for (const auto& [size, count] : counts)
        if (count > most) most = count, best = size;
    return best;
}

// Expects the set's digits before index PERCENT_SIGN and the percent sign at it; reports missing
// pictures, then checks sizes against the digits' common size.
void check_set(const char* colour, const std::vector<Loaded>& set, const std::vector<Loaded>& images, int W, int H)
{
    const std::vector<Loaded> digits(set.begin(), set.begin() + PERCENT_SIGN);
    const Loaded& sign = set[PERCENT_SIGN];
    for (const Loaded& digit : digits)
        if (!digit.surface)
            problem(digit.name + " is missing: " + colour + " percentages with this digit show incompletely or not at all");
    if (!sign.surface) problem(sign.name + " is missing: no " + std::string(colour) + " percentage is shown");

    const auto [s, d] = common_size(digits);
    // With no digit loaded there is no size to compare against, so the size checks are skipped.
    if (s == 0) return;
    for (const Loaded& digit : digits)
        if (digit.surface && (digit.width() != s || digit.height() != d))
            problem(digit.name + " is " + digit.size() + ", the other " + colour + " digits " + std::to_string(s) + "x" +
                    std::to_string(d) + ": digits are drawn in cells the size of the ones digit");
    if (!sign.surface) return;
    if (sign.height() != d)
        problem(sign.name + " is " + std::to_string(sign.height()) + " high, its digits " + std::to_string(d) +
                ": the sign is drawn in a cell as high as the digits");
    // Three digit cells plus the sign: digits 40 wide and a sign 30 wide make 150 columns.
    const int block = 3 * s + sign.width();
    if (block > W)
        problem(std::string("the ") + colour + " percentage (3 x " + std::to_string(s) + " + " +
                std::to_string(sign.width()) + " = " + std::to_string(block) + " wide) is wider than the panel");
    for (const Loaded& image : images) {
        // The percentage is taken to start at (H + height) / 2, the row below a picture centred
        // vertically: H 800 and a picture 400 high give row 600, so digits 60 high fill rows 600
        // to 659.
        const int top = (H + image.height()) / 2;
        if (top + d > H)
            problem("the " + std::string(colour) + " percentage under " + image.name + " (rows " + std::to_string(top) +
                    " to " + std::to_string(top + d - 1) + ") reaches below the panel");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int W = 0, H = 0;
    char end = 0;
    // The trailing %c catches text after the height: "480x800" scans 2 fields, while "480x800p"
    // scans 3 and is refused.
    if (argc != 3 || sscanf(argv[2], "%dx%d%c", &W, &H, &end) != 2 || W <= 0 || H <= 0) {
        fprintf(stderr, "usage: rescheck PICTURES_DIR WIDTHxHEIGHT\n");
        return 2;
    }
    // A fresh empty directory serves as the simulated root for this run.
    char root[] = "/tmp/rescheck-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("rescheck: mkdtemp");
        return 2;
    }
    sim::Config config;
    config.root = root;
    config.in_process = true;
    // The simulator is started before the scenario text runs and begun only after it succeeds, so
    // the loader finds the pictures where the phone would.
    sim::start(config);
    std::string error;
    // The directory is quoted so it stays one word of the pictures command.
    if (sim::run_scenario_text("pictures " + sim::quote(argv[1]), error) != 0) {
        fprintf(stderr, "rescheck: %s\n", error.c_str());
        rmdir(root);
        return 2;
    }
    sim::begin();

    printf("pictures in %s for a %dx%d panel\n", argv[1], W, H);
    int failed = 0;
    // Loads and prints one picture; every nonzero result counts toward the failure total and so
    // toward the exit status.
    auto load = [&](const char* name) {
        Loaded picture;
        picture.name = name;
        picture.code = load_image(name, &picture.surface);
        if (picture.code != 0) ++failed;
        printf("%-12s %3d  %-9s %-11s %s\n", name, picture.code, format_name(picture.surface), picture.size().c_str(),
               meaning(picture.code));
        return picture;
    };
    std::vector<Loaded> images;
    for (const char* name : SCREEN_IMAGE_NAMES) images.push_back(load(name));
    std::vector<std::vector<Loaded>> sets(DIGIT_SET_COUNT);
    for (int set = 0; set < DIGIT_SET_COUNT; ++set)
        for (const char* name : DIGIT_SET_NAMES[set]) sets[static_cast<size_t>(set)].push_back(load(name));

    for (const Loaded& image : images) {
        if (!image.surface) {
            problem(image.name + " is missing: its state shows only the percentage");
            continue;
        }
        // Only loaded screen pictures are checked against the panel; one wider or taller than it
        // is reported as cut off.
        if (image.width() > W || image.height() > H)
            problem(image.name + " is " + image.size() + ", larger than the " + std::to_string(W) + "x" +
                    std::to_string(H) + " panel: it is cut off");
    }
    const char* colours[DIGIT_SET_COUNT] = {"red", "yellow", "white"};
    for (int set = 0; set < DIGIT_SET_COUNT; ++set) check_set(colours[set], sets[static_cast<size_t>(set)], images, W, H);

    printf("\n");
    if (problems.empty()) printf("layout: no problems\n");
    for (const std::string& text : problems) printf("layout: %s\n", text.c_str());
    printf("%d of 44 pictures failed to load\n", failed);
    fflush(stdout);
    // Surfaces of pictures that failed are null, and free ignores null.
    for (const Loaded& image : images) free(image.surface);
    for (const auto& set : sets)
        for (const Loaded& digit : set) free(digit.surface);
    rmdir(root);
    return failed > 0 ? 1 : 0;
}
