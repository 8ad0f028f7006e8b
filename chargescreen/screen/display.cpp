#include "chargescreen/screen/display.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chargescreen/screen/draw.h"
#include "common/kernel.h"

DisplayState display;

namespace {

constexpr uint32_t SURFACE_VERSION = 32;
constexpr uint32_t DEPTH = 16;

// One line on standard error: the message, ": " and the text of `error`.
void report(const char* message, int error)
{
    errno = error;
    perror(message);
}

void report(const char* message) { report(message, errno); }

// RGB565: red 15-11, green 10-5, blue 4-0, no transparency. Everything else stays as the
// driver reported it.
void set_rgb565(fb_var_screeninfo& var)
{
    var.bits_per_pixel = DEPTH;
    var.red.offset = 11;
    var.red.length = 5;
    var.green.offset = 5;
    var.green.length = 6;
    var.blue.offset = 0;
    var.blue.length = 5;
    var.transp.offset = 0;
    var.transp.length = 0;
}

Surface page_surface(uint8_t* pixels)
{
    Surface s{};
    s.version = SURFACE_VERSION;
    s.width = display.fix_info.line_length * 8 / display.var_info.bits_per_pixel;
    s.height = display.var_info.yres;
    s.stride = static_cast<int32_t>(display.fix_info.line_length / 2);
    s.pixels = pixels;
    s.format = RGB565;
    return s;
}

// A framebuffer failure: the descriptor is closed, the console goes back to text mode, and
// nothing of the half-done set-up stays in use.
int fail(int fd)
{
    if (fd >= 0) sys_close(fd);
    display.fb_fd = -1;
    display.pages[0] = Surface{};
    display.pages[1] = Surface{};
    display_close();
    return -1;
}

}  // namespace

int display_open()
{
    draw_init();

    display.tty_fd = sys_open("/dev/tty0", O_RDWR | O_SYNC);
    if (display.tty_fd < 0) {
        report("can't open /dev/tty0");
    } else if (sys_ioctl_value(display.tty_fd, KDSETMODE, KD_GRAPHICS) != 0) {
        report("failed KDSETMODE to KD_GRAPHICS on tty0");
        display_close();
        return -1;
    }

    const int fd = sys_open("/dev/graphics/fb0", O_RDWR);
    if (fd < 0) {
        report("cannot open fb0");
        return fail(-1);
    }
    fb_var_screeninfo& var = display.var_info;
    fb_fix_screeninfo& fix = display.fix_info;
    if (sys_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
        report("failed to get fb0 info");
        return fail(fd);
    }
    set_rgb565(var);
    if (sys_ioctl(fd, FBIOPUT_VSCREENINFO, &var) < 0) {
        report("failed to put fb0 info");
        return fail(fd);
    }
    if (sys_ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0) {
        report("failed to get fb0 info");
        return fail(fd);
    }
    // Everything below writes 16-bit pixels: a driver that kept another depth would show
    // them garbled (and a depth of 0 would leave no width at all).
    if (var.bits_per_pixel != DEPTH) {
        report("fb0 refused RGB565", EINVAL);
        return fail(fd);
    }
    var.xres = fix.line_length * 8 / var.bits_per_pixel;

    // Two whole pages must fit in the memory the driver maps, or the second page (and the
    // flips onto it) would reach past its end.
    const uint64_t page_bytes = static_cast<uint64_t>(fix.line_length) * var.yres;
    if (page_bytes == 0 || 2 * page_bytes > fix.smem_len) {
        report("fb0 has no room for two pages", EINVAL);
        return fail(fd);
    }
    auto* canvas_pixels = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(page_bytes)));
    if (canvas_pixels == nullptr) {
        report("failed to allocate the canvas", ENOMEM);
        return fail(fd);
    }
    display.canvas.pixels = canvas_pixels;

    void* memory = sys_mmap(fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        report("failed to mmap framebuffer");
        return fail(fd);
    }
    display.mapped = memory;
    display.mapped_length = fix.smem_len;

    auto* base = static_cast<uint8_t*>(memory);
    display.pages[0] = page_surface(base);
    display.pages[1] = page_surface(base + page_bytes);
    memset(display.pages[0].pixels, 0, static_cast<size_t>(page_bytes));
    memset(display.pages[1].pixels, 0, static_cast<size_t>(page_bytes));
    display.fb_fd = fd;

    display.canvas = page_surface(canvas_pixels);

    fprintf(stderr, "framebuffer: fd %d (%d x %d)\n", display.fb_fd, display_width(), display_height());

    display.active_page = 0;
    display_show_page(0);
    draw_set_target(&display.canvas);
    draw_target_holds(0);  // calloc cleared it: the first frame's black need not be stored again

    display_blank(true);
    display_blank(false);
    return 0;
}

void display_flip()
{
    draw_flush();  // the canvas is complete before it is copied
    display.active_page = (display.active_page + 1) & 1;
    const Surface& page = display.pages[display.active_page];
    if (page.pixels != nullptr && display.canvas.pixels != nullptr)
        draw_copy(page.pixels, display.canvas.pixels,
                  static_cast<size_t>(display.fix_info.line_length) * display.var_info.yres);
    display_show_page(display.active_page);
}

int display_width() { return static_cast<int>(display.pages[0].width); }

int display_height() { return static_cast<int>(display.pages[0].height); }

void display_show_page(int n)
{
    fb_var_screeninfo& var = display.var_info;
    var.yres_virtual = 2 * var.yres;
    var.yoffset = static_cast<uint32_t>(n) * var.yres;
    var.bits_per_pixel = DEPTH;
    if (sys_ioctl(display.fb_fd, FBIOPUT_VSCREENINFO, &var) < 0) report("active fb swap failed");
}

void display_blank(bool on)
{
    if (sys_ioctl_value(display.fb_fd, FBIOBLANK, on ? FB_BLANK_POWERDOWN : FB_BLANK_UNBLANK) < 0)
        report("ioctl(): blank");
}

void display_close()
{
    if (display.fb_fd >= 0) sys_close(display.fb_fd);
    display.fb_fd = -1;
    free(display.canvas.pixels);
    display.canvas = Surface{};
    if (display.tty_fd >= 0) {
        sys_ioctl_value(display.tty_fd, KDSETMODE, KD_TEXT);
        sys_close(display.tty_fd);
    }
    display.tty_fd = -1;
}

void display_reset()
{
    if (display.mapped != nullptr) sys_munmap(display.mapped, display.mapped_length);
    display_close();
    display = DisplayState{};
}
