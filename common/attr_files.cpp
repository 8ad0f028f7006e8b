#include "common/attr_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/kernel.h"

AttrPolicy attr_policy;
int kernel_log_fd = -1;

namespace {

constexpr const char* KMSG_NODE = "/dev/__kmsg__";
constexpr unsigned KMSG_MAJOR = 1;
constexpr unsigned KMSG_MINOR = 11;

void report_open_failure(const char* path)
{
    if (attr_policy.log_open_failures) kernel_log(3, "<3>OC: Could not open '%s'", path);
}

}  // namespace

int read_attr(const char* path, char* buffer, int size)
{
    if (path == nullptr || buffer == nullptr || size <= 0) return -1;
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0) {
        report_open_failure(path);
        return -1;
    }
    ssize_t count = sys_read(fd, buffer, static_cast<size_t>(size));
    sys_close(fd);
    if (count < 0) {  // opened but unreadable: no value
        buffer[0] = '\0';
        return -1;
    }
    if (count >= size) count = size - 1;  // the last byte makes room for the terminator
    while (count > 0 && buffer[count - 1] == '\n') --count;
    buffer[count] = '\0';
    return static_cast<int>(count);
}

int write_attr(const char* path, const char* data, int count)
{
    if (path == nullptr || count < 0) return -1;
    int fd = sys_open(path, attr_policy.write_open_flags);
    if (fd < 0) {
        report_open_failure(path);
        return -1;
    }
    ssize_t written = sys_write(fd, data, static_cast<size_t>(count));
    sys_close(fd);
    return static_cast<int>(written);
}

// Both programs start at about the same time and use the same node. A node that is
// already there and is the kernel log device (the other program's, or one left by an
// earlier run) is opened and used, and left for its owner to remove; only a node this
// process made is removed. Anything else at that path is left alone and logging stays off.
int kernel_log_open()
{
    const dev_t kmsg = makedev(KMSG_MAJOR, KMSG_MINOR);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (sys_mknod(KMSG_NODE, S_IFCHR | 0600, kmsg) == 0) {
            kernel_log_fd = sys_open(KMSG_NODE, O_WRONLY | O_CLOEXEC);
            return sys_unlink(KMSG_NODE);
        }
        if (errno != EEXIST) return -1;
        struct stat st {};
        if (sys_lstat(KMSG_NODE, &st) != 0) {
            if (errno == ENOENT) continue;  // its owner removed it meanwhile: make our own
            return -1;
        }
        if (!S_ISCHR(st.st_mode) || st.st_rdev != kmsg) return -1;
        int fd = sys_open(KMSG_NODE, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            kernel_log_fd = fd;
            return 0;
        }
        if (errno != ENOENT) return -1;
    }
    return -1;
}

void kernel_log(int level, const char* format, ...)
{
    if (level > KERNEL_LOG_LEVEL || kernel_log_fd < 0) return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    buffer[sizeof buffer - 1] = '\0';
    if (length < 0) return;
    if (length > static_cast<int>(sizeof buffer) - 1) length = sizeof buffer - 1;
    sys_write(kernel_log_fd, buffer, static_cast<size_t>(length));
}
