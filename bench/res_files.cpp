// The kernel boundary for the benchmarks: the pictures' directory on the phone is the
// repository's res/ directory; everything else is the host's own.
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/kernel.h"

int sys_open(const char* path, int flags, mode_t mode)
{
    constexpr std::string_view PICTURES = "/res/offmode_charging_images/";
    std::string_view name(path);
    if (name.substr(0, PICTURES.size()) != PICTURES) return open(path, flags, mode);
    const std::string local = std::string(RES_DIR) + "/" + std::string(name.substr(PICTURES.size()));
    return open(local.c_str(), flags, mode);
}

ssize_t sys_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }

int sys_close(int fd) { return close(fd); }

// The phone's CPU with NEON, as the simulated handset reports it off ARM, so that the
// screen takes its vector loops (SSE2 on the x86 build host).
unsigned long sys_getauxval(unsigned long type)
{
    constexpr unsigned long NEON = 1ul << 12;
    return type == AT_HWCAP ? NEON : 0;
}
