// The input multiplexer: one poll set over every input event device under /dev/input,
// kept current through an inotify watch on the directory, handing out one event at a time.
#pragma once

#include <linux/input.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>

constexpr const char* INPUT_DIR = "/dev/input";
constexpr uint32_t RETRY_AFTER_FAILURE_MS = 1000;

// Entry 0 is the inotify descriptor that watches INPUT_DIR; entries 1 to entry_count - 1
// are the open event devices, in the order they were added. device_paths runs parallel to
// poll_entries (element 0 holds no path). Both arrays grow one element at a time and are
// never shrunk. retry_at_ms runs parallel as well: a device whose last read failed (or the
// directory watch, whose last two did) asks for no events (its entry's `events` is 0) until
// that CLOCK_MONOTONIC millisecond, so a descriptor that keeps failing is tried about once
// a second instead of at full speed; a hang-up is still reported for a device.
struct InputWatchSet {
    int entry_count = 0;
    struct pollfd* poll_entries = nullptr;
    char** device_paths = nullptr;
    uint32_t* retry_at_ms = nullptr;
    bool dir_read_failed = false;  // the directory watch's last read failed
};
extern InputWatchSet input_watch_set;

// Builds the set: the directory watch and every event device found. 0, or 1 when the
// watch could not be set up or the directory could not be read.
int init_getevet();

// Waits for one event of any device. 0: `event` holds it; 1: `timeout_ms` passed without
// any; -1: a device that reported input could not be read. A device that has gone away
// (ENODEV, end of file) is dropped; one whose read failed otherwise is kept and rests for
// RETRY_AFTER_FAILURE_MS before it is read again (an interrupted read is retried at once).
// Directory changes and hung-up devices are handled on the way and do not end the wait,
// and neither does a resting device's return: 1 always means `timeout_ms` without input.
int wait_key_event(struct input_event* event, int timeout_ms);

// Opens `path` and adds it when it answers as an event device. 0 or -1.
int add_input_device(const char* path);
// Adds every entry of INPUT_DIR that is an event device. 0, or -1 when it cannot be read.
int scan_input_devices();
// Drops and closes the first device opened under `path`. 0, or -1 when there is none.
int drop_input_device(const char* path);
// Reads the directory watch and adds or drops the devices it names. 0, or 1 when the
// watch could not be read.
int handle_input_dir_event(int fd);

// The records of one read of the directory watch, `count` bytes: each is a 16-byte header
// and a name of its declared length, zero-padded. `visit` gets the name (without the
// padding) and the mask of every record that has one; a record cut short ends the walk,
// and no byte past `count` is read.
using DirEventVisitor = void (*)(const char* name, uint32_t mask, void* context);
void for_each_dir_event_record(const char* buffer, size_t count, DirEventVisitor visit, void* context);

// Closes every descriptor of the set and frees it. The program never does this (the set
// lives until the phone restarts); it lets a test start from nothing.
void close_input_watch_set();
