// The one door between the programs and the kernel.
//
// Every device access of chargescreen and keywatch goes through these calls: opening
// device and attribute paths, ioctls, device nodes, mounts, sockets, inotify, poll,
// reboot, sleeping and the clocks, thread creation and locks. kernel_linux.cpp implements them
// with the system calls of the same names, and that is what the phone runs. The
// simulated handset in sim/ implements the same functions for tests and the demo; which
// one a program gets is decided when it is linked, never at run time.
//
// Every call behaves like the system call it is named after: the same arguments, the
// same results, errno set on failure.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// The clocks and file calls below must keep working after January 2038 and on files of any
// size: the build gives 64-bit time_t and off_t also on the phone's 32-bit ARM (CMakeLists.txt).
static_assert(sizeof(time_t) == 8, "build with -D_TIME_BITS=64");
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

// Files and device nodes.
int sys_open(const char* path, int flags, mode_t mode = 0);
ssize_t sys_read(int fd, void* buf, size_t count);
ssize_t sys_write(int fd, const void* buf, size_t count);
int sys_close(int fd);
int sys_ioctl(int fd, unsigned long request, void* arg);
// For the requests whose argument is a plain number (KDSETMODE, FBIOBLANK).
int sys_ioctl_value(int fd, unsigned long request, unsigned long value);
void* sys_mmap(size_t length, int prot, int flags, int fd, off_t offset);
int sys_munmap(void* address, size_t length);
int sys_lstat(const char* path, struct stat* st);
int sys_mknod(const char* path, mode_t mode, dev_t dev);
int sys_unlink(const char* path);
int sys_mkdir(const char* path, mode_t mode);
DIR* sys_opendir(const char* path);
struct dirent* sys_readdir(DIR* dir);
int sys_closedir(DIR* dir);

// File systems.
int sys_mount(const char* source, const char* target, const char* type, unsigned long flags,
              const void* data);
int sys_umount(const char* target, int flags);

// Sockets (the kernel's uevent netlink socket).
int sys_socket(int domain, int type, int protocol);
int sys_setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int sys_bind(int fd, const struct sockaddr* address, socklen_t length);
ssize_t sys_recv(int fd, void* buf, size_t length, int flags);

// Waiting for descriptors and directories.
int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
int sys_inotify_init();
int sys_inotify_add_watch(int fd, const char* path, uint32_t mask);

// Power: the reboot system call with the two magic numbers, for LINUX_REBOOT_CMD_POWER_OFF
// and LINUX_REBOOT_CMD_RESTART2 (with its reason string in `arg`). Returns only on failure.
int sys_reboot(int command, const char* arg);

// Time.
unsigned sys_sleep(unsigned seconds);
int sys_clock_monotonic(struct timespec* now);
int sys_gettimeofday(struct timeval* now);

// Threads and the process.
int sys_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                      void* arg);

// Locks: default POSIX mutexes, with the pthread calls' results (0 or an error number).
// Every lock of the programs goes through these, so that the simulated handset knows which
// thread holds which mutex and can run the others meanwhile.
#define SYS_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
int sys_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int sys_mutex_lock(pthread_mutex_t* mutex);
int sys_mutex_unlock(pthread_mutex_t* mutex);
// The process's id: the uevent socket is bound under it. It cannot fail.
pid_t sys_getpid();
// The entry `type` of the auxiliary vector the kernel gave the process, 0 when there is
// none (as getauxval). AT_HWCAP holds the CPU's features: HWCAP_NEON says whether the
// vector unit is there, which not every ARMv7 CPU has. It cannot fail.
unsigned long sys_getauxval(unsigned long type);
[[noreturn]] void sys_exit(int status);
