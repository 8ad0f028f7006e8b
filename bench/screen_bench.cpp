// The charging screen's pixel work against its floors:
// - a frame's composition on a 720x1280 RGB565 canvas (opaque fill, one 480x480 RGBA
//   picture, three digits and a percent sign) against a memset of the canvas plus one
//   read of the picture's pixels;
// - load_image over every shipped picture against a bare libpng decode of the same files.
// After the runs it prints the ratios and the per-pixel costs.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chargescreen/screen/draw.h"
#include "chargescreen/screen/image.h"
#include "chargescreen/screen/screen_cpu.h"

namespace {

constexpr uint32_t WIDTH = 720;
constexpr uint32_t HEIGHT = 1280;
constexpr uint32_t SIDE = 480;  // the synthetic pictures

std::vector<std::string> picture_names()
{
    std::vector<std::string> names;
    for (int frame = 0; frame < 10; ++frame) names.push_back("charging_0" + std::to_string(frame));
    names.push_back("error");
    for (const char* set : {"r_", "y_", "w_"}) {
        for (int digit = 0; digit < 10; ++digit) names.push_back(set + std::to_string(digit));
        names.push_back(std::string(set) + "percent");
    }
    return names;
}

Surface* must_load(const char* name)
{
    Surface* surface = nullptr;
    if (load_image(name, &surface) != 0) {
        fprintf(stderr, "cannot load %s\n", name);
        exit(1);
    }
    return surface;
}

// A picture of the given alpha everywhere (-1: a third each opaque, clear, translucent).
std::vector<uint8_t> synthetic_pixels(int alpha)
{
    std::vector<uint8_t> pixels(size_t{SIDE} * SIDE * 4);
    for (uint32_t y = 0; y < SIDE; ++y)
        for (uint32_t x = 0; x < SIDE; ++x) {
            uint8_t* p = &pixels[(size_t{y} * SIDE + x) * 4];
            p[0] = static_cast<uint8_t>(x * 7);
            p[1] = static_cast<uint8_t>(y * 3);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = static_cast<uint8_t>(alpha >= 0 ? alpha : (y < SIDE / 3 ? 255 : y < 2 * SIDE / 3 ? 0 : 40 + x % 180));
        }
    return pixels;
}

struct Canvas {
    Canvas() : words(size_t{WIDTH} * HEIGHT, 0x1234)
    {
        surface = Surface{32, WIDTH, HEIGHT, static_cast<int32_t>(WIDTH), reinterpret_cast<uint8_t*>(words.data()),
                          RGB565};
        draw_init();
        draw_set_target(&surface);
    }
    std::vector<uint16_t> words;
    Surface surface{};
};

struct Synthetic {
    explicit Synthetic(int alpha) : pixels(synthetic_pixels(alpha))
    {
        surface = Surface{32, SIDE, SIDE, static_cast<int32_t>(SIDE), pixels.data(), RGBA8888};
    }
    std::vector<uint8_t> pixels;
    Surface surface{};
};

void set_pixels(benchmark::State& state, uint64_t pixels_per_iteration)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pixels_per_iteration));
}

// --- Composition and its floor ------------------------------------------------------------

void BM_MemoryFloor(benchmark::State& state)
{
    Canvas canvas;
    Synthetic picture(-1);
    const auto* words = reinterpret_cast<const uint64_t*>(picture.pixels.data());
    const size_t count = picture.pixels.size() / 8;
    for (auto _ : state) {
        memset(canvas.words.data(), 0, canvas.words.size() * 2);
        benchmark::ClobberMemory();
        uint64_t sum = 0;
        for (size_t i = 0; i < count; ++i) sum += words[i];
        benchmark::DoNotOptimize(sum);
    }
}

// One frame as the screen draws it: the background, the picture in the middle, and "100%"
// under it in the white digits.
void compose(benchmark::State& state, const Surface* picture)
{
    Canvas canvas;
    Surface* digits[] = {must_load("w_1"), must_load("w_0"), must_load("w_0")};
    Surface* percent = must_load("w_percent");
    const int s = static_cast<int>(digits[2]->width);
    const int d = static_cast<int>(digits[2]->height);
    const int w = static_cast<int>(picture->width);
    const int h = static_cast<int>(picture->height);
    const int block = 3 * s + static_cast<int>(percent->width);
    const int left = (static_cast<int>(WIDTH) - block) / 2;
    const int top = (static_cast<int>(HEIGHT) + h) / 2;
    for (auto _ : state) {
        draw_set_color(0, 0, 0, 255);
        draw_fill(0, 0, WIDTH, HEIGHT);
        draw_blit(picture, 0, 0, w, h, (static_cast<int>(WIDTH) - w) / 2, (static_cast<int>(HEIGHT) - h) / 2);
        draw_blit(percent, 0, 0, static_cast<int>(percent->width), d, left + 3 * s, top);
        for (int slot = 2; slot >= 0; --slot) draw_blit(digits[slot], 0, 0, s, d, left + slot * s, top);
        draw_flush();  // the canvas complete, as the flip finds it
        benchmark::ClobberMemory();
    }
    for (Surface* digit : digits) free(digit);
    free(percent);
}

// With a shipped animation frame: clear around the battery, opaque outline and charge,
// a translucent empty part and highlight.
void BM_Composition(benchmark::State& state)
{
    Surface* picture = must_load("charging_02");
    compose(state, picture);
    free(picture);
}

// The hard case: a picture a third opaque, a third clear and a third translucent.
void BM_CompositionThirds(benchmark::State& state)
{
    Synthetic picture(-1);
    compose(state, &picture.surface);
}

void BM_Fill(benchmark::State& state)
{
    Canvas canvas;
    int fills = 0;
    for (auto _ : state) {
        // Black and grey in turn: a fill of the colour the whole canvas holds stores nothing.
        const int grey = ++fills % 2 == 0 ? 0 : 0x80;
        draw_set_color(grey, grey, grey, 255);
        draw_fill(0, 0, WIDTH, HEIGHT);
        draw_flush();
        benchmark::ClobberMemory();
    }
    set_pixels(state, uint64_t{WIDTH} * HEIGHT);
}

void blit_loop(benchmark::State& state, int alpha)
{
    Canvas canvas;
    Synthetic picture(alpha);
    for (auto _ : state) {
        draw_blit(&picture.surface, 0, 0, SIDE, SIDE, 120, 400);
        benchmark::ClobberMemory();
    }
    set_pixels(state, uint64_t{SIDE} * SIDE);
}

void BM_OpaqueBlit(benchmark::State& state) { blit_loop(state, 255); }
void BM_TranslucentBlit(benchmark::State& state) { blit_loop(state, 128); }
void BM_ClearBlit(benchmark::State& state) { blit_loop(state, 0); }
void BM_MixedBlit(benchmark::State& state) { blit_loop(state, -1); }

// --- Loading and its floor ------------------------------------------------------------------

void BM_LoadImage(benchmark::State& state)
{
    const std::vector<std::string> names = picture_names();
    for (auto _ : state) {
        for (const std::string& name : names) free(must_load(name.c_str()));
    }
}

// The same files decoded with nothing but libpng and stdio, into 4-byte pixels.
void bare_decode(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (file == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        fprintf(stderr, "cannot decode %s\n", path.c_str());
        exit(1);
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_palette_to_rgb(png);
    png_set_tRNS_to_alpha(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    auto* pixels = static_cast<uint8_t*>(malloc(size_t{width} * height * 4));
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + size_t{y} * width * 4, nullptr);
    benchmark::DoNotOptimize(pixels);
    free(pixels);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
}

void BM_BareLibpng(benchmark::State& state)
{
    std::vector<std::string> paths;
    for (const std::string& name : picture_names()) paths.push_back(std::string(RES_DIR) + "/" + name + ".png");
    for (auto _ : state) {
        for (const std::string& path : paths) bare_decode(path);
    }
}

BENCHMARK(BM_MemoryFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Composition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompositionThirds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpaqueBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslucentBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClearBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixedBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibpng)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadImage)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's least CPU time per iteration over its repetitions, in
// nanoseconds, for the ratios: on a shared machine the least is the steadiest.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            // With repetitions only the median is shown.
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1) {
                shown.push_back(run);
            }
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
            const double each = run.cpu_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            auto [entry, fresh] = nanoseconds.emplace(run.run_name.function_name, each);
            if (!fresh && each < entry->second) entry->second = each;
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    screen_cpu_init();
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    auto& ns = recorder.nanoseconds;
    auto ratio = [&](const char* name, const char* floor, const char* goal) {
        if (ns.count(name) && ns.count(floor) && ns[floor] > 0)
            printf("%-44s %5.2f   (goal <= %s)\n", (std::string(name) + " / " + floor).c_str(), ns[name] / ns[floor],
                   goal);
    };
    auto per_pixel = [&](const char* name, double pixels) {
        if (ns.count(name)) printf("%-44s %6.3f ns/pixel\n", name, ns[name] / pixels);
    };
    printf("\n");
    ratio("BM_Composition", "BM_MemoryFloor", "1.5");
    ratio("BM_CompositionThirds", "BM_MemoryFloor", "1.5");
    ratio("BM_LoadImage", "BM_BareLibpng", "1.1");
    per_pixel("BM_Fill", double{WIDTH} * HEIGHT);
    per_pixel("BM_OpaqueBlit", double{SIDE} * SIDE);
    per_pixel("BM_TranslucentBlit", double{SIDE} * SIDE);
    per_pixel("BM_ClearBlit", double{SIDE} * SIDE);
    per_pixel("BM_MixedBlit", double{SIDE} * SIDE);
    benchmark::Shutdown();
    return 0;
}
