// The resource checker for ROM maintainers: loads the charging screen's 44 pictures from a
// directory with chargescreen's own loader, as the phone would from
// "/res/offmode_charging_images/", and reports per picture the loader's result, the pixel
// format and the size; then what the screen would get wrong with them on a panel of the
// given size, and the memory the decoded pictures hold. With --preview it also draws every
// kind of screen the pictures give, with chargescreen's own composer on a simulated panel of
// that size, into one labelled sheet. Exit status 1 when any picture fails to load, 2 on a
// usage error or when the preview cannot be written.
//
//   rescheck DIR WIDTHxHEIGHT [--preview OUT.png]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chargescreen/screen/composer.h"
#include "chargescreen/screen/image.h"
#include "screentools/preview.h"
#include "sim/screenshot.h"
#include "sim/sim.h"

namespace {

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

struct Loaded {
    std::string name;
    int code = -1;
    Surface* surface = nullptr;
    int width() const { return surface_width(surface); }
    int height() const { return surface_height(surface); }
    std::string size() const { return surface ? std::to_string(width()) + "x" + std::to_string(height()) : "-"; }
};

std::vector<std::string> problems;

void problem(const std::string& text) { problems.push_back(text); }

// The size most of the loaded pictures share, or (0, 0) when none loaded.
std::pair<int, int> common_size(const std::vector<Loaded>& pictures)
{
    std::map<std::pair<int, int>, int> counts;
    for (const Loaded& p : pictures)
        if (p.surface) ++counts[{p.width(), p.height()}];
    std::pair<int, int> best{0, 0};
    int most = 0;
    for (const auto& [size, count] : counts)
        if (count > most) most = count, best = size;
    return best;
}

void check_set(const char* colour, const std::vector<Loaded>& set, const std::vector<Loaded>& images, int W, int H)
{
    const std::vector<Loaded> digits(set.begin(), set.begin() + PERCENT_SIGN);
    const Loaded& sign = set[PERCENT_SIGN];
    for (const Loaded& digit : digits)
        if (!digit.surface)
            problem(digit.name + " is missing: " + colour + " percentages with this digit show incompletely or not at all");
    if (!sign.surface) problem(sign.name + " is missing: no " + std::string(colour) + " percentage is shown");

    const auto [s, d] = common_size(digits);
    if (s == 0) return;
    for (const Loaded& digit : digits)
        if (digit.surface && (digit.width() != s || digit.height() != d))
            problem(digit.name + " is " + digit.size() + ", the other " + colour + " digits " + std::to_string(s) + "x" +
                    std::to_string(d) + ": digits are drawn in cells the size of the ones digit");
    if (!sign.surface) return;
    if (sign.height() != d)
        problem(sign.name + " is " + std::to_string(sign.height()) + " high, its digits " + std::to_string(d) +
                ": the sign is drawn in a cell as high as the digits");
    const int block = 3 * s + sign.width();
    if (block > W)
        problem(std::string("the ") + colour + " percentage (3 x " + std::to_string(s) + " + " +
                std::to_string(sign.width()) + " = " + std::to_string(block) + " wide) is wider than the panel");
    for (const Loaded& image : images) {
        const int top = (H + image.height()) / 2;
        if (top + d > H)
            problem("the " + std::string(colour) + " percentage under " + image.name + " (rows " + std::to_string(top) +
                    " to " + std::to_string(top + d - 1) + ") reaches below the panel");
    }
}

// The memory chargescreen holds for its pictures for as long as it runs: every picture is
// decoded at start-up and kept, 4 bytes a pixel. An off-mode phone has its memory mostly to
// itself, but the decoding delays the first frame and the pictures are never given back:
// past this the pictures deserve a second look (see the README).
constexpr long long MEMORY_BOUND = 64LL << 20;
constexpr int SURFACE_RECORD = 32;  // the record in front of the pixels

long long memory_of(const Loaded& p)
{
    return p.surface ? SURFACE_RECORD + 4LL * p.width() * p.height() : 0;
}

std::string megabytes(long long bytes)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

void report_memory(const std::vector<const Loaded*>& all)
{
    long long total = 0;
    for (const Loaded* p : all) total += memory_of(*p);
    printf("memory: the decoded pictures take %s (%lld bytes)\n", megabytes(total).c_str(), total);
    if (total <= MEMORY_BOUND) return;
    std::vector<const Loaded*> largest = all;
    std::stable_sort(largest.begin(), largest.end(),
                     [](const Loaded* a, const Loaded* b) { return memory_of(*a) > memory_of(*b); });
    // The few that make up the bulk: at most three, fewer when they already hold half of it.
    std::string names;
    long long named = 0;
    for (size_t i = 0; i < largest.size() && i < 3 && 2 * named < total; ++i) {
        const Loaded& p = *largest[i];
        names += (names.empty() ? "" : ", ") + p.name + " (" + p.size() + ", " + megabytes(memory_of(p)) + ")";
        named += memory_of(p);
    }
    printf("memory: warning: more than the %s an off-mode phone can spare; the largest: %s\n",
           megabytes(MEMORY_BOUND).c_str(), names.c_str());
}

// The page the simulated panel shows now.
sim::Picture shown(const std::string& root)
{
    sim::Page page;
    std::string error;
    if (sim::shown_page(root, page, error) != 0) fprintf(stderr, "rescheck: %s\n", error.c_str());
    return sim::to_picture(page);
}

// Levels at which the frames are shown: white, every digit once, and the narrow 1 beside others.
constexpr int FRAME_LEVELS[SCREEN_IMAGE_COUNT - 1] = {21, 32, 43, 54, 65, 76, 87, 98, 60, 71};
// Each colour set at one, two and three digits.
constexpr int SET_LEVELS[DIGIT_SET_COUNT][3] = {{5, 18, 100}, {9, 11, 100}, {7, 42, 100}};
const char* const COLOURS[DIGIT_SET_COUNT] = {"red", "yellow", "white"};
constexpr int WHITE = 2;

// Every kind of screen, drawn by the composer as chargescreen's main loop would ask for it.
// The composer keeps its placement between calls, and only the last two calls move it.
std::vector<std::vector<sim::Cell>> every_screen(const std::string& root)
{
    auto cell = [&root](std::vector<std::string> label) { return sim::Cell{shown(root), std::move(label)}; };
    auto percent = [](int set, int level) { return std::string(COLOURS[set]) + " " + std::to_string(level) + "%"; };
    std::vector<std::vector<sim::Cell>> rows(3);
    for (int frame = 0; frame < SCREEN_IMAGE_COUNT - 1; ++frame) {
        screen_show_charging(frame, FRAME_LEVELS[frame], WHITE, 0);
        rows[0].push_back(cell({SCREEN_IMAGE_NAMES[frame], percent(WHITE, FRAME_LEVELS[frame])}));
    }
    screen_show_charging(4, 100, WHITE, 0);
    rows[1].push_back(cell({"full", "charging_04"}));
    screen_show_charging(4, 42, WHITE, 0);
    screen_show_image(ERROR_PICTURE, 0);
    rows[1].push_back(cell({"error", "the last level"}));
    for (int set = 0; set < DIGIT_SET_COUNT; ++set)
        for (int level : SET_LEVELS[set]) {
            screen_show_charging(2, level, set, 0);
            rows[2].push_back(cell({percent(set, level), "charging_02"}));
        }
    const char* placements[] = {"centre", "left edge", "right edge"};
    for (int step = 0; step < 3; ++step) {
        screen_show_charging(2, 42, WHITE, step == 0 ? 0 : 1);
        rows[1].push_back(cell({placements[step], step == 0 ? "at the start" : "after a shift"}));
    }
    return rows;
}

int write_preview(const std::string& root, const std::string& dir, int W, int H, const std::string& out)
{
    // The composer reports pictures that fail to load itself; the report above has them.
    fflush(stdout);
    fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ui_init();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(null);

    const auto rows = every_screen(root);
    const int shrink = std::max(1, (W + 90) / 180);
    const std::string title = dir + " on a " + std::to_string(W) + "x" + std::to_string(H) + " panel, 1/" +
                              std::to_string(shrink) + " size";
    std::string error;
    const int status = sim::write_png(out, sim::preview_sheet(title, rows, shrink), error);
    ui_reset();
    if (status != 0) {
        fprintf(stderr, "rescheck: %s\n", error.c_str());
        return -1;
    }
    size_t screens = 0;
    for (const auto& row : rows) screens += row.size();
    printf("preview: %zu screens in %s\n", screens, out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int W = 0, H = 0;
    char end = 0;
    std::string preview;
    if (argc == 5 && std::string(argv[3]) == "--preview") preview = argv[4];
    if ((argc != 3 && preview.empty()) || sscanf(argv[2], "%dx%d%c", &W, &H, &end) != 2 || W <= 0 || H <= 0) {
        fprintf(stderr, "usage: rescheck PICTURES_DIR WIDTHxHEIGHT [--preview OUT.png]\n");
        return 2;
    }
    char root[] = "/tmp/rescheck-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("rescheck: mkdtemp");
        return 2;
    }
    sim::Config config;
    config.root = root;
    config.in_process = true;
    sim::start(config);
    std::string error;
    std::string setup = "pictures " + sim::quote(argv[1]);
    if (!preview.empty()) setup += "\nframebuffer " + std::to_string(W) + "x" + std::to_string(H) + "\nconsole";
    if (sim::run_scenario_text(setup, error) != 0) {
        fprintf(stderr, "rescheck: %s\n", error.c_str());
        std::filesystem::remove_all(root);
        return 2;
    }
    sim::begin();

    printf("pictures in %s for a %dx%d panel\n", argv[1], W, H);
    int failed = 0;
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
        if (image.width() > W || image.height() > H)
            problem(image.name + " is " + image.size() + ", larger than the " + std::to_string(W) + "x" +
                    std::to_string(H) + " panel: it is cut off");
    }
    for (int set = 0; set < DIGIT_SET_COUNT; ++set) check_set(COLOURS[set], sets[static_cast<size_t>(set)], images, W, H);

    printf("\n");
    if (problems.empty()) printf("layout: no problems\n");
    for (const std::string& text : problems) printf("layout: %s\n", text.c_str());
    std::vector<const Loaded*> all;
    for (const Loaded& image : images) all.push_back(&image);
    for (const auto& set : sets)
        for (const Loaded& digit : set) all.push_back(&digit);
    report_memory(all);
    printf("%d of 44 pictures failed to load\n", failed);
    fflush(stdout);
    for (const Loaded* picture : all) free(picture->surface);
    const int drawn = preview.empty() ? 0 : write_preview(root, argv[1], W, H, preview);
    std::filesystem::remove_all(root);
    if (failed > 0) return 1;
    return drawn == 0 ? 0 : 2;
}
