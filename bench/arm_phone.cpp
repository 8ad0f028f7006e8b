// The kernel boundary for the ARM benchmark: what the screen needs of the phone, at the
// cost the phone has. Files are read with the system's own calls (the pictures' directory
// on the phone is the repository's res/ directory); the console and a 720 x 1280 RGB565
// framebuffer with room for two pages are answered in memory, as the kernel would answer
// them, so that the counted instructions are the program's own and no simulator's.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/arm_phone.h"
#include "common/kernel.h"

namespace {

constexpr int TTY_FD = 1000;
constexpr int FB_FD = 1001;
constexpr uint32_t LINE_BYTES = PHONE_WIDTH * 2;
constexpr uint32_t MEMORY_BYTES = 2 * LINE_BYTES * PHONE_HEIGHT;

fb_var_screeninfo var_info;

}  // namespace

int sys_open(const char* path, int flags, mode_t mode)
{
    const std::string_view name(path);
    if (name == "/dev/tty0") return TTY_FD;
    if (name == "/dev/graphics/fb0") return FB_FD;
    constexpr std::string_view PICTURES = "/res/offmode_charging_images/";
    if (name.substr(0, PICTURES.size()) != PICTURES) return open(path, flags, mode);
    const std::string local = std::string(RES_DIR) + "/" + std::string(name.substr(PICTURES.size()));
    return open(local.c_str(), flags, mode);
}

ssize_t sys_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }

int sys_close(int fd) { return fd == TTY_FD || fd == FB_FD ? 0 : close(fd); }

int sys_ioctl(int fd, unsigned long request, void* arg)
{
    if (fd != FB_FD) {
        errno = ENOTTY;
        return -1;
    }
    switch (request) {
    case FBIOGET_VSCREENINFO:
        if (var_info.xres == 0) {
            var_info.xres = var_info.xres_virtual = PHONE_WIDTH;
            var_info.yres = PHONE_HEIGHT;
            var_info.yres_virtual = 2 * PHONE_HEIGHT;
            var_info.bits_per_pixel = 16;
        }
        memcpy(arg, &var_info, sizeof var_info);
        return 0;
    case FBIOPUT_VSCREENINFO:
        memcpy(&var_info, arg, sizeof var_info);
        return 0;
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo fix{};
        fix.line_length = LINE_BYTES;
        fix.smem_len = MEMORY_BYTES;
        memcpy(arg, &fix, sizeof fix);
        return 0;
    }
    default:
        errno = EINVAL;
        return -1;
    }
}

int sys_ioctl_value(int fd, unsigned long request, unsigned long)
{
    if ((fd == TTY_FD && request == KDSETMODE) || (fd == FB_FD && request == FBIOBLANK)) return 0;
    errno = ENOTTY;
    return -1;
}

void* sys_mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    if (fd != FB_FD || offset != 0 || length > MEMORY_BYTES) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return mmap(nullptr, length, prot, (flags & ~MAP_SHARED) | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int sys_munmap(void* address, size_t length) { return munmap(address, length); }

// The screen's lock, as the phone takes it.
int sys_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    return pthread_mutex_init(mutex, attr);
}
int sys_mutex_lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int sys_mutex_unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
// The CPU's features as the kernel (or qemu-arm's CPU, QEMU_CPU) reports them.
unsigned long sys_getauxval(unsigned long type) { return getauxval(type); }
