// The framebuffer "/dev/graphics/fb0" (character device 29, 0).
//
// The scenario chooses the mode: panel size, line length, the depth the driver reports
// before the program forces RGB565 and the size of the memory (a request that fails is a
// fault of it: "fault ioctl EIO /dev/graphics/fb0 request=FBIOPUT_VSCREENINFO"). As on the
// phone, the memory holds what the boot left there (a pattern, never all zeros) until the
// program clears it, and the driver takes a 16-bit mode only with the RGB565 layout (red
// 11/5, green 5/6, blue 0/5, no transparency): a put of any other layout at that depth is
// refused with EINVAL, as a driver with one 16-bit format refuses it. The memory is a host
// file that the program maps for real; the device keeps
// "/sys/class/graphics/fb0/" current ("mode", "virtual_size", "stride", "bits_per_pixel",
// "pan", "blank", and "memory", the memory itself), so that the page shown can be read
// back at any time. Every page switch and blank request is journaled; with "screenshots"
// each page shown is also written as a PNG.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "sim/screenshot.h"
#include "sim/sim.h"

namespace sim {
namespace {

constexpr const char* NODE = "/dev/graphics/fb0";
constexpr const char* SYSFS = "/sys/class/graphics/fb0/";

// A state file the device keeps current: kept open, overwritten in place and cut to its
// new length. (Truncating a file to nothing makes some file systems flush it, and opening
// it anew on every page switch would cost more than the switch itself.)
struct StateFile {
    int fd = -1;
    std::string value;
};

struct Framebuffer {
    fb_var_screeninfo var{};
    uint32_t line_pixels = 0;  // a line of memory, in pixels
    uint32_t smem_len = 0;
    bool takes_rgb565 = true;  // false: the driver keeps its own depth on a put
    std::string memory_path;  // host path
    std::string screenshots;  // host directory for a PNG of every page shown; empty: none
    int frames = 0;
    std::map<std::string, StateFile> state_files;  // by name, in the sysfs directory
};

Framebuffer& fb()
{
    static auto* instance = new Framebuffer;
    return *instance;
}

uint32_t line_length() { return fb().line_pixels * fb().var.bits_per_pixel / 8; }

size_t mapped_size()
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (fb().smem_len + page - 1) / page * page;
}

void publish(const char* name, const std::string& value)
{
    StateFile& file = fb().state_files[name];
    if (file.fd >= 0 && file.value == value) return;
    if (file.fd < 0) {
        const std::string phone_path = std::string(SYSFS) + name;
        const std::string path = host_path(phone_path);
        const bool existed = access(path.c_str(), F_OK) == 0;
        file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file.fd < 0) return;
        if (!existed) tree_changed(phone_path, IN_CREATE);
    }
    const std::string text = value + "\n";
    if (pwrite(file.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    if (text.size() < file.value.size() + 1 && ftruncate(file.fd, static_cast<off_t>(text.size())) != 0) return;
    file.value = value;
}

void publish_state()
{
    const fb_var_screeninfo& var = fb().var;
    publish("mode", "U:" + std::to_string(var.xres) + "x" + std::to_string(var.yres) + "p-0");
    publish("virtual_size", std::to_string(var.xres_virtual) + "," + std::to_string(var.yres_virtual));
    publish("stride", std::to_string(line_length()));
    publish("bits_per_pixel", std::to_string(var.bits_per_pixel));
    publish("pan", std::to_string(var.xoffset) + "," + std::to_string(var.yoffset));
}

void screenshot()
{
    Framebuffer& f = fb();
    if (f.screenshots.empty()) return;
    char name[32];
    snprintf(name, sizeof name, "/frame-%04d.png", ++f.frames);
    Page page;
    std::string error;
    const std::string path = f.screenshots + name;
    if (shown_page(config().root, page, error) != 0 || write_png(path, to_picture(page), error) != 0) {
        journal("frame-failed", error);
        return;
    }
    journal("frame", path);
}

class FramebufferHandle : public Handle {
public:
    bool waits() const override { return false; }
    ~FramebufferHandle() override
    {
        if (memory_fd_ >= 0) close(memory_fd_);
    }

    int open_memory()
    {
        memory_fd_ = ::open(fb().memory_path.c_str(), O_RDWR | O_CLOEXEC);
        return memory_fd_;
    }

    int ioctl(Lock&, unsigned long request, uintptr_t arg) override
    {
        Framebuffer& f = fb();
        switch (request) {
        case FBIOGET_VSCREENINFO:
            memcpy(reinterpret_cast<void*>(arg), &f.var, sizeof f.var);
            return 0;
        case FBIOGET_FSCREENINFO: {
            fb_fix_screeninfo fix{};
            snprintf(fix.id, sizeof fix.id, "simfb");
            fix.smem_len = f.smem_len;
            fix.type = FB_TYPE_PACKED_PIXELS;
            fix.visual = FB_VISUAL_TRUECOLOR;
            fix.line_length = line_length();
            memcpy(reinterpret_cast<void*>(arg), &fix, sizeof fix);
            return 0;
        }
        case FBIOPUT_VSCREENINFO: return put(*reinterpret_cast<fb_var_screeninfo*>(arg));
        case FBIOBLANK:
            journal("fb-blank", std::to_string(arg));
            publish("blank", std::to_string(arg));
            return 0;
        default:
            errno = EINVAL;
            return -1;
        }
    }

    void ioctl_failed(unsigned long request, uintptr_t arg, int) override
    {
        if (request == FBIOPUT_VSCREENINFO) journal("fb-put-failed", put_text(*reinterpret_cast<fb_var_screeninfo*>(arg)));
        if (request == FBIOBLANK) journal("fb-blank-failed", std::to_string(arg));
    }

    void* mmap(size_t length, int prot, int map_flags, off_t offset) override
    {
        journal("fb-mmap", std::to_string(length) + " " + std::to_string(offset));
        // Like the kernel: nothing past the (page-rounded) memory of the device.
        if (offset != 0 || length == 0 || length > mapped_size()) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        // A driver maps its memory whole when asked; so does this one.
        return ::mmap(nullptr, length, prot, map_flags | MAP_POPULATE, memory_fd_, 0);
    }

private:
    static bool rgb565(const fb_var_screeninfo& v)
    {
        auto is = [](const fb_bitfield& field, uint32_t offset, uint32_t length) {
            return field.offset == offset && field.length == length && field.msb_right == 0;
        };
        return is(v.red, 11, 5) && is(v.green, 5, 6) && is(v.blue, 0, 5) && v.transp.length == 0;
    }

    static std::string put_text(const fb_var_screeninfo& asked)
    {
        char text[160];
        snprintf(text, sizeof text, "xres=%u yres=%u yres_virtual=%u yoffset=%u bpp=%u", asked.xres, asked.yres,
                 asked.yres_virtual, asked.yoffset, asked.bits_per_pixel);
        return text;
    }

    int put(fb_var_screeninfo& asked)
    {
        Framebuffer& f = fb();
        const std::string text = put_text(asked);
        if (asked.bits_per_pixel == 16 && !rgb565(asked)) {
            journal("fb-put-refused", text + " layout");
            errno = EINVAL;
            return -1;
        }
        fb_var_screeninfo next = f.var;
        if (f.takes_rgb565 || asked.bits_per_pixel == f.var.bits_per_pixel) {
            next.bits_per_pixel = asked.bits_per_pixel;
            next.red = asked.red;
            next.green = asked.green;
            next.blue = asked.blue;
            next.transp = asked.transp;
        }
        if (asked.yres_virtual != 0) next.yres_virtual = asked.yres_virtual;
        next.xres = asked.xres;
        next.yoffset = asked.yoffset;
        next.xoffset = asked.xoffset;
        const uint64_t bytes = static_cast<uint64_t>(f.line_pixels) * next.bits_per_pixel / 8 * next.yres_virtual;
        if ((next.bits_per_pixel != 16 && next.bits_per_pixel != 32) || next.xres == 0 || next.xres > f.line_pixels ||
            asked.yres != f.var.yres || next.yoffset + next.yres > next.yres_virtual || bytes > f.smem_len) {
            journal("fb-put-refused", text);
            errno = EINVAL;
            return -1;
        }
        f.var = next;
        asked = next;  // the driver hands back what it took
        journal("fb-page", std::string(text) + " page=" + std::to_string(next.yoffset / next.yres));
        publish_state();
        screenshot();
        return 0;
    }

    int memory_fd_ = -1;
};

int parse_size(const std::string& text, uint32_t& width, uint32_t& height)
{
    unsigned w = 0, h = 0;
    char end = 0;
    if (sscanf(text.c_str(), "%ux%u%c", &w, &h, &end) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) return -1;
    width = w;
    height = h;
    return 0;
}

int make_framebuffer(const Args& args, std::string& error)
{
    Framebuffer& f = fb();
    for (auto& [name, file] : f.state_files)
        if (file.fd >= 0) close(file.fd);
    f = Framebuffer{};
    uint32_t xres = 720, yres = 1280, line = 0, depth = 16;
    int64_t smem = -1;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.find('x') != std::string::npos && word.find('=') == std::string::npos) {
            if (parse_size(word, xres, yres) != 0) {
                error = "framebuffer: bad size " + word;
                return -1;
            }
        } else if (word.rfind("line=", 0) == 0) {
            line = static_cast<uint32_t>(strtoul(word.c_str() + 5, nullptr, 10));
        } else if (word.rfind("bpp=", 0) == 0) {
            depth = static_cast<uint32_t>(strtoul(word.c_str() + 4, nullptr, 10));
        } else if (word.rfind("smem=", 0) == 0) {
            smem = strtoll(word.c_str() + 5, nullptr, 10);
        } else if (word == "keeps-depth") {
            f.takes_rgb565 = false;
        } else {
            error = "framebuffer: unknown word " + word;
            return -1;
        }
    }
    if (line == 0) line = xres;
    if (line < xres || (depth != 16 && depth != 32) || line > 16384) {
        error = "framebuffer: the line must hold the width, and the depth is 16 or 32";
        return -1;
    }
    fb_var_screeninfo& var = f.var;
    var.xres = xres;
    var.yres = yres;
    var.xres_virtual = xres;
    var.yres_virtual = yres;  // one page until the program asks for two
    var.bits_per_pixel = depth;
    if (depth == 32) {
        var.red = {16, 8, 0};
        var.green = {8, 8, 0};
        var.blue = {0, 8, 0};
        var.transp = {24, 8, 0};
    } else {
        var.red = {11, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {0, 5, 0};
    }
    var.activate = FB_ACTIVATE_NOW;
    var.height = 110;
    var.width = 62;
    f.line_pixels = line;
    // By default room for two pages at the driver's own depth.
    f.smem_len = smem >= 0 ? static_cast<uint32_t>(smem) : 2 * yres * line * depth / 8;

    // A new memory file each time (emptying an old one in place would make it flush first).
    f.memory_path = host_path(std::string(SYSFS) + "memory");
    unlink(f.memory_path.c_str());
    // Written out in full, so that mapping it costs what mapping device memory costs, not
    // the allocation of file blocks; with what the boot left on the panel.
    std::string memory(mapped_size(), '\0');
    uint32_t noise = xres * 2654435761u ^ yres;
    for (char& byte : memory) {
        noise = noise * 1664525u + 1013904223u;
        byte = static_cast<char>(noise >> 24 | 1);
    }
    if (make_dirs(SYSFS) != 0 || write_file(std::string(SYSFS) + "memory", memory) != 0) {
        error = "framebuffer: cannot make its memory: " + std::string(strerror(errno));
        return -1;
    }
    publish_state();
    publish("blank", "0");
    if (node_at(NODE).type == 0 && make_node(NODE, 'c', 29, 0, "") != 0) {
        error = "framebuffer: cannot make " + std::string(NODE) + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace

void register_framebuffer()
{
    register_device('c', 29, [](const std::string&, const Node& node, int, int& error) -> std::unique_ptr<Handle> {
        if (node.minor != 0 || fb().memory_path.empty()) {
            error = ENXIO;
            return nullptr;
        }
        auto handle = std::make_unique<FramebufferHandle>();
        if (handle->open_memory() < 0) {
            error = ENXIO;
            return nullptr;
        }
        handle->host_fd = placeholder_fd();
        return handle;
    });

    register_command("framebuffer", make_framebuffer);
    register_command("screenshots", [](const Args& args, std::string& error) {
        std::error_code failed;
        std::filesystem::create_directories(args[1], failed);
        if (failed) {
            error = "screenshots: cannot make " + args[1] + ": " + failed.message();
            return -1;
        }
        fb().screenshots = args[1];
        fb().frames = 0;
        return 0;
    });
    register_command("pictures", [](const Args& args, std::string& error) {
        char* absolute = realpath(args[1].c_str(), nullptr);
        if (absolute == nullptr) {
            error = "pictures: " + args[1] + ": " + strerror(errno);
            return -1;
        }
        add_mount("/res/offmode_charging_images", absolute);
        free(absolute);
        return 0;
    });
}

}  // namespace sim
