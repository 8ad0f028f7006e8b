// The system test's helper inside the ARM guest: small jobs that busybox cannot do.
//
//   systest watch DIR...         report every write to the files of these directories
//   systest uevent HEADER [KEY=VALUE...]
//                                make the kernel broadcast a uevent, as a driver's would be
//   systest waitlog TEXT SECONDS [COUNT]
//                                wait until COUNT kernel-log records (1) contain TEXT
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
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage()
{
    fputs("usage: systest watch DIR... | uevent HEADER [KEY=VALUE...] | "
          "waitlog TEXT SECONDS [COUNT]\n",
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
            const char* message = strchr(record.data(), ';');
            if (message != nullptr && strstr(message + 1, text) != nullptr && ++found >= count)
                return 0;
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    if (command == "watch" && argc >= 3) return watch(argc - 2, argv + 2);
    if (command == "uevent" && argc >= 3) return uevent(argc - 2, argv + 2);
    if (command == "waitlog" && (argc == 4 || argc == 5))
        return waitlog(argv[2], atoi(argv[3]), argc == 5 ? atoi(argv[4]) : 1);
    return usage();
}
