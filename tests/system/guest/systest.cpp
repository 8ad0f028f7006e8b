// The system test's helper inside the ARM guest: small jobs that busybox cannot do.
//
//   systest watch [--keep FILE]... DIR...
//                                report every write to the files of these directories
//   systest uevent HEADER [KEY=VALUE...]
//                                make the kernel broadcast a uevent, as a driver's would be
//   systest waitlog TEXT SECONDS [COUNT]
//                                wait until COUNT kernel-log records (1) contain TEXT
//   systest clock SECONDS [TEXT] set the time of day and the RTC to SECONDS since 1970;
//                                with TEXT, hold the time of day there until a kernel-log
//                                record holds TEXT
//   systest alarm-device         serve the alarm driver's /dev/alarm (CUSE), on the RTC
//   systest with-proc DIR PROGRAM [ARGS...]
//                                run PROGRAM with a /proc of its own: the kernel's
//                                command line and the files of DIR
//   systest era [--report] PROGRAM [ARGS...]
//                                run PROGRAM under a seccomp filter that refuses every
//                                system call the phone's kernel generation lacks; with
//                                --report, the first refusal of each call is logged
//   systest pages DISK PID       report every page the framebuffer shows, when process
//                                PID has gone to sleep after the flip, and copy each page
//                                to the next page-sized slot of DISK, until SIGTERM
//   systest key-repeat DEVICE DELAY PERIOD
//                                set the kernel's key repeat of an input device (ms)
//   systest realtime PID         run process PID at a real-time priority (below the
//                                watcher's and the page sampler's)
//   systest normal PROGRAM [ARGS...]
//                                run PROGRAM at the normal priority
//
// Reports go to the kernel log as "<6>SYSTEST: ...", so they stand in the same order as
// the programs' own records and reach the console synchronously. Each ends with
// " @MICROSECONDS", the monotonic clock when it was written, from which the host learns
// how that clock stands to the kernel log's time stamps; a report of something seen
// earlier says when with " at=MICROSECONDS".
//
// The watcher stands in for the sysfs attributes of the LED, backlight and power drivers,
// which are plain files on tmpfs in the guest. A sysfs attribute takes each write whole;
// a plain file opened without truncation would overlay a shorter text on a longer one. So
// after each close of a file opened for writing, the watcher reports the file's text and
// empties the file again. A file named with --keep keeps its text: the program reads it
// back, as a driver answers with its setting (the cluster's "active"), and writes it
// with the same text each time.
//
// The emulated machine's clock runs on when the host does not run it, or while the
// kernel does long work without a chance to switch: the programs' timers then fire
// late. The watcher wakes every 10 ms when nothing is written; a wake-up more than 10 ms
// late is reported as "stall from=US to=US", the time it was due and the time it came. It runs at a real-time priority: on the guest's one processor
// it reads the file before the writer makes its next system call, so no write is lost or
// merged with the next one, even when the next call powers the machine off.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fb.h>
#include <linux/filter.h>
#include <linux/fuse.h>
#include <linux/input.h>
#include <linux/netlink.h>
#include <linux/rtc.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage()
{
    fputs("usage: systest watch [--keep FILE]... DIR... | uevent HEADER [KEY=VALUE...] | "
          "waitlog TEXT SECONDS [COUNT] | clock SECONDS [TEXT] | alarm-device | "
          "with-proc DIR PROGRAM [ARGS...] | era [--report] PROGRAM [ARGS...] | pages DISK PID | "
          "key-repeat DEVICE DELAY PERIOD | realtime PID | normal PROGRAM [ARGS...]\n",
          stderr);
    return 2;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

long long monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void report(const std::string& text)
{
    const std::string record = "<6>SYSTEST: " + text + " @" + std::to_string(monotonic_us()) + "\n";
    const int fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fputs(record.c_str(), stderr);
        return;
    }
    if (write(fd, record.data(), record.size()) < 0) fputs(record.c_str(), stderr);
    close(fd);
}

// The bytes of a file as one printable token: quoted, with C escapes.
std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

constexpr long long HEARTBEAT_US = 10000;
constexpr long long LATE_US = 10000;
constexpr long long SLEEP_WAIT_US = 2000000;

int watch(int count, char** dirs)
{
    std::vector<std::string> kept;
    while (count >= 2 && strcmp(dirs[0], "--keep") == 0) {
        kept.emplace_back(dirs[1]);
        dirs += 2;
        count -= 2;
    }
    if (count < 1) return usage();
    const int inotify = inotify_init1(IN_CLOEXEC);
    if (inotify < 0) {
        perror("inotify_init1");
        return 1;
    }
    std::vector<std::string> watched(static_cast<size_t>(count));
    std::vector<int> descriptors;
    for (int i = 0; i < count; ++i) {
        const int wd = inotify_add_watch(inotify, dirs[i], IN_CLOSE_WRITE);
        if (wd < 0) {
            fprintf(stderr, "inotify_add_watch %s: %s\n", dirs[i], strerror(errno));
            return 1;
        }
        descriptors.push_back(wd);
        watched[static_cast<size_t>(i)] = dirs[i];
    }
    sched_param priority{};
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        perror("sched_setscheduler");
        return 1;
    }
    // The caller goes on once the watches stand; the watcher lives on in the child.
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child > 0) return 0;
    setsid();

    alignas(inotify_event) std::array<char, 4096> events;
    for (;;) {
        pollfd wait{inotify, POLLIN, 0};
        const long long due = monotonic_us() + HEARTBEAT_US;
        const int ready = poll(&wait, 1, HEARTBEAT_US / 1000);
        const long long woke = monotonic_us();
        if (ready == 0 && woke - due > LATE_US)
            report("stall from=" + std::to_string(due) + " to=" + std::to_string(woke));
        if (ready <= 0) continue;
        const ssize_t length = read(inotify, events.data(), events.size());
        if (length <= 0) {
            if (length < 0 && errno == EINTR) continue;
            report("watcher failed");
            return 1;
        }
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) continue;
            std::string dir;
            for (size_t i = 0; i < descriptors.size(); ++i)
                if (descriptors[i] == event->wd) dir = watched[i];
            const std::string path = dir + "/" + event->name;
            // Read-only, and emptied by name: closing a descriptor opened for writing
            // would report a write of the watcher's own.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::array<char, 512> text;
            const ssize_t got = read(fd, text.data(), text.size());
            close(fd);
            if (got > 0) {
                report("write " + path + " " +
                       quoted(std::string_view(text.data(), static_cast<size_t>(got))) + " at=" +
                       std::to_string(woke));
                if (std::find(kept.begin(), kept.end(), path) == kept.end() && truncate(path.c_str(), 0) != 0)
                    report("cannot empty " + path);
            }
        }
    }
}

// The kernel rebroadcasts a uevent that it is sent on its uevent socket, when the
// message type is at least 0x10 and an acknowledgement is asked for.
int uevent(int count, char** parts)
{
    std::string payload;
    for (int i = 0; i < count; ++i) {
        if (i > 0) payload += '\0';
        payload += parts[i];
    }
    const Fd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (sock.get() < 0) {
        perror("socket");
        return 1;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::vector<char> message(NLMSG_SPACE(payload.size()), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
    header->nlmsg_type = 0x10;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = 1;
    memcpy(NLMSG_DATA(header), payload.data(), payload.size());
    if (sendto(sock.get(), message.data(), header->nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        perror("sendto");
        return 1;
    }
    std::array<char, 1024> answer;
    const ssize_t got = recv(sock.get(), answer.data(), answer.size(), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        perror("recv");
        return 1;
    }
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (reply->nlmsg_type != NLMSG_ERROR) return 1;
    const auto* error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    if (error->error != 0) {
        fprintf(stderr, "uevent: %s\n", strerror(-error->error));
        return 1;
    }
    return 0;
}

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether a kernel-log record read from /dev/kmsg ("PRIORITY,SEQUENCE,...;TEXT") holds `text`.
bool record_holds(const char* record, const char* text)
{
    const char* message = strchr(record, ';');
    return message != nullptr && strstr(message + 1, text) != nullptr;
}

// Reads the kernel log from its start: a record that came before the call counts too.
int waitlog(const char* text, int seconds, int count)
{
    const Fd kmsg(open("/dev/kmsg", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (kmsg.get() < 0) {
        perror("/dev/kmsg");
        return 1;
    }
    const long long deadline = monotonic_ms() + seconds * 1000LL;
    std::array<char, 8192> record;
    int found = 0;
    for (;;) {
        const ssize_t got = read(kmsg.get(), record.data(), record.size() - 1);
        if (got > 0) {
            record[static_cast<size_t>(got)] = '\0';
            if (record_holds(record.data(), text) && ++found >= count) return 0;
            continue;
        }
        if (got < 0 && errno == EPIPE) continue;  // records overwritten before they were read
        if (got < 0 && errno != EAGAIN) {
            perror("read /dev/kmsg");
            return 1;
        }
        const long long left = deadline - monotonic_ms();
        if (left <= 0) return 1;
        // A record whose text does not end in a newline stays hidden from readers until
        // the next record is stored (the kernel keeps it open for continuations). The
        // programs' records have no newline, so after 100 ms without a record the waiter
        // stores one of its own, at the debug level that the console does not show.
        pollfd wait{kmsg.get(), POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left < 100 ? left : 100)) == 0) {
            static constexpr char nudge[] = "<7>systest: waiting\n";
            if (write(kmsg.get(), nudge, sizeof nudge - 1) < 0) perror("write /dev/kmsg");
        }
    }
}


rtc_time rtc_time_of(time_t seconds)
{
    tm utc{};
    gmtime_r(&seconds, &utc);
    rtc_time out{};
    out.tm_sec = utc.tm_sec;
    out.tm_min = utc.tm_min;
    out.tm_hour = utc.tm_hour;
    out.tm_mday = utc.tm_mday;
    out.tm_mon = utc.tm_mon;
    out.tm_year = utc.tm_year;
    return out;
}

// The RTC keeps UTC, as the kernel read it at boot; both clocks go to the same time so that
// an alarm armed on the RTC fires when the time of day gets there. With `until`, a child
// process holds the time of day at `seconds` until a kernel-log record holds that text
// (a minute at most): a program that reads the clock a moment after its start, however
// slowly the guest runs, reads exactly `seconds`.
int set_clock(long long seconds, const char* until)
{
    {
        // Closed at once: the RTC takes one opener at a time, and the alarm device is next.
        const Fd rtc(open("/dev/rtc0", O_RDONLY | O_CLOEXEC));
        const rtc_time when = rtc_time_of(static_cast<time_t>(seconds));
        if (rtc.get() < 0 || ioctl(rtc.get(), RTC_SET_TIME, &when) != 0) {
            perror("RTC_SET_TIME");
            return 1;
        }
    }
    const timespec now{static_cast<time_t>(seconds), 0};
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
        perror("clock_settime");
        return 1;
    }
    if (until == nullptr) return 0;
    const Fd kmsg(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (kmsg.get() < 0 || lseek(kmsg.get(), 0, SEEK_END) < 0) {
        perror("/dev/kmsg");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child > 0) return 0;
    std::array<char, 8192> record;
    const long long deadline = monotonic_ms() + 60000;
    while (monotonic_ms() < deadline) {
        clock_settime(CLOCK_REALTIME, &now);
        pollfd wait{kmsg.get(), POLLIN, 0};
        if (poll(&wait, 1, 5) <= 0) continue;
        ssize_t got;
        while ((got = read(kmsg.get(), record.data(), record.size() - 1)) > 0 || (got < 0 && errno == EPIPE)) {
            if (got <= 0) continue;
            record[static_cast<size_t>(got)] = '\0';
            if (record_holds(record.data(), until)) _exit(0);
        }
    }
    report("the clock was held for a minute");
    _exit(1);
}

// The alarm driver's /dev/alarm, served through CUSE: the kernel hands each open, ioctl
// and release of the node to this process as a request on /dev/cuse. Only what
// chargescreen asks of the driver is served: the set request of the RTC wake-up alarm
// (0x40086102 with its record of 32-bit seconds and nanoseconds) arms the RTC's own
// alarm, and the wait request (0x6101) is answered when the RTC's alarm interrupt comes,
// with the mask of fired alarms. Other requests get ENOTTY. The ioctls are CUSE's
// "restricted" ones: the kernel moves the argument by the request number's direction
// and size, which fits both requests.
class AlarmServer {
public:
    int run();

private:
    static constexpr uint32_t SET_RTC_WAKEUP = 0x40086102;
    static constexpr uint32_t WAIT = 0x6101;
    static constexpr int RTC_WAKEUP_MASK = 1;

    int init();
    void serve(const std::vector<char>& request);
    void reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0);
    void ioctl_request(const fuse_in_header& in, const char* body, size_t size);
    int arm(int32_t seconds);
    void disarm();
    void fired();

    int cuse_ = -1;
    int rtc_ = -1;
    uint64_t next_handle_ = 1;
    uint64_t armed_by_ = 0;  // the open file whose set armed the RTC; 0: not armed
    int pending_ = 0;        // alarms fired that no wait has been told of yet
    std::vector<uint64_t> waits_;  // unanswered wait requests
};

void AlarmServer::reply(uint64_t unique, int error, const void* body, size_t size)
{
    fuse_out_header out{};
    out.len = static_cast<uint32_t>(sizeof out + size);
    out.error = -error;
    out.unique = unique;
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
    if (writev(cuse_, parts, size > 0 ? 2 : 1) < 0 && errno != ENOENT)  // ENOENT: request gone
        report(std::string("alarm device: reply failed: ") + strerror(errno));
}

int AlarmServer::init()
{
    std::vector<char> request(FUSE_MIN_READ_BUFFER + 65536);
    const ssize_t got = read(cuse_, request.data(), request.size());
    const auto* in = reinterpret_cast<const fuse_in_header*>(request.data());
    if (got < static_cast<ssize_t>(sizeof *in + sizeof(cuse_init_in)) || in->opcode != CUSE_INIT) {
        fputs("alarm device: no CUSE_INIT from the kernel\n", stderr);
        return -1;
    }
    struct {
        cuse_init_out out;
        char info[16];
    } answer{};
    answer.out.major = FUSE_KERNEL_VERSION;
    answer.out.minor = FUSE_KERNEL_MINOR_VERSION;
    answer.out.max_read = 4096;
    answer.out.max_write = 4096;
    static constexpr char info[] = "DEVNAME=alarm";
    memcpy(answer.info, info, sizeof info);
    reply(in->unique, 0, &answer, sizeof answer.out + sizeof info);
    return 0;
}

// The time is the time of day's. On the phone the RTC keeps the time of day; here the
// time of day was held while the program started and the RTC ran on, so the alarm is set
// as far ahead on the RTC as it is ahead of the time of day.
int AlarmServer::arm(int32_t seconds)
{
    rtc_time now{};
    if (ioctl(rtc_, RTC_RD_TIME, &now) != 0) return -1;
    tm rtc_now{};
    rtc_now.tm_sec = now.tm_sec;
    rtc_now.tm_min = now.tm_min;
    rtc_now.tm_hour = now.tm_hour;
    rtc_now.tm_mday = now.tm_mday;
    rtc_now.tm_mon = now.tm_mon;
    rtc_now.tm_year = now.tm_year;
    timespec time_of_day{};
    clock_gettime(CLOCK_REALTIME, &time_of_day);
    rtc_wkalrm alarm{};
    alarm.enabled = 1;
    alarm.time = rtc_time_of(static_cast<time_t>(seconds) + (timegm(&rtc_now) - time_of_day.tv_sec));
    return ioctl(rtc_, RTC_WKALM_SET, &alarm);
}

void AlarmServer::disarm()
{
    if (ioctl(rtc_, RTC_AIE_OFF, 0) != 0) report("alarm device: cannot disarm the RTC");
    armed_by_ = 0;
}

void AlarmServer::fired()
{
    armed_by_ = 0;
    pending_ |= RTC_WAKEUP_MASK;
    if (waits_.empty()) return;
    const fuse_ioctl_out out{pending_, 0, 0, 0};
    for (uint64_t unique : waits_) reply(unique, 0, &out, sizeof out);
    waits_.clear();
    pending_ = 0;
}

void AlarmServer::ioctl_request(const fuse_in_header& in, const char* body, size_t size)
{
    if (size < sizeof(fuse_ioctl_in)) return reply(in.unique, EINVAL);
    fuse_ioctl_in request;
    memcpy(&request, body, sizeof request);
    fuse_ioctl_out out{0, 0, 0, 0};
    if (request.cmd == SET_RTC_WAKEUP && request.in_size == 8 && size >= sizeof request + 8) {
        int32_t record[2];
        memcpy(record, body + sizeof request, sizeof record);
        if (arm(record[0]) != 0) return reply(in.unique, errno);
        armed_by_ = request.fh;
        return reply(in.unique, 0, &out, sizeof out);
    }
    if (request.cmd == WAIT) {
        if (pending_ == 0) {
            waits_.push_back(in.unique);
            return;
        }
        out.result = pending_;
        pending_ = 0;
        return reply(in.unique, 0, &out, sizeof out);
    }
    reply(in.unique, ENOTTY);
}

void AlarmServer::serve(const std::vector<char>& request)
{
    fuse_in_header in;
    memcpy(&in, request.data(), sizeof in);
    const char* body = request.data() + sizeof in;
    const size_t size = in.len - sizeof in;
    switch (in.opcode) {
    case FUSE_OPEN: {
        const fuse_open_out out{next_handle_++, 0, 0};
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_IOCTL:
        return ioctl_request(in, body, size);
    case FUSE_RELEASE: {
        // As the driver does: closing the file that armed an alarm cancels it.
        fuse_release_in release{};
        memcpy(&release, body, std::min(size, sizeof release));
        if (armed_by_ != 0 && armed_by_ == release.fh) disarm();
        return reply(in.unique, 0);
    }
    case FUSE_INTERRUPT: {
        // A signal reached the waiting caller: its wait ends with EINTR. The interrupt
        // itself gets no answer.
        fuse_interrupt_in interrupt{};
        memcpy(&interrupt, body, std::min(size, sizeof interrupt));
        for (auto it = waits_.begin(); it != waits_.end(); ++it) {
            if (*it != interrupt.unique) continue;
            waits_.erase(it);
            return reply(interrupt.unique, EINTR);
        }
        return;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
        return;
    default:
        return reply(in.unique, ENOSYS);
    }
}

// Sets the device up in the foreground, so that /dev/alarm exists when the call returns,
// then serves it from a child process for the rest of the boot.
int AlarmServer::run()
{
    rtc_ = open("/dev/rtc0", O_RDONLY | O_CLOEXEC);
    cuse_ = open("/dev/cuse", O_RDWR | O_CLOEXEC);
    if (rtc_ < 0 || cuse_ < 0) {
        perror(rtc_ < 0 ? "/dev/rtc0" : "/dev/cuse");
        return 1;
    }
    if (init() != 0) return 1;
    for (int tries = 0; access("/dev/alarm", F_OK) != 0; ++tries) {
        if (tries == 100) {
            fputs("alarm device: /dev/alarm did not appear\n", stderr);
            return 1;
        }
        usleep(20000);
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child > 0) return 0;
    setsid();
    std::vector<char> request(FUSE_MIN_READ_BUFFER + 65536);
    for (;;) {
        pollfd waits[2] = {{cuse_, POLLIN, 0}, {rtc_, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            report("alarm device: poll failed");
            return 1;
        }
        if (waits[1].revents & POLLIN) {
            unsigned long data = 0;  // the RTC's interrupt count and kind
            if (read(rtc_, &data, sizeof data) > 0 && armed_by_ != 0) fired();
        }
        if (waits[0].revents & (POLLERR | POLLHUP)) return 0;
        if ((waits[0].revents & POLLIN) == 0) continue;
        const ssize_t got = read(cuse_, request.data(), request.size());
        if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            if (got < 0 && errno == ENODEV) return 0;  // the kernel ended the connection
            report("alarm device: read failed");
            return 1;
        }
        serve(request);
    }
}

volatile sig_atomic_t pages_stop = 0;

void on_pages_stop(int) { pages_stop = 1; }

// Whether the thread's system call now is one of the sleeps.
bool asleep(const std::string& syscall_path)
{
    const Fd file(open(syscall_path.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 32> text{};
    if (file.get() < 0 || read(file.get(), text.data(), text.size() - 1) <= 0) return false;
    char* end = nullptr;
    const long call = strtol(text.data(), &end, 10);
    if (end == text.data()) return false;  // "running"
    return call == SYS_nanosleep || call == SYS_clock_nanosleep
#ifdef SYS_clock_nanosleep_time64
           || call == SYS_clock_nanosleep_time64
#endif
        ;
}

// The pages the program shows, as it flips them: every 10 ms the framebuffer's vertical
// offset is read, and when it has moved, the flip is reported as
// "page N shown yoffset=Y stride=BYTES yres=LINES bpp=BITS at=US within=US", and the page
// now shown is copied to the next slot of the disk (written through, so a power-off loses
// none). The offset moves inside the program's request, before the driver has finished
// with it (it copies the page to the panel, emulated time that the simulated handset does
// not have); the flip is done when the program's main thread goes to sleep right after
// it, which is watched for every millisecond: "at" is that moment, to "within" either
// way. The program draws the next frame into the other page, a second or more later, so
// the copy is of the page as flipped. At a real-time priority (below the watcher's) the
// sampler sees every flip, and has copied the page before anyone who waits for its
// report runs. A sample more than 10 ms late is reported as a stall, as the watcher does.
int pages(const char* disk_path, pid_t program)
{
    const std::string syscall_path = "/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/syscall";
    const Fd fb(open("/dev/fb0", O_RDONLY | O_CLOEXEC));
    const Fd disk(open(disk_path, O_WRONLY | O_DSYNC | O_CLOEXEC));
    if (fb.get() < 0 || disk.get() < 0) {
        perror(fb.get() < 0 ? "/dev/fb0" : disk_path);
        return 1;
    }
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (ioctl(fb.get(), FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fb.get(), FBIOGET_FSCREENINFO, &fix) != 0) {
        perror("framebuffer info");
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = on_pages_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sched_param priority{};
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO) - 2;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
        perror("sched_setscheduler");
        return 1;
    }
    uint32_t shown = var.yoffset;
    int count = 0;
    std::vector<char> page;
    long long sampled = monotonic_us();
    while (!pages_stop) {
        const timespec tick{0, HEARTBEAT_US * 1000};
        const long long due = monotonic_us() + HEARTBEAT_US;
        nanosleep(&tick, nullptr);
        const long long before = sampled;
        sampled = monotonic_us();
        if (sampled - due > LATE_US)
            report("stall from=" + std::to_string(due) + " to=" + std::to_string(sampled));
        if (ioctl(fb.get(), FBIOGET_VSCREENINFO, &var) != 0 || var.yoffset == shown) continue;
        shown = var.yoffset;
        const size_t size = static_cast<size_t>(fix.line_length) * var.yres;
        page.resize(size);
        const off_t from = static_cast<off_t>(shown) * fix.line_length;
        const off_t slot = static_cast<off_t>(count) * static_cast<off_t>(size);
        long long awake = before;
        long long done = sampled;
        for (;;) {
            done = monotonic_us();
            if (asleep(syscall_path) || done - sampled > SLEEP_WAIT_US) break;
            awake = done;
            const timespec millisecond{0, 1000 * 1000};
            nanosleep(&millisecond, nullptr);
        }
        ++count;
        report("page " + std::to_string(count) + " shown yoffset=" + std::to_string(shown) +
               " stride=" + std::to_string(fix.line_length) + " yres=" + std::to_string(var.yres) +
               " bpp=" + std::to_string(var.bits_per_pixel) + " at=" + std::to_string((awake + done) / 2) +
               " within=" + std::to_string((done - awake + 1) / 2));
        if (pread(fb.get(), page.data(), size, from) != static_cast<ssize_t>(size) ||
            pwrite(disk.get(), page.data(), size, slot) != static_cast<ssize_t>(size)) {
            report("pages: copying page " + std::to_string(count) + " failed");
            return 1;
        }
        sampled = monotonic_us();
    }
    report("pages copied " + std::to_string(count));
    return 0;
}

// The kernel repeats a held key of a device with EV_REP after DELAY ms, every PERIOD ms.
// The new setting is itself an event, which the input core hands to the device's readers
// at the next report: a report now sends it to no one but this process.
int key_repeat(const char* device, int delay, int period)
{
    const Fd input(open(device, O_RDWR | O_CLOEXEC));
    const unsigned int repeat[2] = {static_cast<unsigned>(delay), static_cast<unsigned>(period)};
    input_event report{};
    report.type = EV_SYN;
    report.code = SYN_REPORT;
    if (input.get() < 0 || ioctl(input.get(), EVIOCSREP, repeat) != 0 ||
        write(input.get(), &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        perror(device);
        return 1;
    }
    return 0;
}

// The guest's script runs at a real-time priority, so that a step acts as soon as the
// record it waits for is logged, however slowly the emulated processor goes; the programs
// under test run at the normal priority, as on the phone.
int realtime(pid_t pid)
{
    sched_param priority{};
    priority.sched_priority = 10;
    if (sched_setscheduler(pid, SCHED_FIFO, &priority) != 0) {
        perror("sched_setscheduler");
        return 1;
    }
    return 0;
}

int normal(char** program)
{
    const sched_param priority{};
    if (sched_setscheduler(0, SCHED_OTHER, &priority) != 0) {
        perror("sched_setscheduler");
        return 1;
    }
    execvp(program[0], program);
    perror(program[0]);
    return 1;
}

int copy_file(const std::string& from, const std::string& to)
{
    const Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    const Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444));
    if (in.get() < 0 || out.get() < 0) return -1;
    std::array<char, 4096> data;
    for (;;) {
        const ssize_t got = read(in.get(), data.data(), data.size());
        if (got == 0) return 0;
        if (got < 0 || write(out.get(), data.data(), static_cast<size_t>(got)) != got) return -1;
    }
}

// The kernel has no /proc/emmc: the program gets a mount namespace of its own whose /proc
// is a tmpfs holding a copy of the kernel's command line and the files of `dir`. Nothing
// else of /proc is there; chargescreen reads only these.
int with_proc(const char* dir, char** program)
{
    std::string cmdline;
    {
        const Fd in(open("/proc/cmdline", O_RDONLY | O_CLOEXEC));
        std::array<char, 4096> text;
        const ssize_t got = in.get() < 0 ? -1 : read(in.get(), text.data(), text.size());
        if (got < 0) {
            perror("/proc/cmdline");
            return 1;
        }
        cmdline.assign(text.data(), static_cast<size_t>(got));
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("systest", "/proc", "tmpfs", 0, "mode=555") != 0) {
        perror("a /proc of its own");
        return 1;
    }
    const Fd out(open("/proc/cmdline", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
    if (out.get() < 0 || write(out.get(), cmdline.data(), cmdline.size()) != static_cast<ssize_t>(cmdline.size())) {
        perror("/proc/cmdline");
        return 1;
    }
    DIR* files = opendir(dir);
    if (files == nullptr) {
        perror(dir);
        return 1;
    }
    while (const dirent* entry = readdir(files)) {
        if (entry->d_name[0] == '.') continue;
        if (copy_file(std::string(dir) + "/" + entry->d_name, std::string("/proc/") + entry->d_name) != 0) {
            perror(entry->d_name);
            return 1;
        }
    }
    closedir(files);
    execvp(program[0], program);
    perror(program[0]);
    return 1;
}


// The phone's kernel is of the 3.x generation: on ARM EABI it has the system calls up to
// setns (375) and the ARM-private ones from breakpoint to set_tls (0x0f0001-0x0f0005).
// The filter answers every other call with ENOSYS, as that kernel does, so the programs
// and their C library meet the phone's kernel on this one: the C library built for 3.2
// tries the newer calls first (statx, clone3, rseq, the 64-bit time calls) and falls back.
// A call of another architecture's numbering ends the process.
constexpr uint32_t LAST_CALL = 375;
constexpr uint32_t FIRST_PRIVATE = 0x0f0001;
constexpr uint32_t LAST_PRIVATE = 0x0f0005;

sock_fprog era_filter(uint32_t refusal)
{
    static sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_CALL, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FIRST_PRIVATE, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, LAST_PRIVATE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, 0),  // the refusal
    };
    constexpr size_t length = sizeof program / sizeof program[0];
    program[length - 1].k = refusal;
    return sock_fprog{static_cast<unsigned short>(length), program};
}

// Answers each refused call of `command` (the program, any of its threads) with ENOSYS and
// logs the first of each number ("era: COMMAND refused system call NUMBER"). A child of
// the program, under the filter itself: it makes no call that the filter refuses.
[[noreturn]] void answer_refusals(int listener, const std::string& command)
{
    std::set<uint32_t> seen;
    for (;;) {
        seccomp_notif request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            report("era: cannot receive a refusal");
            _exit(1);
        }
        seccomp_notif_resp answer{};
        answer.id = request.id;
        answer.error = -ENOSYS;
        // ENOENT: the caller is gone (a signal ended its call).
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0 && errno != ENOENT) report("era: cannot answer");
        const auto call = static_cast<uint32_t>(request.data.nr);
        if (!seen.insert(call).second) continue;
        const std::string record = "<6>era: " + command + " refused system call " + std::to_string(call) + "\n";
        const int kmsg = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
        if (kmsg >= 0) {
            if (write(kmsg, record.data(), record.size()) < 0) perror("/dev/kmsg");
            close(kmsg);
        }
    }
}

// Installs the filter and becomes the program (its process id stays the one the script
// knows). The filter goes in with prctl, the call that kernels before seccomp(2) had; with
// --report it needs seccomp(2) for the listener that the answering child holds.
int era(bool reporting, char** program)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("PR_SET_NO_NEW_PRIVS");
        return 1;
    }
    if (!reporting) {
        sock_fprog filter = era_filter(SECCOMP_RET_ERRNO | ENOSYS);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
            perror("PR_SET_SECCOMP");
            return 1;
        }
    } else {
        sock_fprog filter = era_filter(SECCOMP_RET_USER_NOTIF);
        const int listener = static_cast<int>(
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
        if (listener < 0) {
            perror("seccomp");
            return 1;
        }
        const pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 1;
        }
        if (child == 0) {
            setsid();
            const char* slash = strrchr(program[0], '/');
            answer_refusals(listener, slash == nullptr ? program[0] : slash + 1);
        }
        close(listener);
    }
    execvp(program[0], program);
    perror(program[0]);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "watch" && argc >= 3) return watch(argc - 2, argv + 2);
    if (command == "uevent" && argc >= 3) return uevent(argc - 2, argv + 2);
    if (command == "waitlog" && (argc == 4 || argc == 5))
        return waitlog(argv[2], atoi(argv[3]), argc == 5 ? atoi(argv[4]) : 1);
    if (command == "clock" && (argc == 3 || argc == 4))
        return set_clock(atoll(argv[2]), argc == 4 ? argv[3] : nullptr);
    if (command == "alarm-device" && argc == 2) return AlarmServer().run();
    if (command == "with-proc" && argc >= 4) return with_proc(argv[2], argv + 3);
    if (command == "pages" && argc == 4) return pages(argv[2], static_cast<pid_t>(atoi(argv[3])));
    if (command == "key-repeat" && argc == 5) return key_repeat(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (command == "realtime" && argc == 3) return realtime(static_cast<pid_t>(atoi(argv[2])));
    if (command == "normal" && argc >= 3) return normal(argv + 2);
    if (command == "era" && argc >= 3) {
        const bool reporting = strcmp(argv[2], "--report") == 0;
        if (argc >= (reporting ? 4 : 3)) return era(reporting, argv + (reporting ? 3 : 2));
    }
    return usage();
}
