// The panel, the console and the pictures of the charging screen. The framebuffer is only
// asked for its information: its mode, depth and memory stay as they are.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/sysmacros.h>

#include <cstdarg>
#include <cstdlib>

#include "chargescreen/screen/composer.h"
#include "chargescreen/screen/image.h"
#include "common/kernel.h"
#include "devicecheck/checks.h"

namespace devicecheck {
namespace {

constexpr const char* FRAMEBUFFER_PATH = "/dev/graphics/fb0";
constexpr const char* CONSOLE_PATH = "/dev/tty0";
constexpr uint32_t SCREEN_DEPTH = 16;  // chargescreen forces RGB565
constexpr int MAX_NAMED = 8;  // pictures named in one line
// What chargescreen reports when the framebuffer fails it, and what follows.
std::string no_screen(const char* message)
{
    return std::string("\"") + message + "\": with the animation there is no charging screen; the LEDs still show the state";
}

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...)
{
    // A text longer than 255 characters is cut short.
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Pictures named in one line: the first few, then how many more, so that a line stays a line.
struct Names {
    std::string text;
    int count = 0;
    void add(const std::string& name)
    {
        // count keeps rising past MAX_NAMED so that shown() can tell how many were left out:
        // eleven names give the first eight and " and 3 more".
        if (++count <= MAX_NAMED) text += (text.empty() ? "" : ", ") + name;
    }
    std::string shown() const { return count > MAX_NAMED ? text + " and " + std::to_string(count - MAX_NAMED) + " more" : text; }
};

// Reads the framebuffer's variable and fixed information. 0, or -1 with `failure` saying
// which step failed.
int read_framebuffer(fb_var_screeninfo& var, fb_fix_screeninfo& fix, std::string& failure)
{
    // Opened read-only and asked only the two get-info ioctls, so the panel's mode is left as it
    // is.
    const int fd = sys_open(FRAMEBUFFER_PATH, O_RDONLY);
    if (fd < 0) {
        failure = "cannot be opened: " + error_text(errno);
        return -1;
    }
    int result = 0;
    if (sys_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
        failure = "FBIOGET_VSCREENINFO fails: " + error_text(errno);
        result = -1;
    } else if (sys_ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0) {
        failure = "FBIOGET_FSCREENINFO fails: " + error_text(errno);
        result = -1;
    }
    // The descriptor is closed whether or not an ioctl failed.
    sys_close(fd);
    return result;
}

}  // namespace

void check_panel(Context& context, Report& report)
{
    const Node node = probe(FRAMEBUFFER_PATH);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    std::string failure;
    // A missing fb0 reports the lstat error; a present one that cannot be opened or queried
    // reports the failing step. Either way the panel size in context stays 0.
    if (!node.exists) {
        report.add(CHARGESCREEN, "fb0", Verdict::Fail, error_text(node.error), no_screen("cannot open fb0"));
    } else if (read_framebuffer(var, fix, failure) != 0) {
        report.add(CHARGESCREEN, "fb0", Verdict::Fail, failure, no_screen("failed to get fb0 info"));
    } else {
        const std::string found = text("%ux%u, %u bpp, line %u bytes, memory %u bytes, virtual %ux%u", var.xres,
                                       var.yres, var.bits_per_pixel, fix.line_length, fix.smem_len, var.xres_virtual,
                                       var.yres_virtual);
        const bool rgb565 = var.bits_per_pixel == SCREEN_DEPTH;
        // A 16 bpp framebuffer is ok; any other depth only warns, since whether the driver accepts
        // RGB565 is learnt only by setting it.
        if (rgb565)
            report.add(CHARGESCREEN, "fb0", Verdict::Ok, found, "16 bpp already: chargescreen asks for RGB565 in it");
        else
            report.add(CHARGESCREEN, "fb0", Verdict::Warn, found,
                       text("chargescreen asks for RGB565 (16 bpp); whether the driver takes it cannot be known without "
                            "asking: one that keeps %u bpp leaves no charging screen (\"fb0 refused RGB565\")",
                            var.bits_per_pixel));

        // At 16 bpp a driver that changes the depth gives a line of half or a quarter the
        // bytes; only the driver knows, so that is an estimate until RGB565 is set.
        const uint64_t line = var.bits_per_pixel == 0 ? 0 : uint64_t{fix.line_length} * SCREEN_DEPTH / var.bits_per_pixel;
        // Worked numbers: a line of 4320 bytes at 32 bpp gives 2160 bytes at 16 bpp; with yres
        // 1920 a page is 4147200 bytes, so two pages need an smem_len of at least 8294400.
        const uint64_t page = line * var.yres;
        // When the depth is not 16, every figure below is an estimate, and its text says so.
        const std::string estimate = rgb565 ? "" : "at 16 bpp, if the driver scales the line: ";
        // A zero page, from a depth or a height of 0, fails rather than passing as fitting.
        if (page != 0 && 2 * page <= fix.smem_len)
            report.add(CHARGESCREEN, "two pages", Verdict::Ok,
                       estimate + text("2 x %llu bytes in %u", static_cast<unsigned long long>(page), fix.smem_len),
                       "each frame is drawn on the hidden page and then shown");
        else
            report.add(CHARGESCREEN, "two pages", Verdict::Fail,
                       estimate + text("2 x %llu bytes, memory %u", static_cast<unsigned long long>(page), fix.smem_len),
                       no_screen("fb0 has no room for two pages"));

        // The width is the line in 16-bit pixels, which exceeds xres when the driver pads its
        // lines: 2176 bytes give 1088 pixels, and against an xres of 1080 the pictures stand 4
        // pixels right of centre.
        const uint64_t width = line * 8 / SCREEN_DEPTH;
        const std::string row = estimate + text("%llu pixels a line, xres %u", static_cast<unsigned long long>(width), var.xres);
        if (width == var.xres)
            report.add(CHARGESCREEN, "line length", Verdict::Ok, row, text("the screen is laid out %u pixels wide", var.xres));
        else if (width > var.xres)
            report.add(CHARGESCREEN, "line length", Verdict::Warn, row,
                       text("the screen is laid out %llu pixels wide, not %u: the pictures stand %llu pixels right of "
                            "the panel's centre",
                            static_cast<unsigned long long>(width), var.xres,
                            static_cast<unsigned long long>((width - var.xres) / 2)));
        else
            report.add(CHARGESCREEN, "line length", Verdict::Fail, row,
                       "a line shorter than a row of the panel: the screen is garbled");
        // The stored width is the line's width, not xres, since that is the width chargescreen
        // lays out; check_pictures holds the pictures against it.
        context.panel_width = static_cast<int>(width);
        context.panel_height = static_cast<int>(var.yres);
    }

    const Node console = probe(CONSOLE_PATH);
    // Only a character device at tty0 counts; a missing node or another kind of file is a warning,
    // not a failure.
    if (console.exists && S_ISCHR(console.st.st_mode))
        report.add(CHARGESCREEN, "tty0", Verdict::Ok,
                   text("character device %u,%u", major(console.st.st_rdev), minor(console.st.st_rdev)),
                   "chargescreen switches it to graphics mode; whether the switch works cannot be known without "
                   "making it");
    else
        report.add(CHARGESCREEN, "tty0", Verdict::Warn,
                   console.exists ? std::string("not a character device") : error_text(console.error),
                   "\"can't open /dev/tty0\": the screen runs without graphics mode, and the console's text and "
                   "cursor may show through");
}

void check_pictures(Context& context, Report& report)
{
    // The list is every screen picture followed by every digit set's pictures, in that order,
    // which is also the order in which failures are named.
    std::vector<const char*> names(std::begin(SCREEN_IMAGE_NAMES), std::end(SCREEN_IMAGE_NAMES));
    for (const auto& set : DIGIT_SET_NAMES) names.insert(names.end(), std::begin(set), std::end(set));

    Names failed;
    Names too_large;
    int loaded = 0;
    uint64_t bytes = 0;
    for (const char* name : names) {
        Surface* surface = nullptr;
        // Each picture is decoded the way the screen decodes it, and each one that loads is freed
        // straight after, so at most one is held at a time.
        const int code = load_image(name, &surface);
        if (code != 0) {
            failed.add(text("%s %d (%s)", name, code, load_image_meaning(code)));
            continue;
        }
        ++loaded;
        // A 100x100 picture adds 32 + 40000 = 40032 bytes.
        bytes += 32 + uint64_t{surface->width} * surface->height * 4;  // the record, then the pixels
        // Sizes are checked only when check_panel stored a width; a picture that is too wide or
        // too tall is listed.
        if (context.panel_width > 0 && (static_cast<int>(surface->width) > context.panel_width ||
                                        static_cast<int>(surface->height) > context.panel_height))
            too_large.add(text("%s %ux%u", name, surface->width, surface->height));
        free(surface);
    }

    const std::string count = text("%d of %zu load from /res/offmode_charging_images", loaded, names.size());
    // One failed picture makes the item FAIL; the total is shown in MB of 1048576 bytes.
    if (failed.count == 0)
        report.add(CHARGESCREEN, "pictures", Verdict::Ok, count,
                   text("with the animation chargescreen decodes them all at start and keeps them (%.1f MB)",
                        static_cast<double>(bytes) / (1 << 20)));
    else
        report.add(CHARGESCREEN, "pictures", Verdict::Fail, count + "; " + failed.shown(),
                   "each is missing from the screen: a missing frame or error picture leaves only the percentage, a "
                   "missing digit or percent sign an incomplete percentage or none");

    // Without a panel size the fit cannot be judged, so this is a warning whatever the pictures
    // are.
    if (context.panel_width <= 0)
        report.add(CHARGESCREEN, "picture sizes", Verdict::Warn, "no panel to hold them against",
                   "whether they fit cannot be known");
    else if (too_large.count == 0)
        report.add(CHARGESCREEN, "picture sizes", Verdict::Ok,
                   text("every picture that loads fits %dx%d", context.panel_width, context.panel_height),
                   "none is cut off");
    else
        report.add(CHARGESCREEN, "picture sizes", Verdict::Warn,
                   text("larger than %dx%d: ", context.panel_width, context.panel_height) + too_large.shown(),
                   "cut off at the panel's edges");
}

}  // namespace devicecheck
