// What each boundary call of common/kernel.h can fail with on the phone: the one table
// of it, and the grammar of the scenario lines that inject and heal faults. The simulated
// handset refuses a fault that is not in the table, and the swarm draws the faults it
// injects from it and writes them with the same grammar, so that both always agree on
// what the kernel can do. No part of the simulator is behind it (the grammar is in
// sim/fault_lines.cpp, which the swarm links as well).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// The boundary calls a scenario can fail ("fault CALL ERRNO [PATH] ...").
enum class Call {
    Open, Read, Write, Close, Ioctl, Mmap, Lstat, Mknod, Unlink, Mkdir, Opendir, Readdir, Mount, Umount,
    Socket, Setsockopt, Bind, Recv, Poll, InotifyInit, InotifyAddWatch, Gettimeofday, ClockGettime,
    ThreadCreate, Reboot, MutexInit
};

inline constexpr size_t MAX_ERRNOS = 16;
// An interruption (EINTR: one signal, one wait) and a receive's ENOBUFS (one overflow)
// are events rather than states: a few in a row at most, never for good.
inline constexpr int64_t MAX_EVENTS_IN_A_ROW = 100;

struct CallRule {
    Call call;
    std::string_view name;
    bool takes_path;  // a fault may name a PATH: the path or descriptor the call is about
    std::array<int, MAX_ERRNOS> errnos;  // ends at the first 0
    // False for the calls whose failures the phone never gives these programs: a scenario
    // may still inject them, but an exploration of what the phone can do leaves them out.
    bool on_the_phone = true;
};

// What each call can fail with on the phone, for good or for a while. EFAULT (a bad
// pointer) is left out wherever a call has other failures: it is a fault of the caller,
// not of the phone. EINTR stands for a signal during a wait, so it is given only by calls
// that wait, and by an open only of a device node (an open of a plain file or an
// attribute does not wait).
inline constexpr CallRule CALL_RULES[] = {
    {Call::Open, "open", true,
     {ENOENT, EACCES, EPERM, ENOMEM, EMFILE, ENFILE, EINTR, ENODEV, ENXIO, EIO, EBUSY, EROFS, ENOTDIR, ELOOP,
      ENAMETOOLONG, EISDIR}},
    // Attribute reads give what the driver's show function returns; event devices and the
    // inotify instance give EAGAIN, EINTR, ENODEV and EINVAL.
    {Call::Read, "read", true, {EIO, EAGAIN, EINTR, ENODEV, ENOMEM, EINVAL, ENXIO, EBUSY, ETIMEDOUT, ENODATA}},
    {Call::Write, "write", true,
     {EIO, EAGAIN, EINTR, ENODEV, ENOMEM, EINVAL, ENXIO, EBUSY, ETIMEDOUT, ENOSPC, EPERM}},
    // The descriptor is released whatever close returns.
    {Call::Close, "close", true, {EIO}},
    {Call::Ioctl, "ioctl", true, {EINVAL, ENOTTY, EIO, ENODEV, ENOMEM, EBUSY, EINTR, EAGAIN, EPERM, ENXIO}},
    {Call::Mmap, "mmap", true, {EACCES, EAGAIN, EINVAL, ENODEV, ENOMEM, EPERM}},
    {Call::Lstat, "lstat", true, {ENOENT, EACCES, ENOMEM, ENOTDIR, ELOOP, ENAMETOOLONG, EOVERFLOW, EIO}},
    {Call::Mknod, "mknod", true, {EEXIST, EACCES, EPERM, ENOENT, ENOMEM, ENOSPC, EROFS, ENOTDIR, EINVAL, EDQUOT}},
    {Call::Unlink, "unlink", true, {ENOENT, EACCES, EPERM, EBUSY, EIO, ENOMEM, EROFS, ENOTDIR, EISDIR, ELOOP}},
    {Call::Mkdir, "mkdir", true, {EEXIST, EACCES, EPERM, ENOENT, ENOMEM, ENOSPC, EROFS, ENOTDIR, EMLINK, EDQUOT}},
    {Call::Opendir, "opendir", true, {ENOENT, EACCES, ENOTDIR, ENOMEM, EMFILE, ENFILE}},
    // getdents on a directory that was removed gives ENOENT.
    {Call::Readdir, "readdir", true, {ENOENT, EIO}},
    {Call::Mount, "mount", true,
     {EACCES, EBUSY, EINVAL, ELOOP, EMFILE, ENODEV, ENOENT, ENOMEM, ENOTBLK, ENOTDIR, ENXIO, EPERM, EROFS, EIO}},
    {Call::Umount, "umount", true, {EBUSY, EINVAL, ENOENT, ENOMEM, EPERM}},
    {Call::Socket, "socket", true, {EACCES, EAFNOSUPPORT, EINVAL, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTONOSUPPORT}},
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN: EPERM without it.
    {Call::Setsockopt, "setsockopt", true, {EPERM, EINVAL, ENOPROTOOPT, ENOMEM, ENOBUFS}},
    // A netlink port id that another socket took already: EADDRINUSE.
    {Call::Bind, "bind", true, {EADDRINUSE, EINVAL, EPERM, ENOMEM}},
    // ENOBUFS: the socket's queue overflowed and messages were lost. The socket blocks,
    // so there is no EAGAIN.
    {Call::Recv, "recv", true, {EINTR, ENOBUFS}},
    {Call::Poll, "poll", true, {EINTR, ENOMEM, EINVAL}},
    {Call::InotifyInit, "inotify_init", true, {EMFILE, ENFILE, ENOMEM}},
    {Call::InotifyAddWatch, "inotify_add_watch", true, {EACCES, ENOENT, ENOMEM, ENOSPC, ENOTDIR}},
    // The clocks fail only for a bad pointer or clock: the programs never give one, so
    // these stand for faults that the phone does not have.
    {Call::Gettimeofday, "gettimeofday", false, {EFAULT}, false},
    {Call::ClockGettime, "clock_gettime", false, {EFAULT, EINVAL}, false},
    {Call::ThreadCreate, "thread_create", false, {EAGAIN}},
    {Call::Reboot, "reboot", false, {EPERM}},
    {Call::MutexInit, "mutex_init", false, {ENOMEM, EAGAIN}},
};

// Calls that are no boundary calls of their own, or that cannot fail for these programs.
inline constexpr std::pair<std::string_view, std::string_view> UNFAILABLE[] = {
    {"mutex_lock", "a lock of a valid default mutex cannot fail"},
    {"mutex_unlock", "an unlock of a valid default mutex cannot fail"},
    {"sleep", "a sleep cannot fail (it can only end early, on a signal the programs do not catch)"},
    {"munmap", "an unmap of a mapping the program made cannot fail"},
    {"closedir", "the programs' closedir cannot fail"},
    {"getauxval", "the auxiliary vector is the process's own memory: reading it cannot fail"},
};

struct ErrnoName {
    std::string_view name;
    int value;
};
inline constexpr ErrnoName ERRNO_NAMES[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},
    {"ESRCH", ESRCH},       {"EINTR", EINTR},
    {"EIO", EIO},           {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},       {"ENOEXEC", ENOEXEC},
    {"EBADF", EBADF},       {"ECHILD", ECHILD},
    {"EAGAIN", EAGAIN},     {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},     {"EFAULT", EFAULT},
    {"ENOTBLK", ENOTBLK},   {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},     {"EXDEV", EXDEV},
    {"ENODEV", ENODEV},     {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},     {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},     {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},     {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},       {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE},     {"EROFS", EROFS},
    {"EMLINK", EMLINK},     {"EPIPE", EPIPE},
    {"EDOM", EDOM},         {"ERANGE", ERANGE},
    {"EDEADLK", EDEADLK},   {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOLCK", ENOLCK},     {"ENOSYS", ENOSYS},
    {"ENOTEMPTY", ENOTEMPTY}, {"ELOOP", ELOOP},
    {"ENODATA", ENODATA},   {"ETIME", ETIME},
    {"EOVERFLOW", EOVERFLOW}, {"ENOTSOCK", ENOTSOCK},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EAFNOSUPPORT", EAFNOSUPPORT}, {"EADDRINUSE", EADDRINUSE},
    {"ENOBUFS", ENOBUFS},   {"ENOPROTOOPT", ENOPROTOOPT},
    {"ETIMEDOUT", ETIMEDOUT}, {"ECONNREFUSED", ECONNREFUSED},
    {"EDQUOT", EDQUOT},     {"ENOMEDIUM", ENOMEDIUM},
    {"ECANCELED", ECANCELED},
};

constexpr const CallRule* rule_of(Call call)
{
    for (const CallRule& rule : CALL_RULES)
        if (rule.call == call) return &rule;
    return nullptr;
}

constexpr const CallRule* rule_named(std::string_view name)
{
    for (const CallRule& rule : CALL_RULES)
        if (rule.name == name) return &rule;
    return nullptr;
}

constexpr bool gives(const CallRule& rule, int error)
{
    for (int allowed : rule.errnos) {
        if (allowed == 0) break;
        if (allowed == error) return true;
    }
    return false;
}

// A failure that reports one event rather than a state: never for good, and a few times
// in a row at most (MAX_EVENTS_IN_A_ROW).
constexpr bool is_event(Call call, int error) { return error == EINTR || (call == Call::Recv && error == ENOBUFS); }

// The calls that can move fewer bytes than asked ("short CALL BYTES"): a write, whose
// attribute's store may take only part of it. A read of an attribute or file gives what it
// holds up to the count asked for, and a datagram comes whole up to the buffer's size.
constexpr bool can_come_short(Call call) { return call == Call::Write; }

// The errno of a name ("EIO"); 0 for a name the table does not know.
constexpr int errno_named(std::string_view name)
{
    for (const ErrnoName& entry : ERRNO_NAMES)
        if (entry.name == name) return entry.value;
    return 0;
}

constexpr std::string_view name_of_errno(int error)
{
    for (const ErrnoName& entry : ERRNO_NAMES)
        if (entry.value == error) return entry.name;
    return {};
}

// The ioctl requests the programs send, by the names a fault line gives them
// ("request=FBIOPUT_VSCREENINFO"); a request can also be named by its number. The numbers
// are those of the phone's 32-bit build and of the host alike (sim/fault_lines.cpp checks
// them against the kernel's headers).
struct IoctlRequest {
    std::string_view name;
    unsigned long number;
};
inline constexpr IoctlRequest IOCTL_REQUESTS[] = {
    {"FBIOGET_VSCREENINFO", 0x4600},  {"FBIOPUT_VSCREENINFO", 0x4601}, {"FBIOGET_FSCREENINFO", 0x4602},
    {"FBIOBLANK", 0x4611},            {"KDSETMODE", 0x4B3A},           {"EVIOCGVERSION", 0x80044501},
    {"EVIOCGID", 0x80084502},         {"ALARM_WAIT", 0x6101},          {"ALARM_SET_RTC_WAKEUP", 0x40086102},
};

// --- Fault lines -------------------------------------------------------------------------
// The scenario lines that fail boundary calls, as the simulated handset reads them:
//   fault CALL ERRNO [PATH] [request=REQUEST] [nth=N] [times=K|times=always]
//   short CALL BYTES [PATH] [nth=N] [times=K|times=always]
//   heal-faults [CALL [PATH] [request=REQUEST]]
// PATH is a path of the phone or a descriptor's name ("inotify", "netlink:uevent",
// "socket:N"); REQUEST an ioctl request (ioctl only). A fault counts the matching calls
// from its line on: the Nth fails, and the K - 1 after it (times=always: every one until
// healed). A heal clears the faults and shorts of CALL (on PATH, of REQUEST), or all.
struct FaultLine {
    enum class Kind { Fault, Short, Heal };
    Kind kind = Kind::Fault;
    const CallRule* rule = nullptr;  // nullptr: a heal of every call
    int error = 0;                   // a fault's errno
    size_t short_bytes = 0;          // a short: at most this many bytes
    std::string path;                // empty: any
    bool has_request = false;
    unsigned long request = 0;
    int64_t nth = 1;
    int64_t times = 1;  // -1: for good
};

// The line's words (the command first) as a fault line; -1 with the reason when they are
// not one, or ask for a failure the call cannot give.
int parse_fault_line(const std::vector<std::string>& words, FaultLine& line, std::string& error);
// The line's text, which parse_fault_line reads back as it is.
std::string fault_line_text(const FaultLine& line);

// An errno by name ("EIO") or number (1 to 4095); 0 for anything else. The one parser of
// errnos for every scenario command.
int errno_of(const std::string& name);
std::string errno_name(int error);  // "EIO"; the number for a name it does not know
// The errno `word` names when `call` can really fail with it; else -1 and the reason.
int call_errno(Call call, const std::string& word, std::string& error);
// A request's name ("FBIOBLANK"), or its number in hex when the table has no name for it.
std::string request_name(unsigned long request);

}  // namespace sim
