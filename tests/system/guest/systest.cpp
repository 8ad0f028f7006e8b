// The system test's helper inside the ARM guest: small jobs that busybox cannot do.
//
//   systest watch DIR...         report every write to the files of these directories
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
//
// Reports go to the kernel log as "<6>SYSTEST: ...", so they stand in the same order as
// the programs' own records and reach the console synchronously.
//
// The watcher stands in for the sysfs attributes of the LED, backlight and power drivers,
// which are plain files on tmpfs in the guest. A sysfs attribute takes each write whole;
// a plain file opened without truncation would overlay a shorter text on a longer one. So
// after each close of a file opened for writing, the watcher reports the file's text and
// empties the file again. It runs at a real-time priority: on the guest's one processor
// it reads the file before the writer makes its next system call, so no write is lost or
// merged with the next one, even when the next call powers the machine off.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fuse.h>
#include <linux/netlink.h>
#include <linux/rtc.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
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
    fputs("usage: systest watch DIR... | uevent HEADER [KEY=VALUE...] | "
          "waitlog TEXT SECONDS [COUNT] | clock SECONDS [TEXT] | alarm-device | "
          "with-proc DIR PROGRAM [ARGS...] | era [--report] PROGRAM [ARGS...]\n",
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

void report(const std::string& text)
{
    const std::string record = "<6>SYSTEST: " + text + "\n";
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

int watch(int count, char** dirs)
{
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
                       quoted(std::string_view(text.data(), static_cast<size_t>(got))));
                if (truncate(path.c_str(), 0) != 0) report("cannot empty " + path);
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

int AlarmServer::arm(int32_t seconds)
{
    rtc_wkalrm alarm{};
    alarm.enabled = 1;
    alarm.time = rtc_time_of(static_cast<time_t>(seconds));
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
    if (command == "era" && argc >= 3) {
        const bool reporting = strcmp(argv[2], "--report") == 0;
        if (argc >= (reporting ? 4 : 3)) return era(reporting, argv + (reporting ? 3 : 2));
    }
    return usage();
}
