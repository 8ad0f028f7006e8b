// The kernel boundary on the simulated handset.
#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "common/kernel.h"
#include "sim/sim.h"

namespace {

using sim::Lock;

// A regular file: an attribute as sysfs serves it. Each write stores the written bytes as
// the file's whole new value, and is journaled with its exact bytes ("write"), then with
// what the file holds afterwards, read back ("holds"): what a driver got is the latter.
class AttributeFile : public sim::Handle {
public:
    std::string host;  // the file on the host that stands for it
    // Reads use the host descriptor's own offset; write uses pwrite, which leaves that offset
    // alone, so a later read goes on from where earlier reads stopped, not from the start of the
    // new value.
    ssize_t read(Lock&, void* buf, size_t count) override { return ::read(host_fd, buf, count); }

    // sys_write asks inject_short for a byte limit only when this is true, so a scenario can cut
    // writes to attributes short.
    bool can_come_short() const override { return true; }
    // with_handle passes this to CallInProgress along with the path; an attribute call is
    // described as one that does not wait.
    bool waits() const override { return false; }

    // count is already the limit sys_write chose, so the "write" line shows only the bytes this
    // call is actually given.
    ssize_t write(Lock&, const void* buf, size_t count) override
    {
        sim::journal("write", path + " " + sim::quote(std::string_view(static_cast<const char*>(buf), count)));
        // Truncating first makes the write replace the value rather than overlay it: writing "0"
        // over "100" leaves "0", where a bare pwrite at offset 0 would leave "000". If the
        // truncate fails, it returns -1 with its errno, and nothing is written or journaled as
        // held.
        if (ftruncate(host_fd, 0) != 0) return -1;
        const ssize_t written = pwrite(host_fd, buf, count, 0);
        // "holds" is journaled only after a successful pwrite. held() reads back through a
        // descriptor of its own, so host_fd's offset is untouched.
        if (written >= 0) sim::journal("holds", path + " " + sim::quote(held()));
        return written;
    }

private:
    // Reads the whole host file in 512-byte chunks. If the open fails the result is empty; a read
    // error ends the loop and keeps what was read up to then.
    std::string held() const
    {
        std::string text;
        const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char chunk[512];
        ssize_t got;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
        close(fd);
        return text;
    }

    // Reached through sys_write's refused callback when a fault fails the write at its start: the
    // bytes are the whole buffer the program passed, before any short-write limit, followed by the
    // error's text.
    void write_failed(std::string_view bytes, int error) override
    {
        sim::journal("write-failed", path + " " + sim::quote(bytes) + " " + strerror(error));
    }
};

// O_RDWR, and any other value of the access bits, is journaled as "rw".
std::string access_mode(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY: return "r";
    case O_WRONLY: return "w";
    default: return "rw";
    }
}

// A call on a descriptor: EBADF for one the program does not hold, the fault a scenario
// set for this call on the descriptor's path (told to the handle by `refused`), else
// `body`, which may wait in the call.
template <typename Body, typename Refused>
auto with_handle(int fd, sim::Call call, std::optional<unsigned long> request, Body body, Refused refused)
    -> decltype(body(std::declval<sim::Handle&>(), std::declval<Lock&>()))
{
    // The lock stays held for the whole call; body receives it so that a handle's wait_in_call can
    // work with it.
    Lock held(sim::lock());
    sim::count_call(held);
    // An unknown descriptor fails with EBADF before any fault is looked up, although the call is
    // still counted.
    sim::Handle* handle = sim::handle_for(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The fault is matched on the descriptor's path, the kind of call, whether the handle waits
    // and, for ioctl, the request.
    sim::CallInProgress in_call(call, {handle->path}, handle->waits(), request);
    // A fault found here keeps the handle from seeing the call: it learns of it only through
    // refused, with the same error the caller gets.
    if (int error = in_call.inject_at_start()) {
        refused(*handle, error);
        errno = error;
        return -1;
    }
    return body(*handle, held);
}

// For calls that carry no request and have nothing to tell the handle when a fault refuses them.
template <typename Body>
auto with_handle(int fd, sim::Call call, Body body)
{
    return with_handle(fd, call, std::nullopt, body, [](sim::Handle&, int) {});
}

// The names the open directories were opened under, for faults of their readdir.
std::map<DIR*, std::string>& open_dirs()
{
    // Allocated once and never destroyed, so the map outlives static destructors that run at exit.
    static auto* dirs = new std::map<DIR*, std::string>;
    return *dirs;
}

}  // namespace

// Device nodes get a handle from the factory registered for their major number; every other path
// opens the host file behind it as an AttributeFile. The open is journaled before the fault check,
// so a refused open still shows up.
int sys_open(const char* path, int flags, mode_t mode)
{
    Lock held(sim::lock());
    sim::count_call(held);
    std::string name = path;
    sim::journal("open", name + " " + access_mode(flags));
    sim::Node node = sim::node_at(name);
    // Only the open of a device node can wait, and so be interrupted.
    if (int error = sim::inject_fault(sim::Call::Open, {name}, node.type != 0)) {
        errno = error;
        return -1;
    }
    if (node.type != 0) {
        int error = 0;
        // On failure the factory reports the errno through error, as the input factory does with
        // EMFILE.
        std::unique_ptr<sim::Handle> handle = sim::open_device(name, node, flags, error);
        if (!handle) {
            errno = error;
            return -1;
        }
        // Path and flags are set only after the factory returns; EvdevClient::read relies on them
        // for its journal text and its O_NONBLOCK test.
        handle->path = name;
        handle->flags = flags;
        return sim::install(std::move(handle));
    }
    std::string host = sim::host_path(name);
    // O_CLOEXEC is added to the program's flags; mode only has an effect with O_CREAT. A failed
    // host open returns -1 with the host's errno.
    int fd = open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    auto handle = std::make_unique<AttributeFile>();
    handle->host = host;
    handle->path = name;
    handle->host_fd = fd;
    handle->flags = flags;
    return sim::install(std::move(handle));
}

ssize_t sys_read(int fd, void* buf, size_t count)
{
    // Reads have no refused callback: a fault only sets errno.
    return with_handle(fd, sim::Call::Read, [&](sim::Handle& h, Lock& held) { return h.read(held, buf, count); });
}

ssize_t sys_write(int fd, const void* buf, size_t count)
{
    return with_handle(
        fd, sim::Call::Write, std::nullopt,
        [&](sim::Handle& h, Lock& held) {
            // The handle is asked to write at most the number of bytes inject_short yields, and
            // what it returns is what the program sees.
            size_t limit = h.can_come_short() ? sim::inject_short(sim::Call::Write, h.path, count) : count;
            return h.write(held, buf, limit);
        },
        [&](sim::Handle& h, int error) { h.write_failed(std::string_view(static_cast<const char*>(buf), count), error); });
}

int sys_close(int fd)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::Handle* handle = sim::handle_for(fd);
    // The fault is looked up before the descriptor is released, while its path can still be found;
    // an unknown descriptor matches no fault.
    int error = handle ? sim::inject_fault(sim::Call::Close, {handle->path}) : 0;
    int result = sim::close_handle(fd);
    if (error == 0) return result;
    errno = error;  // as on Linux, the descriptor is released all the same
    return -1;
}

// request is used both to pick a fault and by the handle itself; on refusal the handle is told
// through ioctl_failed.
int ioctl_call(int fd, unsigned long request, uintptr_t arg)
{
    return with_handle(
        fd, sim::Call::Ioctl, request, [&](sim::Handle& h, Lock& held) { return h.ioctl(held, request, arg); },
        [&](sim::Handle& h, int error) { h.ioctl_failed(request, arg, error); });
}

int sys_ioctl(int fd, unsigned long request, void* arg)
{
    // A pointer argument travels as an integer, so both entry points share one path.
    return ioctl_call(fd, request, reinterpret_cast<uintptr_t>(arg));
}

int sys_ioctl_value(int fd, unsigned long request, unsigned long value) { return ioctl_call(fd, request, value); }

// A failure returns (void*)-1, the value mmap itself uses for failure, with errno set.
void* sys_mmap(size_t length, int prot, int flags, int fd, off_t offset)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::Handle* handle = sim::handle_for(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return reinterpret_cast<void*>(-1);
    }
    if (int error = sim::inject_fault(sim::Call::Mmap, {handle->path})) {
        errno = error;
        return reinterpret_cast<void*>(-1);
    }
    return handle->mmap(length, prot, flags, offset);
}

// No fault can be set here: the mapping is released on the host directly.
int sys_munmap(void* address, size_t length)
{
    Lock held(sim::lock());
    sim::count_call(held);
    return munmap(address, length);
}

// Permissions, times and the rest come from the host file. For a node, the file-type bits, rdev
// and size are replaced: a host file with mode 0100644 whose node is 'c' 13 64 reports 020644,
// rdev makedev(13, 64) and size 0.
int sys_lstat(const char* path, struct stat* st)
{
    Lock held(sim::lock());
    sim::count_call(held);
    if (int error = sim::inject_fault(sim::Call::Lstat, {path})) {
        errno = error;
        return -1;
    }
    std::string host = sim::host_path(path);
    if (lstat(host.c_str(), st) != 0) return -1;
    sim::Node node = sim::node_at(path);
    if (node.type != 0) {
        st->st_mode = static_cast<mode_t>((node.type == 'c' ? S_IFCHR : S_IFBLK) | (st->st_mode & 07777));
        st->st_rdev = makedev(node.major, node.minor);
        st->st_size = 0;
    }
    return 0;
}

int sys_mknod(const char* path, mode_t mode, dev_t dev)
{
    Lock held(sim::lock());
    sim::count_call(held);
    // Any other file type is journaled with "?" and, unless a fault fails the call first, refused
    // with EPERM.
    char type = S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' : 0;
    sim::journal("mknod", std::string(path) + " " + (type ? std::string(1, type) : "?") + " " +
                              std::to_string(major(dev)) + " " + std::to_string(minor(dev)));
    if (int error = sim::inject_fault(sim::Call::Mknod, {path})) {
        errno = error;
        return -1;
    }
    if (type == 0) {
        errno = EPERM;
        return -1;
    }
    // Nodes created here carry no extra marker, so a block node made by the program cannot be
    // mounted: sys_mount answers EINVAL.
    return sim::make_node(path, type, major(dev), minor(dev), "");
}

int sys_unlink(const char* path)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::journal("unlink", path);
    if (int error = sim::inject_fault(sim::Call::Unlink, {path})) {
        errno = error;
        return -1;
    }
    // The path goes to remove_file, the same function input-unlink uses, rather than to a host
    // unlink.
    return sim::remove_file(path);
}

int sys_mkdir(const char* path, mode_t mode)
{
    Lock held(sim::lock());
    sim::count_call(held);
    char octal[16];
    // The mode is journaled in octal, so 0755 appears as "755".
    snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    sim::journal("mkdir", std::string(path) + " " + octal);
    if (int error = sim::inject_fault(sim::Call::Mkdir, {path})) {
        errno = error;
        return -1;
    }
    if (mkdir(sim::host_path(path).c_str(), mode) != 0) return -1;
    // The change is reported only after the host mkdir has succeeded.
    sim::tree_changed(path, IN_CREATE | IN_ISDIR);
    return 0;
}

DIR* sys_opendir(const char* path)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::journal("opendir", path);
    if (int error = sim::inject_fault(sim::Call::Opendir, {path})) {
        errno = error;
        return nullptr;
    }
    DIR* dir = opendir(sim::host_path(path).c_str());
    // The name is recorded so that faults on readdir can be matched to the directory's path.
    if (dir != nullptr) open_dirs()[dir] = path;
    return dir;
}

// The host's directory offsets and inode numbers can need 64 bits; with 64-bit file
// offsets (common/kernel.h) the program's struct dirent has them also on 32-bit ARM under
// qemu-arm, where a 32-bit one made readdir fail with EOVERFLOW.
struct dirent* sys_readdir(DIR* dir)
{
    Lock held(sim::lock());
    sim::count_call(held);
    auto name = open_dirs().find(dir);
    // A DIR not opened through sys_opendir is matched with an empty name.
    if (int error = sim::inject_fault(sim::Call::Readdir, {name == open_dirs().end() ? "" : name->second})) {
        errno = error;
        return nullptr;
    }
    return readdir(dir);
}

int sys_closedir(DIR* dir)
{
    Lock held(sim::lock());
    sim::count_call(held);
    // The name is forgotten before closedir runs, so it is gone even when closedir fails.
    open_dirs().erase(dir);
    return closedir(dir);
}

int sys_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    Lock held(sim::lock());
    sim::count_call(held);
    // Null arguments are journaled as "(null)" and then refused with EFAULT before any fault is
    // consulted.
    sim::journal("mount", std::string(source ? source : "(null)") + " " + (target ? target : "(null)") + " " +
                              (type ? type : "(null)") + " " + std::to_string(flags) +
                              (data ? " data" : ""));
    if (source == nullptr || target == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // A mount fault can name either the target or the source.
    if (int error = sim::inject_fault(sim::Call::Mount, {target, source})) {
        errno = error;
        return -1;
    }
    struct stat st {};
    // Only an existing host directory can be a mount point; anything else gets ENOENT.
    if (stat(sim::host_path(target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    sim::Node node = sim::node_at(source);
    if (node.type == 0) {
        // A plain file that exists is ENOTBLK; a missing one is ENOENT.
        errno = access(sim::host_path(source).c_str(), F_OK) == 0 ? ENOTBLK : ENOENT;
        return -1;
    }
    if (node.type != 'b' || node.extra.empty()) {
        errno = node.type == 'b' ? EINVAL : ENOTBLK;  // a block device without a file system
        return -1;
    }
    // The block device's file system is the host directory its marker names.
    sim::add_mount(target, node.extra);
    return 0;
}

int sys_umount(const char* target, int flags)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::journal("umount", std::string(target) + " " + std::to_string(flags));
    if (int error = sim::inject_fault(sim::Call::Umount, {target})) {
        errno = error;
        return -1;
    }
    // Any failure of remove_mount is reported as EINVAL.
    if (sim::remove_mount(target) != 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int sys_socket(int domain, int type, int protocol)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::journal("socket", std::to_string(domain) + " " + std::to_string(type) + " " + std::to_string(protocol));
    // Named as the descriptor will be.
    std::string name = domain == PF_NETLINK && protocol == NETLINK_KOBJECT_UEVENT ? "netlink:uevent"
                                                                                 : "socket:" + std::to_string(domain);
    if (int fault = sim::inject_fault(sim::Call::Socket, {name})) {
        errno = fault;
        return -1;
    }
    int error = 0;
    std::unique_ptr<sim::Handle> handle = sim::open_socket(domain, type, protocol, error);
    if (!handle) {
        errno = error;
        return -1;
    }
    // Used only when the socket factory left the path unset.
    if (handle->path.empty()) handle->path = "socket:" + std::to_string(domain);
    return sim::install(std::move(handle));
}

int sys_setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    // setsockopt and bind do not take the lock, so they cannot wait.
    return with_handle(fd, sim::Call::Setsockopt,
                       [&](sim::Handle& h, Lock&) { return h.setsockopt(level, name, value, length); });
}

int sys_bind(int fd, const struct sockaddr* address, socklen_t length)
{
    return with_handle(fd, sim::Call::Bind, [&](sim::Handle& h, Lock&) { return h.bind(address, length); });
}

ssize_t sys_recv(int fd, void* buf, size_t length, int flags)
{
    return with_handle(fd, sim::Call::Recv, [&](sim::Handle& h, Lock& held) { return h.recv(held, buf, length, flags); });
}

int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms)
{
    // Unlike other calls, poll does not call count_call here.
    Lock held(sim::lock());
    // A fault that names a path fails a poll of any descriptor on it.
    std::vector<std::string> names;
    for (nfds_t i = 0; i < count; ++i)
        if (sim::Handle* handle = fds[i].fd >= 0 ? sim::handle_for(fds[i].fd) : nullptr) names.push_back(handle->path);
    sim::CallInProgress in_call(sim::Call::Poll, std::move(names), true);
    if (int error = in_call.inject_at_start()) {
        errno = error;
        return -1;
    }
    // Negative descriptors are skipped and report 0. A descriptor with no handle reports POLLNVAL
    // and counts as ready. With store false the pass only counts, so revents are written once,
    // after the wait.
    auto ready_count = [&](bool store) {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            short revents = 0;
            if (fds[i].fd >= 0) {
                sim::Handle* handle = sim::handle_for(fds[i].fd);
                revents = handle == nullptr ? POLLNVAL : handle->poll(fds[i].events);
            }
            if (store) fds[i].revents = revents;
            if (revents != 0) ++ready;
        }
        return ready;
    };
    // A negative timeout waits without a deadline; 250 ms gives now_ns() + 250,000,000 ns, and 0
    // gives a deadline of now.
    int64_t deadline = timeout_ms < 0 ? -1 : sim::now_ns() + timeout_ms * sim::NS_PER_MS;
    if (int error = sim::wait_in_call(held, [&] { return ready_count(false) > 0; }, deadline)) {
        errno = error;  // the returned events are left as they were
        return -1;
    }
    return ready_count(true);
}

int sys_inotify_init()
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::journal("inotify_init", "");
    // Faults for inotify_init are matched on the name "inotify", the same name used below when the
    // factory leaves the path empty.
    if (int fault = sim::inject_fault(sim::Call::InotifyInit, {"inotify"})) {
        errno = fault;
        return -1;
    }
    int error = 0;
    std::unique_ptr<sim::Handle> handle = sim::open_inotify(error);
    if (!handle) {
        errno = error;
        return -1;
    }
    if (handle->path.empty()) handle->path = "inotify";
    return sim::install(std::move(handle));
}

int sys_inotify_add_watch(int fd, const char* path, uint32_t mask)
{
    Lock held(sim::lock());
    sim::count_call(held);
    sim::Handle* handle = sim::handle_for(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    // A fault can name the inotify descriptor's path or the directory being watched;
    // Inotify::add_watch journals the call itself.
    if (int error = sim::inject_fault(sim::Call::InotifyAddWatch, {handle->path, path})) {
        errno = error;
        return -1;
    }
    return handle->add_watch(path, mask);
}

int sys_reboot(int command, const char* arg)
{
    Lock held(sim::lock());
    sim::count_call(held);
    std::string what;
    // Only power-off and RESTART2 go on; any other command is journaled in hex and refused with
    // EINVAL before any fault check.
    if (command == static_cast<int>(LINUX_REBOOT_CMD_POWER_OFF)) {
        sim::journal("poweroff", "");
        what = "poweroff";
    } else if (command == static_cast<int>(LINUX_REBOOT_CMD_RESTART2)) {
        std::string reason = arg ? arg : "";
        sim::journal("restart", sim::quote(reason));
        what = "restart " + reason;
    } else {
        char text[32];
        snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(command));
        sim::journal("reboot", text);
        errno = EINVAL;
        return -1;
    }
    // A power-off or restart that the fault makes fail is journaled, then this line says
    // it did not happen.
    if (int error = sim::inject_fault(sim::Call::Reboot, {})) {
        errno = error;
        return -1;
    }
    // An in-process run gets EPERM after the journal line, so the hosting process keeps running.
    if (sim::config().in_process) {
        errno = EPERM;
        return -1;
    }
    // what becomes the reason handed to sim::end, for example "restart recovery" when arg is
    // "recovery".
    sim::end(what, 0);
}

unsigned sys_sleep(unsigned seconds)
{
    Lock held(sim::lock());
    sim::journal("sleep", std::to_string(seconds));
    // Blocks until the simulated clock reaches the deadline; no call is counted, no fault applies,
    // and the result is always 0, as a sleep that ran to the end.
    sim::block(held, nullptr, sim::now_ns() + static_cast<int64_t>(seconds) * sim::NS_PER_SECOND);
    return 0;
}

int sys_clock_monotonic(struct timespec* now)
{
    Lock held(sim::lock());
    sim::count_call(held);
    if (int error = sim::inject_fault(sim::Call::ClockGettime, {})) {
        errno = error;
        return -1;
    }
    // Simulated monotonic time, split into parts: 1,500,000,000 ns is 1 s and 500,000,000 ns.
    int64_t ns = sim::now_ns();
    now->tv_sec = static_cast<time_t>(ns / sim::NS_PER_SECOND);
    now->tv_nsec = static_cast<long>(ns % sim::NS_PER_SECOND);
    return 0;
}

int sys_gettimeofday(struct timeval* now)
{
    Lock held(sim::lock());
    sim::count_call(held);
    if (int error = sim::inject_fault(sim::Call::Gettimeofday, {})) {
        errno = error;
        return -1;
    }
    // Simulated wall time, truncated to microseconds: 2,000,123,456 ns is 2 s and 123 µs.
    int64_t ns = sim::wall_ns();
    now->tv_sec = static_cast<time_t>(ns / sim::NS_PER_SECOND);
    now->tv_usec = static_cast<suseconds_t>((ns % sim::NS_PER_SECOND) / 1000);
    return 0;
}

int sys_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    {
        // The lock is released before the thread is created. As with pthread functions, the error
        // number is returned rather than put in errno.
        Lock held(sim::lock());
        sim::count_call(held);
        if (int error = sim::inject_fault(sim::Call::ThreadCreate, {})) return error;
    }
    return sim::create_thread(thread, attr, routine, arg);
}

// Free-running threads lock for real; in the deterministic mode the scheduler keeps the
// mutexes, so that a thread waiting for one lets the others run.
int sys_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr)
{
    Lock held(sim::lock());
    sim::count_call(held);
    if (int error = sim::inject_fault(sim::Call::MutexInit, {})) return error;
    // Mutexes with attributes, mutexes made off the program's threads and mutexes in free-running
    // mode are real pthread mutexes; only the rest are kept by the scheduler.
    if (sim::config().free_running || attr != nullptr || !sim::on_program_thread())
        return pthread_mutex_init(mutex, attr);
    return sim::mutex_init(mutex);
}

int sys_mutex_lock(pthread_mutex_t* mutex)
{
    // These tests run before the simulator lock is taken, so a real mutex is locked without it.
    if (sim::config().free_running || !sim::on_program_thread()) return pthread_mutex_lock(mutex);
    Lock held(sim::lock());
    sim::count_call(held);
    return sim::mutex_lock(held, mutex);
}

int sys_mutex_unlock(pthread_mutex_t* mutex)
{
    // The same tests as in lock decide between the real unlock and the scheduler's.
    if (sim::config().free_running || !sim::on_program_thread()) return pthread_mutex_unlock(mutex);
    Lock held(sim::lock());
    sim::count_call(held);
    return sim::mutex_unlock(mutex);
}

// The simulator runs the program in a process of its own, so the host's id is the
// program's; the uevent socket journals it as "self".
pid_t sys_getpid()
{
    Lock held(sim::lock());
    sim::count_call(held);
    return getpid();
}

unsigned long sys_getauxval(unsigned long type)
{
    Lock held(sim::lock());
    sim::count_call(held);
    // The value comes from the simulator, not from the host's auxiliary vector.
    return sim::auxval(type);
}

void sys_exit(int status)
{
    Lock held(sim::lock());
    // The exit is journaled with its status before sim::end, which also receives the status.
    sim::journal("exit", std::to_string(status));
    sim::end("exit " + std::to_string(status), status);
}
