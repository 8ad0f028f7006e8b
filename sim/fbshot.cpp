// Pictures of the simulated panel, for people:
//   fbshot ROOT OUT.png                         the page the panel of the handset in ROOT shows
//   fbshot --sheet OUT.png [--columns N] [--shrink N] IN.png...
//                                               a contact sheet of pictures, in the given order
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/screenshot.h"

namespace {

// Prints both forms to stderr and returns 2, so every caller can return it straight as the exit
// status of a bad command line.
int usage()
{
    fprintf(stderr,
            "usage: fbshot ROOT OUT.png\n"
            "       fbshot --sheet OUT.png [--columns N] [--shrink N] IN.png...\n"
            "The first writes the page the simulated panel under ROOT shows; the second lays\n"
            "the pictures out in rows of N (default 10), shrunk N times (default 8).\n");
    return 2;
}

// argv[2] is the output and every later word is either an option with its value or a picture path,
// so options may sit before, between or after the inputs; the first picture that cannot be read
// ends the run with status 1 before anything is written.
int sheet(int argc, char** argv)
{
    if (argc < 3) return usage();
    const std::string out = argv[2];
    int columns = 10;
    int shrink = 8;
    std::vector<sim::Picture> pictures;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given as the last word has no value after it, so it falls through and is read
        // as a picture path.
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
    // atoi gives 0 for a value that is not a number, so "--columns x" is refused here, just as an
    // empty list of pictures is.
    if (pictures.empty() || columns < 1 || shrink < 1) return usage();
    std::string error;
    if (sim::write_png(out, sim::contact_sheet(pictures, columns, shrink), error) != 0) {
        fprintf(stderr, "fbshot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // "--sheet" is recognised only as the first word; anywhere else it is taken as a path.
    if (argc >= 2 && std::string(argv[1]) == "--sheet") return sheet(argc, argv);
    if (argc != 3) return usage();
    sim::Page page;
    std::string error;
    // The `||` stops at the first step that fails, so the printed error is always that step's.
    if (sim::shown_page(argv[1], page, error) != 0 || sim::write_png(argv[2], sim::to_picture(page), error) != 0) {
        fprintf(stderr, "fbshot: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
