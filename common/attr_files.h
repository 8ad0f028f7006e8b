// Whole-file text access to sysfs and procfs attributes, and the kernel-log writer.
#pragma once

#include <fcntl.h>

#include <cstddef>

// How the attribute helpers behave in the program they are linked into. chargescreen
// uses the defaults; keywatch sets its own record once at start (silent helpers,
// attributes opened for reading and writing).
struct AttrPolicy {
    bool log_open_failures = true;  // "<3>OC: Could not open '%s'"
    int write_open_flags = O_WRONLY;
};
extern AttrPolicy attr_policy;

constexpr int KERNEL_LOG_LEVEL = 5;
extern int kernel_log_fd;  // -1 while the kernel log is not open

// Reads the file into `buffer` (`size` bytes), drops trailing newlines and terminates
// the text. Returns its length, or -1 when the path is null or the file cannot be read.
int read_attr(const char* path, char* buffer, int size);

// Writes `count` bytes to an existing file. Returns the write's result, or -1.
int write_attr(const char* path, const char* data, int count);

// Opens a private descriptor for the kernel log through the node "/dev/__kmsg__".
int kernel_log_open();

// Writes one formatted record to the kernel log when `level` passes the threshold.
void kernel_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
