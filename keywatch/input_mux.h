// The input multiplexer: one poll set over every input event device under /dev/input,
// kept current through an inotify watch on the directory, handing out one event at a time.
#pragma once

#include <linux/input.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>

constexpr const char* INPUT_DIR = "/dev/input";
constexpr uint32_t RETRY_AFTER_FAILURE_MS = 1000;

// A descriptor whose reads keep failing stays readable, and reading it again at once would
// spin. A first failure is read again on the next pass, since the input it holds stays
// queued and a passing failure then costs nothing; from the second failure in a row the
// entry rests: it asks for no events (its `events` is 0) until `until_ms` on the
// CLOCK_MONOTONIC millisecond counter, so it is tried about once a second. A hang-up is
// still reported for a resting device.
struct EntryRest {
    bool last_read_failed = false;
    bool until_known = true;  // false: the clock could not be read when the rest began
    uint32_t until_ms = 0;
};

// Entry 0 is the inotify descriptor that watches INPUT_DIR; entries 1 to entry_count - 1
// are the open event devices, in the order they were added. device_paths and rests run
// parallel to poll_entries (device_paths[0] holds no path). The arrays grow one element at
// a time and are never shrunk.
struct InputWatchSet {
    int entry_count = 0;
    struct pollfd* poll_entries = nullptr;
    char** device_paths = nullptr;
    EntryRest* rests = nullptr;
};
extern InputWatchSet input_watch_set;

// Builds the set: the directory watch and every event device found. 0, or 1 when the
// watch could not be set up or the directory could not be read.
int init_getevet();

// Waits for one event of any device. 0: `event` holds it; 1: `timeout_ms` passed without
// any; -1: a device that reported input could not be read. A device that has gone away
// (ENODEV, end of file) is dropped; one whose read failed otherwise is kept, read again on
// the next call, and rests for RETRY_AFTER_FAILURE_MS from its second failure in a row (an
// interrupted read is retried at once). A failed read loses nothing: the event stays
// queued in the device. Directory changes and hung-up devices are handled on the way and
// do not end the wait, and neither does a resting device's return: 1 always means
// `timeout_ms` without input, also on a resting device, whose rest then ends early.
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
