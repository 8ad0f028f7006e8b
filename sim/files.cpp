// The phone's file tree under the simulation root: path resolution, device-node markers,
// mounts, and the descriptors the program holds.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "sim/sim.h"

namespace sim {
namespace {

// A device node is a small regular host file that starts with this prefix and goes on "TYPE MAJOR
// MINOR [EXTRA]", as make_node writes it and node_at reads it back.
constexpr std::string_view NODE_MAGIC = "simdev ";

struct DeviceEntry {
    char type;
    unsigned major;
    DeviceOpen open;
};

struct Files {
    std::map<std::string, std::string> mounts;  // target -> host directory
    // Keyed by the host descriptor of each handle, which is also the number the program sees (see
    // install).
    std::map<int, std::unique_ptr<Handle>> handles;
    std::vector<DeviceEntry> devices;
    std::map<int, SocketOpen> sockets;
    std::function<std::unique_ptr<Handle>(int&)> inotify;
    std::vector<TreeListener> listeners;
};

// Allocated once and never freed, so it stays usable while static objects are being destroyed.
Files& files()
{
    static Files* instance = new Files;
    return *instance;
}


// Creates every directory up to the last slash, starting at index 1 so that the root itself is
// never attempted: "/a/b/c" makes "/a" and "/a/b" but not "/a/b/c". An existing directory is fine;
// any other mkdir failure returns -1 with errno set.
int make_parent_dirs(const std::string& host)
{
    for (size_t slash = host.find('/', 1); slash != std::string::npos; slash = host.find('/', slash + 1)) {
        std::string dir = host.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

}  // namespace

// The longest mount target that equals the path, or is its prefix ending at a '/', wins: with
// mounts "/res" and "/res/img", "/res/img/x" becomes the "/res/img" directory plus "/x", and
// "/resx" matches neither.
std::string host_path(std::string_view path)
{
    std::string clean = normalised(path);
    const Files& f = files();
    const std::string* best = nullptr;
    std::string rest;
    for (const auto& [target, dir] : f.mounts) {
        if (clean == target || (clean.size() > target.size() && clean.compare(0, target.size(), target) == 0 &&
                                clean[target.size()] == '/')) {
            if (best == nullptr || target.size() > best->size()) {
                best = &dir;
                rest = clean.substr(target.size());
            }
        }
    }
    if (best != nullptr) return *best + rest;
    return config().root + (clean == "/" ? "" : clean);
}

Node node_at(std::string_view path)
{
    Node node;
    std::string host = host_path(path);
    struct stat st {};
    // Anything that is missing, not a regular file or over 4096 bytes is no node; the default Node
    // is returned.
    if (lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return node;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return node;
    char text[512];
    ssize_t count = ::read(fd, text, sizeof text - 1);
    close(fd);
    if (count < static_cast<ssize_t>(NODE_MAGIC.size())) return node;
    text[count] = '\0';
    if (std::string_view(text, NODE_MAGIC.size()) != NODE_MAGIC) return node;
    char type = 0;
    unsigned major = 0;
    unsigned minor = 0;
    int used = 0;
    // %n records how far the three numbers reached, so the extra text starts after the minor; %n
    // is not counted in sscanf's result of 3.
    if (sscanf(text + NODE_MAGIC.size(), "%c %u %u%n", &type, &major, &minor, &used) != 3) return node;
    if (type != 'c' && type != 'b') return node;
    node.type = type;
    node.major = major;
    node.minor = minor;
    std::string extra = text + NODE_MAGIC.size() + used;
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == ' ')) extra.pop_back();
    while (!extra.empty() && extra.front() == ' ') extra.erase(0, 1);
    node.extra = extra;
    return node;
}

// O_EXCL makes this fail on an existing file, and listeners hear IN_CREATE only after the whole
// marker was written.
int make_node(std::string_view path, char type, unsigned major, unsigned minor, std::string_view extra)
{
    std::string host = host_path(path);
    if (make_parent_dirs(host) != 0) return -1;
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    char text[512];
    int length = snprintf(text, sizeof text, "%.*s%c %u %u %.*s\n", static_cast<int>(NODE_MAGIC.size()),
                          NODE_MAGIC.data(), type, major, minor, static_cast<int>(extra.size()), extra.data());
    bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
    close(fd);
    if (!ok) return -1;
    tree_changed(path, IN_CREATE);
    return 0;
}

int write_file(std::string_view path, std::string_view bytes)
{
    std::string host = host_path(path);
    if (make_parent_dirs(host) != 0) return -1;
    // Checked before the open, since O_CREAT would make the file exist; only a new file is
    // announced, and overwriting an existing one notifies nothing.
    bool existed = access(host.c_str(), F_OK) == 0;
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!ok) return -1;
    if (!existed) tree_changed(path, IN_CREATE);
    return 0;
}

int remove_file(std::string_view path)
{
    if (unlink(host_path(path).c_str()) != 0) return -1;
    tree_changed(path, IN_DELETE);
    return 0;
}

int make_dirs(std::string_view path)
{
    std::string host = host_path(path);
    // The trailing '/' makes make_parent_dirs create the last component as well.
    if (make_parent_dirs(host + "/") != 0) return -1;
    return 0;
}

void on_tree_change(TreeListener listener) { files().listeners.push_back(std::move(listener)); }

// Splits the normalised path into directory and name ("/x" gives "/" and "x"), tells every
// listener, then calls state_changed so that waiting calls re-check.
void tree_changed(std::string_view path, uint32_t mask)
{
    std::string clean = normalised(path);
    size_t slash = clean.rfind('/');
    std::string dir = slash == 0 ? "/" : clean.substr(0, slash);
    std::string name = clean.substr(slash + 1);
    for (const TreeListener& listener : files().listeners) listener(dir, name, mask);
    state_changed();
}

void add_mount(std::string_view target, std::string_view host_dir)
{
    // A second mount at the same target replaces the first.
    files().mounts[normalised(target)] = std::string(host_dir);
}

int remove_mount(std::string_view target)
{
    return files().mounts.erase(normalised(target)) == 1 ? 0 : -1;
}

// --- Descriptors --------------------------------------------------------------------------

Handle::~Handle()
{
    // Erasing a handle from the table therefore closes its host descriptor too.
    if (host_fd >= 0) close(host_fd);
}

ssize_t Handle::read(Lock&, void* buf, size_t count) { return ::read(host_fd, buf, count); }
ssize_t Handle::write(Lock&, const void* buf, size_t count) { return ::write(host_fd, buf, count); }
int Handle::ioctl(Lock&, unsigned long, uintptr_t)
{
    errno = ENOTTY;
    return -1;
}
// The defaults serve a plain file: reads and writes go to the host descriptor, polls are always
// ready, and socket or device requests fail with the errno such a file would give.
short Handle::poll(short events) { return static_cast<short>(events & (POLLIN | POLLOUT)); }
void* Handle::mmap(size_t, int, int, off_t)
{
    errno = ENODEV;
    return reinterpret_cast<void*>(-1);
}
ssize_t Handle::recv(Lock&, void*, size_t, int)
{
    errno = ENOTSOCK;
    return -1;
}
int Handle::setsockopt(int, int, const void*, socklen_t)
{
    errno = ENOTSOCK;
    return -1;
}
int Handle::bind(const void*, socklen_t)
{
    errno = ENOTSOCK;
    return -1;
}
int Handle::add_watch(const char*, uint32_t)
{
    errno = EINVAL;
    return -1;
}
bool Handle::can_come_short() const { return false; }
bool Handle::waits() const { return true; }
void Handle::ioctl_failed(unsigned long, uintptr_t, int) {}
void Handle::write_failed(std::string_view, int) {}

// The map assignment replaces any handle already at that number, destroying it.
int install(std::unique_ptr<Handle> handle)
{
    int fd = handle->host_fd;
    files().handles[fd] = std::move(handle);
    return fd;
}

Handle* handle_for(int fd)
{
    auto found = files().handles.find(fd);
    return found == files().handles.end() ? nullptr : found->second.get();
}

// An unknown descriptor gives EBADF; erasing runs the handle's destructor.
int close_handle(int fd)
{
    auto found = files().handles.find(fd);
    if (found == files().handles.end()) {
        errno = EBADF;
        return -1;
    }
    files().handles.erase(found);
    return 0;
}

std::vector<std::string> open_paths()
{
    std::vector<std::string> paths;
    // In ascending descriptor order, since the map is keyed by descriptor.
    for (const auto& [fd, handle] : files().handles) paths.push_back(handle->path);
    return paths;
}

// Gives a handle that has no host file of its own, such as the framebuffer's, a real descriptor
// number to be installed under.
int placeholder_fd() { return open("/dev/null", O_RDWR | O_CLOEXEC); }

void register_device(char type, unsigned major, DeviceOpen open)
{
    files().devices.push_back({type, major, std::move(open)});
}

std::unique_ptr<Handle> open_device(const std::string& path, const Node& node, int flags, int& error)
{
    // The first registered entry with the node's type and major opens it; the minor is left to
    // that function. No match gives ENXIO.
    for (const DeviceEntry& entry : files().devices)
        if (entry.type == node.type && entry.major == node.major) return entry.open(path, node, flags, error);
    error = ENXIO;
    return nullptr;
}

// A later registration for the same domain replaces the earlier one.
void register_socket(int domain, SocketOpen open) { files().sockets[domain] = std::move(open); }

std::unique_ptr<Handle> open_socket(int domain, int type, int protocol, int& error)
{
    auto found = files().sockets.find(domain);
    if (found == files().sockets.end()) {
        error = EAFNOSUPPORT;
        return nullptr;
    }
    return found->second(type, protocol, error);
}

void register_inotify(std::function<std::unique_ptr<Handle>(int& error)> open)
{
    files().inotify = std::move(open);
}

std::unique_ptr<Handle> open_inotify(int& error)
{
    if (!files().inotify) {
        error = ENOSYS;
        return nullptr;
    }
    return files().inotify(error);
}

// Registered devices, sockets, the inotify opener and the listeners stay; only mounts, open
// handles (closing their host descriptors) and faults are cleared.
void reset_files()
{
    Files& f = files();
    f.mounts.clear();
    f.handles.clear();
    reset_faults();
}

}  // namespace sim
