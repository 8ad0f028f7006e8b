// The kernel boundary as the phone runs it: each call is the system call of its name.
#include "common/kernel.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

// The mode is always passed on, but open uses it only when the flags create a file (O_CREAT or
// O_TMPFILE), so the default of 0 matters only for those.
int sys_open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t sys_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }
ssize_t sys_write(int fd, const void* buf, size_t count) { return write(fd, buf, count); }
int sys_close(int fd) { return close(fd); }
int sys_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
int sys_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    // ioctl's third argument is variadic: here the number itself goes to the driver, where
    // sys_ioctl passes a pointer.
    return ioctl(fd, request, value);
}
void* sys_mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    // A null address lets the kernel place the mapping. Failure returns MAP_FAILED, not a null
    // pointer, so callers must compare with MAP_FAILED.
    return mmap(nullptr, length, prot, flags, fd, offset);
}
int sys_munmap(void* address, size_t length) { return munmap(address, length); }
int sys_lstat(const char* path, struct stat* st) { return lstat(path, st); }
int sys_mknod(const char* path, mode_t mode, dev_t dev) { return mknod(path, mode, dev); }
int sys_unlink(const char* path) { return unlink(path); }
int sys_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
DIR* sys_opendir(const char* path) { return opendir(path); }
struct dirent* sys_readdir(DIR* dir) { return readdir(dir); }
int sys_closedir(DIR* dir) { return closedir(dir); }

int sys_mount(const char* source, const char* target, const char* type, unsigned long flags,
              const void* data)
{
    return mount(source, target, type, flags, data);
}
// umount2 with flags 0 behaves as a plain umount; MNT_DETACH or MNT_FORCE pass through unchanged.
int sys_umount(const char* target, int flags) { return umount2(target, flags); }

int sys_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int sys_setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return setsockopt(fd, level, name, value, length);
}
int sys_bind(int fd, const struct sockaddr* address, socklen_t length)
{
    return bind(fd, address, length);
}
ssize_t sys_recv(int fd, void* buf, size_t length, int flags) { return recv(fd, buf, length, flags); }

int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }
// Without flags the descriptor blocks on read and stays open across exec.
int sys_inotify_init() { return inotify_init(); }
int sys_inotify_add_watch(int fd, const char* path, uint32_t mask)
{
    return inotify_add_watch(fd, path, mask);
}

int sys_reboot(int command, const char* arg)
{
    // Called through syscall because the C library's reboot takes only the command and passes no
    // argument, which LINUX_REBOOT_CMD_RESTART2 needs for its reason string. syscall returns long,
    // -1 with errno on failure, and the cast keeps that -1.
    return static_cast<int>(
        syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, command, arg));
}

// Returns the seconds not slept when a signal cuts the sleep short, 0 otherwise.
unsigned sys_sleep(unsigned seconds) { return sleep(seconds); }
// The monotonic clock does not jump when the time of day is set, so intervals measured with it
// stay right.
int sys_clock_monotonic(struct timespec* now) { return clock_gettime(CLOCK_MONOTONIC, now); }
int sys_gettimeofday(struct timeval* now) { return gettimeofday(now, nullptr); }

int sys_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                      void* arg)
{
    // pthread_create reports failure as its result, an error number, rather than as -1 with errno.
    return pthread_create(thread, attr, routine, arg);
}
int sys_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    return pthread_mutex_init(mutex, attr);
}
int sys_mutex_lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }
int sys_mutex_unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }
pid_t sys_getpid() { return getpid(); }
// A missing entry gives 0, so a missing AT_HWCAP reads as no CPU features at all.
unsigned long sys_getauxval(unsigned long type) { return getauxval(type); }

// The exit system call, as its name says: other threads may still be running, so no
// exit handlers or destructors of static objects run under their feet. Standard output
// is flushed first so that no message is lost.
void sys_exit(int status)
{
    // A null argument flushes every open output stream, not standard output alone.
    fflush(nullptr);
    _exit(status);
}
