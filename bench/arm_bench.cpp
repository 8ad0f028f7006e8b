// The charging screen's work counted in ARM instructions, against its peers counted in the
// same run. Run by `tools/bench.sh --arm`: the armhf build of this program under qemu-arm
// with the instruction-counting plugin (insn_count.c), which keeps the count in the file
// named by --counter. Each measure reads the count before and after its work, so only that
// work is counted, and the counts are the same on every run.
//
// It prints, per measure, the two counts and their ratio:
//   arm_first_frame_vs_libpng  ui_init and the first frame, against decoding the 44
//                              pictures with libpng's defaults and nothing else
//   arm_frame_vs_pixman        a frame (redraw and flip) against the same frame drawn with
//                              pixman (fill, pictures over it, copy to the page)
//   arm_translucent_vs_pixman  a 480 x 480 picture of alpha 128, blended
//   arm_fill_vs_pixman         an opaque fill of the whole canvas
//   arm_blit_vs_pixman         an opaque 480 x 480 picture
//   arm_frame_vs_today         a frame against the same frame with the drawing code kept in
//                              frame_today.cpp
// pixman gets the pictures premultiplied in its own pixel order, prepared outside the counts:
// its arithmetic differs slightly from the screen's, only the counts are compared.
//
// On a CPU without NEON (QEMU_CPU=cortex-a9,neon=off) the screen takes its plain loops,
// pixman and the C library their own paths without NEON, and the names say so:
// arm_frame_scalar_vs_pixman and so on. The kept drawing code is built for NEON whole, so
// arm_frame_vs_today is left out there.
#include <fcntl.h>
#include <pixman.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/arm_phone.h"
#include "bench/frame_today.h"
#include "chargescreen/screen/composer.h"
#include "chargescreen/screen/display.h"
#include "chargescreen/screen/draw.h"
#include "chargescreen/screen/image.h"
#include "chargescreen/screen/screen_cpu.h"

namespace {

constexpr int W = static_cast<int>(PHONE_WIDTH);
constexpr int H = static_cast<int>(PHONE_HEIGHT);
constexpr int SIDE = 480;  // the synthetic pictures
constexpr int ROUNDS = 10;  // of each drawing measure, one of each animation frame

// The plugin's count of instructions run so far.
const volatile uint64_t* counter;

uint64_t instructions() { return *counter; }

void open_counter(const char* path)
{
    const int fd = open(path, O_RDONLY);
    void* word = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
    if (word == MAP_FAILED) {
        fprintf(stderr, "arm_bench: cannot map the counter %s (run it under qemu-arm with insn_count)\n", path);
        exit(2);
    }
    counter = static_cast<const volatile uint64_t*>(word);
    close(fd);
}

// Runs `work` once unmeasured (first-use costs), then `rounds` times counted; returns the
// instructions of one round.
template <typename Work>
uint64_t count(int rounds, Work work)
{
    work(0);
    const uint64_t before = instructions();
    for (int i = 0; i < rounds; ++i) work(i);
    return (instructions() - before) / static_cast<uint64_t>(rounds);
}

// "arm_frame_vs_pixman", or "arm_frame_scalar_vs_pixman" where the screen draws without NEON.
std::string named(const char* name)
{
    std::string out = name;
    if (!screen_uses_neon()) out.insert(out.find("_vs_"), "_scalar");
    return out;
}

void report(const char* measure, uint64_t mine, uint64_t peer)
{
    const std::string name = named(measure);
    printf("count %s %llu %llu\n", name.c_str(), static_cast<unsigned long long>(mine),
           static_cast<unsigned long long>(peer));
    printf("ratio %s %.3f\n", name.c_str(), static_cast<double>(mine) / static_cast<double>(peer));
    fflush(stdout);
}

Surface* must_load(const char* name)
{
    Surface* surface = nullptr;
    if (load_image(name, &surface) != 0) {
        fprintf(stderr, "arm_bench: cannot load %s\n", name);
        exit(1);
    }
    return surface;
}

// A picture of one alpha everywhere.
struct Synthetic {
    explicit Synthetic(uint8_t alpha) : pixels(size_t{SIDE} * SIDE * 4)
    {
        for (int y = 0; y < SIDE; ++y)
            for (int x = 0; x < SIDE; ++x) {
                uint8_t* p = &pixels[(size_t{static_cast<size_t>(y)} * SIDE + x) * 4];
                p[0] = static_cast<uint8_t>(x * 7);
                p[1] = static_cast<uint8_t>(y * 3);
                p[2] = static_cast<uint8_t>(x ^ y);
                p[3] = alpha;
            }
        surface = Surface{32, SIDE, SIDE, SIDE, pixels.data(), RGBA8888};
    }
    std::vector<uint8_t> pixels;
    Surface surface{};
};

// An RGB565 canvas of the panel's size, with a surface for the drawing code and an image
// for pixman over the same words.
struct Canvas {
    Canvas() : words(size_t{PHONE_WIDTH} * PHONE_HEIGHT, 0x1234)
    {
        surface = Surface{32, PHONE_WIDTH, PHONE_HEIGHT, W, reinterpret_cast<uint8_t*>(words.data()), RGB565};
        image = pixman_image_create_bits(PIXMAN_r5g6b5, W, H, bits(), W * 2);
    }
    ~Canvas() { pixman_image_unref(image); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    uint32_t* bits() { return reinterpret_cast<uint32_t*>(words.data()); }

    std::vector<uint16_t> words;
    Surface surface{};
    pixman_image_t* image = nullptr;
};

// A picture in pixman's terms: premultiplied a8r8g8b8, or x8r8g8b8 for an RGBX picture.
struct PixmanPicture {
    explicit PixmanPicture(const Surface& s) : words(size_t{s.width} * s.height)
    {
        for (uint32_t y = 0; y < s.height; ++y)
            for (uint32_t x = 0; x < s.width; ++x) {
                const uint8_t* p = s.pixels + (size_t{y} * static_cast<uint32_t>(s.stride) + x) * 4;
                const uint32_t a = s.format == RGBA8888 ? p[3] : 255;
                auto pre = [a](uint32_t v) { return (v * a + 127) / 255; };
                words[size_t{y} * s.width + x] = a << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
            }
        image = pixman_image_create_bits(s.format == RGBA8888 ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8,
                                         static_cast<int>(s.width), static_cast<int>(s.height), words.data(),
                                         static_cast<int>(s.width) * 4);
        width = static_cast<int>(s.width);
        height = static_cast<int>(s.height);
    }
    ~PixmanPicture() { pixman_image_unref(image); }
    PixmanPicture(const PixmanPicture&) = delete;
    PixmanPicture& operator=(const PixmanPicture&) = delete;

    std::vector<uint32_t> words;
    pixman_image_t* image = nullptr;
    int width = 0;
    int height = 0;
};

void pixman_over(const PixmanPicture& picture, Canvas& canvas, int x, int y, int w, int h)
{
    pixman_image_composite32(PIXMAN_OP_OVER, picture.image, nullptr, canvas.image, 0, 0, 0, 0, x, y, w, h);
}

// Quiet start-up: the display writes one line to standard error.
void quiet_ui_init()
{
    fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    ui_init();
    dup2(saved, 2);
    close(saved);
}

// --- The first frame against the bare decode ------------------------------------------------

std::vector<std::string> picture_paths()
{
    std::vector<std::string> paths;
    for (const char* name : SCREEN_IMAGE_NAMES) paths.push_back(std::string(RES_DIR) + "/" + name + ".png");
    for (const auto& set : DIGIT_SET_NAMES)
        for (const char* name : set) paths.push_back(std::string(RES_DIR) + "/" + name + ".png");
    return paths;
}

// libpng's sequential reader with its default options and stdio, into a buffer of the
// picture's own: what any loader of these pictures must at least do.
void bare_decode(const std::string& path, std::vector<uint8_t>& pixels)
{
    FILE* file = fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (file == nullptr || setjmp(png_jmpbuf(png))) {
        fprintf(stderr, "arm_bench: cannot decode %s\n", path.c_str());
        exit(1);
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_read_update_info(png, info);
    pixels.resize(size_t{width} * height * 4);
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels.data() + size_t{y} * width * 4, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
}

void first_frame()
{
    // The second round is the one kept (the first pays the C library's first-use costs);
    // ui_reset, which the program never calls, stays outside the count.
    uint64_t mine = 0;
    for (int round = 0; round < 2; ++round) {
        const uint64_t before = instructions();
        quiet_ui_init();
        screen_show_charging(0, 42, 2, 0);
        mine = instructions() - before;
        ui_reset();
    }
    const std::vector<std::string> paths = picture_paths();
    std::vector<std::vector<uint8_t>> pixels(paths.size());
    const uint64_t peer = count(1, [&](int) {
        for (size_t i = 0; i < paths.size(); ++i) bare_decode(paths[i], pixels[i]);
    });
    report("arm_first_frame_vs_libpng", mine, peer);
}

// --- Drawing against pixman and against the kept drawing code --------------------------------

// Where the composer puts a centred picture and the percentage 42 under it.
struct Layout {
    int picture_x, picture_y, sign_x, tens_x, ones_x, digits_y, cell_w, cell_h;
};

Layout layout_of(const Surface& picture, const Surface& digit, const Surface& sign)
{
    Layout l{};
    l.picture_x = (W - static_cast<int>(picture.width)) / 2;
    l.picture_y = (H - static_cast<int>(picture.height)) / 2;
    l.cell_w = static_cast<int>(digit.width);
    l.cell_h = static_cast<int>(digit.height);
    const int left = (W - (3 * l.cell_w + static_cast<int>(sign.width))) / 2;
    l.sign_x = left + 3 * l.cell_w;
    l.ones_x = l.sign_x - l.cell_w;
    l.tens_x = l.ones_x - l.cell_w;
    l.digits_y = (H + static_cast<int>(picture.height)) / 2;
    return l;
}

void drawing()
{
    Surface* frames[10];
    for (int i = 0; i < 10; ++i) frames[i] = must_load(SCREEN_IMAGE_NAMES[i]);
    Surface* four = must_load("w_4");
    Surface* two = must_load("w_2");
    Surface* sign = must_load("w_percent");
    const Layout layout = layout_of(*frames[0], *two, *sign);

    // The program's frame: the composer on the phone's framebuffer.
    quiet_ui_init();
    const uint64_t frame = count(ROUNDS, [](int i) { screen_show_charging(i % 10, 42, 2, 0); });
    ui_reset();

    // The same frame drawn by the kept drawing code, flipped as the display does (built for
    // NEON whole: only on a CPU with it).
    Canvas today_canvas;
    std::vector<uint16_t> page(today_canvas.words.size());
    uint64_t today_frame = 0;
    if (screen_uses_neon()) {
        today::draw_init();
        today::draw_set_target(&today_canvas.surface);
        today_frame = count(ROUNDS, [&](int i) {
            const Surface* picture = frames[i % 10];
            today::draw_set_color(0, 0, 0, 255);
            today::draw_fill(0, 0, W, H);
            today::draw_blit(picture, 0, 0, SIDE, SIDE, layout.picture_x, layout.picture_y);
            today::draw_blit(sign, 0, 0, static_cast<int>(sign->width), layout.cell_h, layout.sign_x, layout.digits_y);
            today::draw_blit(two, 0, 0, layout.cell_w, layout.cell_h, layout.ones_x, layout.digits_y);
            today::draw_blit(four, 0, 0, layout.cell_w, layout.cell_h, layout.tens_x, layout.digits_y);
            today::draw_flush();
            memcpy(page.data(), today_canvas.words.data(), page.size() * 2);
        });
    }

    // The same frame with pixman: fill, pictures over it, copy to the page.
    std::vector<PixmanPicture*> pixman_frames;
    for (Surface* f : frames) pixman_frames.push_back(new PixmanPicture(*f));
    const PixmanPicture pixman_four(*four), pixman_two(*two), pixman_sign(*sign);
    Canvas canvas;
    const uint64_t pixman_frame = count(ROUNDS, [&](int i) {
        pixman_fill(canvas.bits(), W / 2, 16, 0, 0, W, H, 0);
        pixman_over(*pixman_frames[i % 10], canvas, layout.picture_x, layout.picture_y, SIDE, SIDE);
        pixman_over(pixman_sign, canvas, layout.sign_x, layout.digits_y, pixman_sign.width, layout.cell_h);
        pixman_over(pixman_two, canvas, layout.ones_x, layout.digits_y, layout.cell_w, layout.cell_h);
        pixman_over(pixman_four, canvas, layout.tens_x, layout.digits_y, layout.cell_w, layout.cell_h);
        pixman_blt(canvas.bits(), reinterpret_cast<uint32_t*>(page.data()), W / 2, W / 2, 16, 16, 0, 0, 0, 0, W, H);
    });
    report("arm_frame_vs_pixman", frame, pixman_frame);

    // Single operations on a canvas of their own.
    draw_init();
    draw_set_target(&canvas.surface);
    const Synthetic translucent(128);
    const PixmanPicture pixman_translucent(translucent.surface);
    const int x = (W - SIDE) / 2;
    const int y = (H - SIDE) / 2;
    report("arm_translucent_vs_pixman",
           count(ROUNDS, [&](int) { draw_blit(&translucent.surface, 0, 0, SIDE, SIDE, x, y); }),
           count(ROUNDS, [&](int) { pixman_over(pixman_translucent, canvas, x, y, SIDE, SIDE); }));

    // Black and a colour in turn, the warm-up included: each fill stores every pixel.
    int fills = 0;
    auto colour = [&fills] { return ++fills % 2 == 0 ? 0 : 0x4D5A; };
    const uint64_t fill = count(ROUNDS, [&](int) {
        const int c = colour();
        draw_set_color((c >> 11) << 3, ((c >> 5) & 63) << 2, (c & 31) << 3, 255);
        draw_fill(0, 0, W, H);
        draw_flush();
    });
    const uint64_t pixman_fills =
        count(ROUNDS, [&](int) { pixman_fill(canvas.bits(), W / 2, 16, 0, 0, W, H, static_cast<uint32_t>(colour())); });
    report("arm_fill_vs_pixman", fill, pixman_fills);

    const Synthetic opaque(255);
    const PixmanPicture pixman_opaque(opaque.surface);
    report("arm_blit_vs_pixman", count(ROUNDS, [&](int) { draw_blit(&opaque.surface, 0, 0, SIDE, SIDE, x, y); }),
           count(ROUNDS, [&](int) { pixman_over(pixman_opaque, canvas, x, y, SIDE, SIDE); }));

    if (today_frame != 0) report("arm_frame_vs_today", frame, today_frame);

    for (PixmanPicture* p : pixman_frames) delete p;
    for (Surface* f : frames) free(f);
    free(four);
    free(two);
    free(sign);
}

}  // namespace

int main(int argc, char** argv)
{
    // --only first|drawing runs one half (for a profile of it).
    const bool usage = !(argc == 3 || (argc == 5 && strcmp(argv[3], "--only") == 0)) || strcmp(argv[1], "--counter") != 0;
    if (usage) {
        fprintf(stderr, "usage: qemu-arm -plugin libinsn_count.so,counter=FILE arm_bench --counter FILE [--only first|drawing]\n");
        return 2;
    }
    const char* only = argc == 5 ? argv[4] : "";
    open_counter(argv[2]);
    if (strcmp(only, "drawing") != 0) first_frame();
    if (strcmp(only, "first") != 0) drawing();
    return 0;
}
