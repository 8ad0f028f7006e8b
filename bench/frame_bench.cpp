// A whole frame (redraw and flip) at 720 x 1280 against the memory floor (clearing the
// canvas and copying it to a page), and the start-up to the first frame with the 44
// pictures against a bare libpng decode of them. Both sides of each ratio are measured in
// the same iteration on the thread's CPU clock, and the ratio is that of the least time of
// each side, which a loaded machine disturbs least (a preempted or cache-cold iteration
// only ever adds time); so the ratio holds for the machine the run is on.
//
//   build/host-release/bench/frame_bench
//
// The counters "ratio" are the figures of interest: frame ≤ 1.5 x floor, start ≤ 1.2 x decode.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "chargescreen/screen/composer.h"
#include "chargescreen/screen/display.h"
#include "sim/sim.h"

namespace {

double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The simulated handset in this process: a 720 x 1280 panel and the project's pictures.
// The simulated phone's root, made on first use and removed when the program ends.
std::string root;

void start_handset()
{
    if (root.empty()) {
        char pattern[] = "/tmp/frame-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) abort();
        root = pattern;
    }
    sim::reset_files();
    sim::journal_reset();
    sim::Config config;
    config.root = root;
    config.in_process = true;
    sim::start(config);
    std::string error;
    if (sim::run_scenario_text("framebuffer 720x1280\nconsole\npictures " + sim::quote(RES_DIR), error) != 0) {
        fprintf(stderr, "frame_bench: %s\n", error.c_str());
        abort();
    }
    sim::begin();
}

// Quiet start-up: the display writes one line to standard error.
void quiet_ui_init()
{
    fflush(stderr);
    int saved = dup(2);
    FILE* null = freopen("/dev/null", "w", stderr);
    (void)null;
    ui_init();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

void BM_FrameAgainstMemoryFloor(benchmark::State& state)
{
    start_handset();
    quiet_ui_init();
    const size_t bytes = static_cast<size_t>(display.fix_info.line_length) * display.var_info.yres;
    double frame = 1e9;
    double floor = 1e9;
    int frame_index = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        screen_show_charging(frame_index, 42, 2, 0);
        frame = std::min(frame, cpu_seconds() - start);
        frame_index = (frame_index + 1) % 10;

        start = cpu_seconds();
        memset(display.canvas.pixels, 0, bytes);
        benchmark::ClobberMemory();
        memcpy(display.pages[0].pixels, display.canvas.pixels, bytes);
        benchmark::ClobberMemory();
        floor = std::min(floor, cpu_seconds() - start);
        sim::journal_reset();
    }
    state.counters["frame_ms"] = frame * 1e3;
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["ratio"] = frame / floor;
    ui_reset();
}

// libpng's sequential reader straight into a buffer of the picture's own: the least any
// loader must do, since the pictures are kept.
int bare_decode(const std::string& path, std::vector<uint8_t>& pixels)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return -1;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        return -1;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_read_update_info(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    pixels.resize(static_cast<size_t>(width) * height * 4);
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels.data() + y * width * 4, nullptr);
    (void)row_bytes;
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return 0;
}

void BM_StartToFirstFrameAgainstBareDecode(benchmark::State& state)
{
    std::vector<std::string> paths;
    for (const char* name : SCREEN_IMAGE_NAMES) paths.push_back(std::string(RES_DIR) + "/" + name + ".png");
    for (const auto& set : DIGIT_SET_NAMES)
        for (const char* name : set) paths.push_back(std::string(RES_DIR) + "/" + name + ".png");
    std::vector<std::vector<uint8_t>> pixels(paths.size());
    double start_up = 1e9;
    double decode = 1e9;
    for (auto _ : state) {
        start_handset();
        double start = cpu_seconds();
        quiet_ui_init();
        screen_show_charging(0, 42, 2, 0);
        start_up = std::min(start_up, cpu_seconds() - start);
        ui_reset();

        start = cpu_seconds();
        for (size_t i = 0; i < paths.size(); ++i)
            if (bare_decode(paths[i], pixels[i]) != 0) state.SkipWithError(("cannot decode " + paths[i]).c_str());
        benchmark::DoNotOptimize(pixels.data());
        decode = std::min(decode, cpu_seconds() - start);
        for (auto& picture : pixels) std::vector<uint8_t>().swap(picture);
    }
    state.counters["start_ms"] = start_up * 1e3;
    state.counters["decode_ms"] = decode * 1e3;
    state.counters["ratio"] = start_up / decode;
}

}  // namespace

BENCHMARK(BM_FrameAgainstMemoryFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstFrameAgainstBareDecode)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}
