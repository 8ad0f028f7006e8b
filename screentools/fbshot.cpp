// Pictures of the simulated panel, for people:
//   fbshot ROOT OUT.png                         the page the panel of the handset in ROOT shows
//   fbshot --sheet OUT.png [--columns N] [--shrink N] IN.png...
//                                               a contact sheet of pictures, in the given order
//   fbshot --animation OUT.png [--speed N] JOURNAL
//                                               an animated PNG of the pages a run showed
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "screentools/apng.h"
#include "sim/screenshot.h"

namespace {

int usage()
{
    fprintf(stderr,
            "usage: fbshot ROOT OUT.png\n"
            "       fbshot --sheet OUT.png [--columns N] [--shrink N] IN.png...\n"
            "       fbshot --animation OUT.png [--speed N] JOURNAL\n"
            "The first writes the page the simulated panel under ROOT shows; the second lays\n"
            "the pictures out in rows of N (default 10), shrunk N times (default 8). The third\n"
            "plays the screenshots of a run (its journal's \"frame\" lines) as an animated PNG,\n"
            "each page for as long as it was shown in simulated time, N times faster (default 1).\n");
    return 2;
}

int sheet(int argc, char** argv)
{
    if (argc < 3) return usage();
    const std::string out = argv[2];
    int columns = 10;
    int shrink = 8;
    std::vector<sim::Picture> pictures;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--columns" || arg == "--shrink") && i + 1 < argc) {
            (arg == "--columns" ? columns : shrink) = atoi(argv[++i]);
            continue;
        }
        sim::Picture picture;
        std::string error;
        if (sim::read_png(arg, picture, error) != 0) {
            fprintf(stderr, "fbshot: %s\n", error.c_str());
            return 1;
        }
        pictures.push_back(std::move(picture));
    }
    if (pictures.empty() || columns < 1 || shrink < 1) return usage();
    std::string error;
    if (sim::write_png(out, sim::contact_sheet(pictures, columns, shrink), error) != 0) {
        fprintf(stderr, "fbshot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Simulated milliseconds of a journal line's time stamp ("12.345").
long long stamp_ms(const std::string& line) { return std::llround(strtod(line.c_str(), nullptr) * 1000); }

int animation(int argc, char** argv)
{
    double speed = 1;
    std::vector<std::string> rest;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--speed" && i + 1 < argc) speed = atof(argv[++i]);
        else rest.emplace_back(argv[i]);
    }
    if (argc < 3 || rest.size() != 1 || !(speed > 0)) return usage();
    std::ifstream journal(rest[0]);
    if (!journal) {
        fprintf(stderr, "fbshot: cannot read %s\n", rest[0].c_str());
        return 1;
    }
    // Each page is shown from its own "frame" line to the next one, the last to the end of the run.
    std::vector<std::pair<long long, std::string>> pages;
    long long end = -1;
    for (std::string line; std::getline(journal, line);) {
        const size_t kind = line.find(' ');
        if (kind == std::string::npos) continue;
        if (line.compare(kind + 1, 6, "frame ") == 0) pages.emplace_back(stamp_ms(line), line.substr(kind + 7));
        if (line.compare(kind + 1, 4, "end ") == 0) end = stamp_ms(line);
    }
    if (pages.empty()) {
        fprintf(stderr, "fbshot: no screenshots in %s\n", rest[0].c_str());
        return 1;
    }
    if (end <= pages.back().first) end = pages.back().first + 1000;
    sim::Animation out;
    std::string error;
    for (size_t i = 0; i < pages.size(); ++i) {
        sim::Picture picture;
        if (sim::read_png(pages[i].second, picture, error) != 0) {
            fprintf(stderr, "fbshot: %s\n", error.c_str());
            return 1;
        }
        // Both ends rounded on the animation's clock, so that rounding does not add up.
        const long long from = std::llround(pages[i].first / speed);
        const long long until = std::llround((i + 1 < pages.size() ? pages[i + 1].first : end) / speed);
        const long long shown = std::min<long long>(std::max(0LL, until - from), INT32_MAX);
        if (out.add(picture, static_cast<int>(shown), error) != 0) {
            fprintf(stderr, "fbshot: %s: %s\n", pages[i].second.c_str(), error.c_str());
            return 1;
        }
    }
    if (out.write(argv[2], error) != 0) {
        fprintf(stderr, "fbshot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--sheet") return sheet(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "--animation") return animation(argc, argv);
    if (argc != 3) return usage();
    sim::Page page;
    std::string error;
    if (sim::shown_page(argv[1], page, error) != 0 || sim::write_png(argv[2], sim::to_picture(page), error) != 0) {
        fprintf(stderr, "fbshot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
