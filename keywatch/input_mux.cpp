#include "keywatch/input_mux.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/kernel.h"

InputWatchSet input_watch_set;

namespace {

constexpr size_t PATH_SIZE = 4096;
constexpr size_t DIR_EVENT_BUFFER = 512;
constexpr size_t DIR_EVENT_HEADER = sizeof(struct inotify_event);  // 16 bytes
constexpr short HANG_UP = POLLHUP | POLLERR | POLLNVAL;

int input_path(char* path, const char* name)
{
    int length = snprintf(path, PATH_SIZE, "%s/%s", INPUT_DIR, name);
    return length > 0 && static_cast<size_t>(length) < PATH_SIZE ? 0 : -1;
}

// The CLOCK_MONOTONIC millisecond counter, wrapping like the key watcher's; false when the
// clock cannot be read.
bool monotonic_ms(uint32_t& ms)
{
    struct timespec now {};
    if (sys_clock_monotonic(&now) != 0) return false;
    ms = static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
    return true;
}

// Removes entry `index` (1 or more) from the arrays, closing its descriptor unless the
// poll said it is not open.
void drop_entry(int index, bool close_descriptor)
{
    InputWatchSet& set = input_watch_set;
    if (close_descriptor) sys_close(set.poll_entries[index].fd);
    free(set.device_paths[index]);
    int later = set.entry_count - index - 1;
    memmove(&set.poll_entries[index], &set.poll_entries[index + 1],
            static_cast<size_t>(later) * sizeof set.poll_entries[0]);
    memmove(&set.device_paths[index], &set.device_paths[index + 1],
            static_cast<size_t>(later) * sizeof set.device_paths[0]);
    memmove(&set.rests[index], &set.rests[index + 1], static_cast<size_t>(later) * sizeof set.rests[0]);
    --set.entry_count;
}

void note_read(int index, bool failed)
{
    InputWatchSet& set = input_watch_set;
    EntryRest& rest = set.rests[index];
    if (failed && rest.last_read_failed) {
        uint32_t now = 0;
        rest.until_known = monotonic_ms(now);
        rest.until_ms = now + RETRY_AFTER_FAILURE_MS;
        set.poll_entries[index].events = 0;
    }
    rest.last_read_failed = failed;
}

// Entries whose rest is over ask for input again. The result is the milliseconds until
// the next rest ends, or -1 when none rests. Without a clock nothing stays hidden for
// good: a rest that began without one lasts one wait of RETRY_AFTER_FAILURE_MS at most
// (end_unknown_rests ends it after the poll), and one whose end cannot be compared with
// the time now ends now.
int resume_rested_entries()
{
    InputWatchSet& set = input_watch_set;
    int next = -1;
    uint32_t now = 0;
    int clock = -1;  // not read yet; 0: unreadable, 1: read
    for (int i = 0; i < set.entry_count; ++i) {
        if (set.poll_entries[i].events != 0) continue;
        const EntryRest& rest = set.rests[i];
        int32_t left = static_cast<int32_t>(RETRY_AFTER_FAILURE_MS);
        if (rest.until_known) {
            if (clock < 0) clock = monotonic_ms(now) ? 1 : 0;
            left = clock == 1 ? static_cast<int32_t>(rest.until_ms - now) : 0;  // wraps like the clock
        }
        if (left <= 0) {
            set.poll_entries[i].events = POLLIN;
        } else if (next < 0 || left < next) {
            next = left;
        }
    }
    return next;
}

void end_unknown_rests()
{
    InputWatchSet& set = input_watch_set;
    for (int i = 0; i < set.entry_count; ++i)
        if (set.poll_entries[i].events == 0 && !set.rests[i].until_known) set.poll_entries[i].events = POLLIN;
}

// A wait that found no input would say that none came; a resting entry may hold some,
// which a failed read left queued. Every rest ends, and what they hold is read now: a rest
// may delay input, never turn it into a timeout (a held key) or hide it.
int input_on_resting_entries()
{
    InputWatchSet& set = input_watch_set;
    bool resting = false;
    for (int i = 0; i < set.entry_count; ++i) {
        if (set.poll_entries[i].events != 0) continue;
        set.poll_entries[i].events = POLLIN;
        resting = true;
    }
    return resting ? sys_poll(set.poll_entries, static_cast<nfds_t>(set.entry_count), 0) : 0;
}

// One poll of the whole set that returns 0 only once `timeout_ms` has passed without input.
// A resting entry's return wakes the poll early; the wait then goes on for the time left,
// which a poll that found nothing has measured.
int poll_set(int timeout_ms)
{
    InputWatchSet& set = input_watch_set;
    int left = timeout_ms;
    for (;;) {
        const int rest = resume_rested_entries();
        const bool until_rest_ends = rest >= 0 && (left < 0 || rest < left);
        const int ready = sys_poll(set.poll_entries, static_cast<nfds_t>(set.entry_count), until_rest_ends ? rest : left);
        end_unknown_rests();
        if (ready != 0) return ready;
        if (!until_rest_ends) return input_on_resting_entries();
        if (left > 0) left -= rest;
    }
}

// A device that was unplugged or revoked reports a hang-up or an error, without input,
// for as long as its descriptor stays open: polling it again would return at once, for
// ever. Such entries are dropped.
void drop_hung_up_devices()
{
    InputWatchSet& set = input_watch_set;
    for (int i = 1; i < set.entry_count;) {
        short revents = set.poll_entries[i].revents;
        if ((revents & POLLIN) == 0 && (revents & HANG_UP) != 0)
            drop_entry(i, (revents & POLLNVAL) == 0);
        else
            ++i;
    }
}

// The kernel writes events with a time stamp of two longs: 16 bytes to the phone's 32-bit
// programs, also with their 64-bit time_t (the header then names the stamp's fields
// input_event_sec and input_event_usec), and 24 bytes on a 64-bit host.
static_assert(sizeof(struct input_event) == 2 * sizeof(long) + 8, "one event as the kernel writes it");

// Reads one whole event from entry `index`, which reported input. Only a device that is
// gone is dropped: the power key's device stays watched through a read that failed for a
// passing reason (an I/O error, no memory, a busy driver), and the event it could not hand
// out stays queued for the next read.
int read_device(int index, struct input_event* event)
{
    InputWatchSet& set = input_watch_set;
    ssize_t count = sys_read(set.poll_entries[index].fd, event, sizeof *event);
    if (count == static_cast<ssize_t>(sizeof *event)) {
        note_read(index, false);
        return 0;
    }
    int error = errno;
    fputs("could not get event\n", stderr);
    if (count == 0 || (count < 0 && error == ENODEV)) {
        drop_entry(index, true);
    } else if (count > 0 || error != EINTR) {
        note_read(index, true);
    }
    return -1;
}

}  // namespace

int add_input_device(const char* path)
{
    InputWatchSet& set = input_watch_set;
    int fd = sys_open(path, O_RDWR);
    if (fd < 0) return -1;
    int version = 0;
    struct input_id id {};
    if (sys_ioctl(fd, EVIOCGVERSION, &version) != 0 || sys_ioctl(fd, EVIOCGID, &id) != 0) {
        sys_close(fd);  // not an event device
        return -1;
    }
    size_t grown = static_cast<size_t>(set.entry_count) + 1;
    auto* entries = static_cast<struct pollfd*>(realloc(set.poll_entries, grown * sizeof(struct pollfd)));
    if (entries == nullptr) {
        fputs("out of memory\n", stderr);
        sys_close(fd);
        return -1;
    }
    set.poll_entries = entries;
    auto* paths = static_cast<char**>(realloc(set.device_paths, grown * sizeof(char*)));
    if (paths == nullptr) {
        fputs("out of memory\n", stderr);
        sys_close(fd);
        return -1;
    }
    set.device_paths = paths;
    auto* rests = static_cast<EntryRest*>(realloc(set.rests, grown * sizeof(EntryRest)));
    if (rests == nullptr) {
        fputs("out of memory\n", stderr);
        sys_close(fd);
        return -1;
    }
    set.rests = rests;
    char* copy = strdup(path);
    if (copy == nullptr) {
        fputs("out of memory\n", stderr);
        sys_close(fd);
        return -1;
    }
    struct pollfd& entry = set.poll_entries[set.entry_count];
    entry.fd = fd;
    entry.events = POLLIN;
    entry.revents = 0;
    set.device_paths[set.entry_count] = copy;
    set.rests[set.entry_count] = EntryRest{};
    ++set.entry_count;
    return 0;
}

int scan_input_devices()
{
    DIR* dir = sys_opendir(INPUT_DIR);
    if (dir == nullptr) return -1;
    char path[PATH_SIZE];
    while (struct dirent* entry = sys_readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (input_path(path, entry->d_name) == 0) add_input_device(path);
    }
    sys_closedir(dir);
    return 0;
}

int drop_input_device(const char* path)
{
    InputWatchSet& set = input_watch_set;
    for (int i = 1; i < set.entry_count; ++i) {
        if (strcmp(set.device_paths[i], path) == 0) {
            drop_entry(i, true);
            return 0;
        }
    }
    return -1;
}

int handle_input_dir_event(int fd)
{
    alignas(struct inotify_event) char buffer[DIR_EVENT_BUFFER];
    errno = 0;
    ssize_t count = sys_read(fd, buffer, sizeof buffer);
    if (count < static_cast<ssize_t>(DIR_EVENT_HEADER)) {
        if (count < 0 && errno == EINTR) return 0;
        fprintf(stderr, "could not get event, %s\n", strerror(errno));
        return 1;
    }
    for_each_dir_event_record(buffer, static_cast<size_t>(count), [](const char* name, uint32_t mask, void*) {
        char path[PATH_SIZE];
        if (input_path(path, name) != 0) return;
        if (mask & IN_CREATE)
            add_input_device(path);
        else
            drop_input_device(path);
    }, nullptr);
    return 0;
}

void for_each_dir_event_record(const char* buffer, size_t count, DirEventVisitor visit, void* context)
{
    size_t at = 0;
    while (count - at >= DIR_EVENT_HEADER) {
        struct inotify_event header {};
        memcpy(&header, buffer + at, DIR_EVENT_HEADER);
        if (header.len > count - at - DIR_EVENT_HEADER) break;  // a record cut short
        const char* name = buffer + at + DIR_EVENT_HEADER;
        size_t name_length = strnlen(name, header.len);
        if (name_length > 0) {
            char name_copy[NAME_MAX + 1];
            if (name_length < sizeof name_copy) {
                memcpy(name_copy, name, name_length);
                name_copy[name_length] = '\0';
                visit(name_copy, header.mask, context);
            }
        }
        at += DIR_EVENT_HEADER + header.len;
    }
}

int init_getevet()
{
    InputWatchSet& set = input_watch_set;
    auto* entries = static_cast<struct pollfd*>(calloc(1, sizeof(struct pollfd)));
    auto* paths = static_cast<char**>(calloc(1, sizeof(char*)));
    auto* rests = static_cast<EntryRest*>(malloc(sizeof(EntryRest)));
    if (entries == nullptr || paths == nullptr || rests == nullptr) {
        free(entries);
        free(paths);
        free(rests);
        fputs("out of memory\n", stderr);
        return 1;
    }
    set.poll_entries = entries;
    set.device_paths = paths;
    set.rests = rests;
    set.rests[0] = EntryRest{};
    set.entry_count = 1;
    set.poll_entries[0].fd = sys_inotify_init();
    set.poll_entries[0].events = POLLIN;
    if (set.poll_entries[0].fd < 0 ||
        sys_inotify_add_watch(set.poll_entries[0].fd, INPUT_DIR, IN_CREATE | IN_DELETE) < 0)
        return 1;
    return scan_input_devices() < 0 ? 1 : 0;
}

int wait_key_event(struct input_event* event, int timeout_ms)
{
    InputWatchSet& set = input_watch_set;
    bool poll_failed = false;
    for (;;) {
        int ready = poll_set(timeout_ms);
        if (ready == 0) return 1;
        if (ready < 0) {
            // The returned events are stale after a failed poll: wait again. A first
            // failure (and every interruption) is retried at once, since the input it did
            // not report is still there; from the second failure in a row the retries come
            // a second apart, so that a poll that keeps failing cannot spin.
            if (errno != EINTR && poll_failed) sys_sleep(1);
            poll_failed = errno != EINTR;
            continue;
        }
        poll_failed = false;
        if (set.poll_entries[0].revents & POLLIN) note_read(0, handle_input_dir_event(set.poll_entries[0].fd) != 0);
        drop_hung_up_devices();
        for (int i = 1; i < set.entry_count; ++i)
            if (set.poll_entries[i].revents & POLLIN) return read_device(i, event);
    }
}

void close_input_watch_set()
{
    InputWatchSet& set = input_watch_set;
    for (int i = 0; i < set.entry_count; ++i) {
        if (set.poll_entries[i].fd >= 0) sys_close(set.poll_entries[i].fd);
        free(set.device_paths[i]);
    }
    free(set.poll_entries);
    free(set.device_paths);
    free(set.rests);
    set = InputWatchSet{};
}
