// Input event devices (character major 13, event devices from minor 64) and the inotify
// instances that watch directories, with the scenario commands that drive them.
//
// Every open of an event device node is a client with its own queue, as the kernel's
// evdev gives it: events injected while nobody has the device open are lost. Removing the
// node unplugs the device; "input-hangup" revokes it while the node stays. Either way the
// clients that still hold it see a hang-up (POLLHUP | POLLERR) and their reads fail with
// ENODEV, for as long as they keep it open. "input-unlink" removes only the node, as a
// hand-made unlink or a rename does: the device and its clients stay.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr unsigned INPUT_MAJOR = 13;
constexpr unsigned EVDEV_FIRST_MINOR = 64;
constexpr int EVDEV_VERSION = 0x010001;
constexpr size_t EVDEV_QUEUE_LIMIT = 64;

class EvdevClient;

struct InputDevice {
    bool gone = false;
    bool answers_id = true;
    bool has_power_key = true;  // in the key bitmap of EVIOCGBIT(EV_KEY, ...)
    std::vector<EvdevClient*> clients;
};

// The devices behind the nodes, by path; a device leaves the table when it goes away.
std::map<std::string, std::shared_ptr<InputDevice>>& input_devices()
{
    static auto* table = new std::map<std::string, std::shared_ptr<InputDevice>>;
    return *table;
}

class EvdevClient : public Handle {
public:
    explicit EvdevClient(std::shared_ptr<InputDevice> device) : device_(std::move(device))
    {
        device_->clients.push_back(this);
    }
    ~EvdevClient() override
    {
        auto& clients = device_->clients;
        clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
    }

    void deliver(const input_event& event)
    {
        if (queue_.size() < EVDEV_QUEUE_LIMIT) queue_.push_back(event);
    }

    ssize_t read(Lock& held, void* buf, size_t count) override
    {
        if (count < sizeof(input_event)) {
            errno = EINVAL;
            return -1;
        }
        if (queue_.empty() && !device_->gone) {
            if (flags & O_NONBLOCK) {
                errno = EAGAIN;
                return -1;
            }
            if (int error = wait_in_call(held, [this] { return device_->gone || !queue_.empty(); }, -1)) {
                errno = error;
                return -1;
            }
        }
        if (device_->gone) {
            errno = ENODEV;
            return -1;
        }
        size_t copied = 0;
        while (!queue_.empty() && count - copied >= sizeof(input_event)) {
            memcpy(static_cast<char*>(buf) + copied, &queue_.front(), sizeof(input_event));
            queue_.pop_front();
            copied += sizeof(input_event);
        }
        // A read that succeeds ends a run of failed ones: what the program paces by.
        journal("read", path + " " + std::to_string(copied / sizeof(input_event)));
        return static_cast<ssize_t>(copied);
    }

    short poll(short events) override
    {
        short revents = queue_.empty() ? 0 : static_cast<short>(POLLIN | POLLRDNORM);
        revents = static_cast<short>(revents & events);
        if (device_->gone) revents = static_cast<short>(revents | POLLHUP | POLLERR);
        return revents;
    }

    int ioctl(Lock&, unsigned long request, uintptr_t arg) override
    {
        if (device_->gone) {
            errno = ENODEV;
            return -1;
        }
        if (request == EVIOCGVERSION) {
            journal("ioctl", path + " EVIOCGVERSION");
            int version = EVDEV_VERSION;
            memcpy(reinterpret_cast<void*>(arg), &version, sizeof version);
            return 0;
        }
        if (request == EVIOCGID && device_->answers_id) {
            journal("ioctl", path + " EVIOCGID");
            input_id id{BUS_HOST, 0x0001, 0x0001, 0x0100};
            memcpy(reinterpret_cast<void*>(arg), &id, sizeof id);
            return 0;
        }
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGBIT(EV_KEY, 0)) &&
            _IOC_DIR(request) == _IOC_READ) {
            // The keys the device can report, one bit each, as many bytes as asked for;
            // the kernel answers with the number of bytes it filled.
            journal("ioctl", path + " EVIOCGBIT(EV_KEY)");
            const size_t size = std::min<size_t>(_IOC_SIZE(request), KEY_MAX / 8 + 1);
            auto* bits = reinterpret_cast<uint8_t*>(arg);
            memset(bits, 0, size);
            if (device_->has_power_key && KEY_POWER / 8 < size) bits[KEY_POWER / 8] |= 1u << (KEY_POWER % 8);
            return static_cast<int>(size);
        }
        errno = EINVAL;
        return -1;
    }

private:
    std::shared_ptr<InputDevice> device_;
    std::deque<input_event> queue_;
};

// The node of another input interface (mouse, joystick): no event-device requests.
class OtherInputNode : public Handle {
public:
    ssize_t read(Lock&, void*, size_t) override
    {
        errno = EAGAIN;
        return -1;
    }
    short poll(short) override { return 0; }
};

// Set while "input-unlink" removes a node: the kernel keeps a device whose node is
// unlinked, and its clients keep reading it.
bool node_only = false;

void unplug(const std::string& path)
{
    auto found = input_devices().find(path);
    if (found == input_devices().end()) return;
    found->second->gone = true;
    input_devices().erase(found);
    state_changed();
}

// --- inotify ------------------------------------------------------------------------------

class Inotify;
std::vector<Inotify*>& inotify_instances()
{
    static auto* all = new std::vector<Inotify*>;
    return *all;
}

class Inotify : public Handle {
public:
    Inotify() { inotify_instances().push_back(this); }
    ~Inotify() override
    {
        auto& all = inotify_instances();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }

    int add_watch(const char* dir, uint32_t mask) override
    {
        char text[32];
        snprintf(text, sizeof text, " 0x%x", mask);
        journal("inotify_add_watch", std::string(dir) + text);
        struct stat st {};
        if (::stat(host_path(dir).c_str(), &st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        std::string name = dir;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        for (Watch& watch : watches_)
            if (watch.dir == name) {
                watch.mask = mask;
                return watch.wd;
            }
        watches_.push_back({next_wd_, name, mask});
        return next_wd_++;
    }

    void notify(const std::string& dir, const std::string& name, uint32_t mask)
    {
        for (const Watch& watch : watches_) {
            if (watch.dir != dir || (watch.mask & mask & IN_ALL_EVENTS) == 0) continue;
            // The name is padded with zero bytes to a multiple of the header's size.
            size_t padded = (name.size() / sizeof(inotify_event) + 1) * sizeof(inotify_event);
            std::string record(sizeof(inotify_event) + padded, '\0');
            inotify_event header{};
            header.wd = watch.wd;
            header.mask = mask;
            header.len = static_cast<uint32_t>(padded);
            memcpy(record.data(), &header, sizeof header);
            memcpy(record.data() + sizeof header, name.data(), name.size());
            records_.push_back(record);
        }
    }

    // A full queue: the kernel queues one record of its own, with no watch and no name,
    // in place of the events it drops.
    void overflow()
    {
        std::string record(sizeof(inotify_event), '\0');
        inotify_event header{};
        header.wd = -1;
        header.mask = IN_Q_OVERFLOW;
        memcpy(record.data(), &header, sizeof header);
        records_.push_back(record);
    }

    ssize_t read(Lock& held, void* buf, size_t count) override
    {
        if (records_.empty()) {
            if (flags & O_NONBLOCK) {
                errno = EAGAIN;
                return -1;
            }
            if (int error = wait_in_call(held, [this] { return !records_.empty(); }, -1)) {
                errno = error;
                return -1;
            }
        }
        if (records_.front().size() > count) {
            errno = EINVAL;
            return -1;
        }
        size_t copied = 0;
        while (!records_.empty() && count - copied >= records_.front().size()) {
            memcpy(static_cast<char*>(buf) + copied, records_.front().data(), records_.front().size());
            copied += records_.front().size();
            records_.pop_front();
        }
        return static_cast<ssize_t>(copied);
    }

    short poll(short events) override
    {
        return records_.empty() ? 0 : static_cast<short>(events & (POLLIN | POLLRDNORM));
    }

private:
    struct Watch {
        int wd;
        std::string dir;
        uint32_t mask;
    };
    std::vector<Watch> watches_;
    std::deque<std::string> records_;
    int next_wd_ = 1;
};

// --- Scenario commands ----------------------------------------------------------------------

int number(const std::string& text, long low, long high, long& value, std::string& error)
{
    char* end = nullptr;
    value = strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < low || value > high) {
        error = "bad number " + text;
        return -1;
    }
    return 0;
}

int inject(const std::string& path, const std::string& type_text, const std::string& code_text,
           const std::string& value_text, std::string& error)
{
    long type = 0;
    long code = 0;
    long value = 0;
    std::string code_word = code_text == "power" ? std::to_string(KEY_POWER) : code_text;
    if (number(type_text, 0, 0xffff, type, error) || number(code_word, 0, 0xffff, code, error) ||
        number(value_text, INT32_MIN, INT32_MAX, value, error))
        return -1;
    journal("input", path + " " + std::to_string(type) + " " + std::to_string(code) + " " +
                         std::to_string(value));
    auto found = input_devices().find(path);
    if (found == input_devices().end()) return 0;  // nobody has it open: the event is lost
    input_event event{};
    int64_t wall = wall_ns();
    event.input_event_sec = static_cast<decltype(event.input_event_sec)>(wall / NS_PER_SECOND);
    event.input_event_usec = static_cast<decltype(event.input_event_usec)>((wall % NS_PER_SECOND) / 1000);
    event.type = static_cast<uint16_t>(type);
    event.code = static_cast<uint16_t>(code);
    event.value = static_cast<int32_t>(value);
    for (EvdevClient* client : found->second->clients) client->deliver(event);
    state_changed();
    return 0;
}

}  // namespace

void register_input()
{
    register_device('c', INPUT_MAJOR, [](const std::string& path, const Node& node, int, int& error)
                                          -> std::unique_ptr<Handle> {
        if (node.minor < EVDEV_FIRST_MINOR) {
            auto other = std::make_unique<OtherInputNode>();
            other->host_fd = placeholder_fd();
            return other;
        }
        auto& slot = input_devices()[path];
        if (!slot) {
            slot = std::make_shared<InputDevice>();
            slot->answers_id = node.extra.find("noid") == std::string::npos;
            slot->has_power_key = node.extra.find("nopower") == std::string::npos;
        }
        auto client = std::make_unique<EvdevClient>(slot);
        client->host_fd = placeholder_fd();
        if (client->host_fd < 0) error = EMFILE;
        return client->host_fd < 0 ? nullptr : std::move(client);
    });

    register_inotify([](int& error) -> std::unique_ptr<Handle> {
        auto handle = std::make_unique<Inotify>();
        handle->host_fd = placeholder_fd();
        if (handle->host_fd < 0) {
            error = EMFILE;
            return nullptr;
        }
        return handle;
    });

    on_tree_change([](const std::string& dir, const std::string& name, uint32_t mask) {
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        if ((mask & IN_DELETE) && !node_only) unplug(path);
        for (Inotify* instance : inotify_instances()) instance->notify(dir, name, mask);
    });

    register_command("key", [](const Args& args, std::string& error) {
        return inject(args[1], std::to_string(EV_KEY), args[2], args[3], error);
    });
    register_command("input",
                     [](const Args& args, std::string& error) { return inject(args[1], args[2], args[3], args[4], error); });
    register_command("input-dir-overflow", [](const Args&, std::string&) {
        journal("input-dir-overflow", "");
        for (Inotify* instance : inotify_instances()) instance->overflow();
        state_changed();
        return 0;
    });
    register_command("input-unlink", [](const Args& args, std::string& error) {
        journal("input-unlink", args[1]);
        node_only = true;
        const int result = remove_file(args[1]);
        node_only = false;
        if (result != 0) error = "cannot remove " + args[1] + ": " + strerror(errno);
        return result;
    });
    register_command("input-hangup", [](const Args& args, std::string&) {
        journal("input-hangup", args[1]);
        unplug(args[1]);
        return 0;
    });
}

}  // namespace sim
