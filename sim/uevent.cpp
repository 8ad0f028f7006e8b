// The kernel's uevent netlink socket, and the scenario commands that send uevents.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr size_t DEFAULT_RECEIVE_BUFFER = 212992;

// What a queued uevent costs the socket's receive buffer. The kernel charges a message's
// whole buffer, its truesize, not its payload: the data area (the payload rounded up to a
// cache line, followed by the buffer's shared info) comes from the smallest kmalloc size
// class that holds it, and the buffer's own head is added on top. The numbers are those
// of a 32-bit ARMv7 kernel: 64-byte cache lines, a struct skb_shared_info and a struct
// sk_buff of a little under 192 bytes each once aligned, kmalloc classes 64, 128, 192,
// 256, 512, ... up to 8192 (two pages), and whole pages of a power-of-two count above.
constexpr size_t CACHE_LINE = 64;
constexpr size_t SHARED_INFO = 192;
constexpr size_t SKB_HEAD = 192;
constexpr size_t PAGE = 4096;

size_t truesize(size_t payload)
{
    const size_t data = (payload + CACHE_LINE - 1) / CACHE_LINE * CACHE_LINE + SHARED_INFO;
    size_t slab = 64;
    if (data > 128 && data <= 192) {
        slab = 192;
    } else {
        while (slab < data && slab < 2 * PAGE) slab *= 2;
        if (slab < data) {
            slab = PAGE;
            while (slab < data) slab *= 2;
        }
    }
    return slab + SKB_HEAD;
}

// What a queued message takes of the simulator's heap: its copy's buffer, unless it is
// short enough to live inside the string.
std::ptrdiff_t held_bytes(const std::string& message)
{
    return message.capacity() > std::string().capacity() ? static_cast<std::ptrdiff_t>(message.capacity() + 1) : 0;
}

class UeventSocket;
std::vector<UeventSocket*>& listeners()
{
    static auto* sockets = new std::vector<UeventSocket*>;
    return *sockets;
}

class UeventSocket : public Handle {
public:
    ~UeventSocket() override
    {
        auto& all = listeners();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
        for (const std::string& message : queue_) count_kernel_bytes(-held_bytes(message));
    }

    int setsockopt(int level, int name, const void* value, socklen_t length) override
    {
        if (level == SOL_SOCKET && (name == SO_RCVBUFFORCE || name == SO_RCVBUF) && length == sizeof(int)) {
            int size = 0;
            memcpy(&size, value, sizeof size);
            journal("setsockopt", path + (name == SO_RCVBUFFORCE ? " SO_RCVBUFFORCE " : " SO_RCVBUF ") +
                                      std::to_string(size));
            // Linux doubles the value for its own bookkeeping; the queue holds about that much.
            capacity_ = static_cast<size_t>(size > 0 ? size : 0) * 2;
            return 0;
        }
        errno = ENOPROTOOPT;
        return -1;
    }

    int bind(const void* address, socklen_t length) override
    {
        struct sockaddr_nl nl {};
        if (length != sizeof nl) {
            errno = EINVAL;
            return -1;
        }
        memcpy(&nl, address, sizeof nl);
        char text[96];
        // The process's own id is shown as "self", so that journals compare across runs.
        std::string pid = nl.nl_pid == static_cast<uint32_t>(getpid()) ? "self" : std::to_string(nl.nl_pid);
        snprintf(text, sizeof text, " family=%u pid=%s groups=0x%x", nl.nl_family, pid.c_str(), nl.nl_groups);
        journal("bind", path + text);
        if (nl.nl_family != AF_NETLINK) {
            errno = EINVAL;
            return -1;
        }
        groups_ = nl.nl_groups;
        if (std::find(listeners().begin(), listeners().end(), this) == listeners().end())
            listeners().push_back(this);
        return 0;
    }

    short poll(short events) override
    {
        short revents = 0;
        if (!queue_.empty()) revents |= POLLIN;
        revents &= events;
        if (overflowed_) revents |= POLLERR;  // reported whatever was asked for
        return revents;
    }

    // A pending overflow is reported before any queued message, and only a receive that
    // leaves the queue empty ends the congestion.
    ssize_t recv(Lock& held, void* buf, size_t length, int) override
    {
        if (int error = wait_in_call(held, [this] { return overflowed_ || !queue_.empty(); }, -1)) {
            errno = error;
            return -1;
        }
        if (overflowed_) {
            overflowed_ = false;
            if (queue_.empty()) congested_ = false;
            errno = ENOBUFS;
            return -1;
        }
        std::string message = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= truesize(message.size());
        count_kernel_bytes(-held_bytes(message));
        if (queue_.empty()) congested_ = false;
        size_t count = std::min(length, message.size());  // a datagram: the rest is dropped
        memcpy(buf, message.data(), count);
        return static_cast<ssize_t>(count);
    }

    // As the kernel delivers a broadcast: a message is queued while the charged bytes do
    // not exceed the buffer (so the last one may go past it). The first one refused flags
    // the socket with ENOBUFS and congests it: every later one is dropped, unreported,
    // until the reader has emptied the queue.
    void deliver(const std::string& message)
    {
        if ((groups_ & 1u) == 0) return;
        if (congested_ || queued_bytes_ > capacity_) {
            overflow();
            return;
        }
        queued_bytes_ += truesize(message.size());
        queue_.push_back(message);
        count_kernel_bytes(held_bytes(queue_.back()));
    }

    void overflow()
    {
        if (!congested_) overflowed_ = true;
        congested_ = true;
    }

private:
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    size_t capacity_ = DEFAULT_RECEIVE_BUFFER;
    uint32_t groups_ = 0;
    bool overflowed_ = false;  // ENOBUFS pending
    bool congested_ = false;
};

void send_uevent(const std::string& message)
{
    journal("uevent", quote(message));
    for (UeventSocket* socket : listeners()) socket->deliver(message);
    state_changed();
}

// Kernel format: "ACTION@DEVPATH", then KEY=VALUE strings, each ended by a zero byte.
std::string uevent_message(const Args& args, size_t from)
{
    std::string message;
    for (size_t i = from; i < args.size(); ++i) {
        message += args[i];
        message += '\0';
    }
    return message;
}

}  // namespace

void register_uevent()
{
    register_socket(PF_NETLINK, [](int type, int protocol, int& error) -> std::unique_ptr<Handle> {
        if (type != SOCK_DGRAM || protocol != NETLINK_KOBJECT_UEVENT) {
            error = EPROTONOSUPPORT;
            return nullptr;
        }
        auto handle = std::make_unique<UeventSocket>();
        handle->host_fd = placeholder_fd();
        handle->path = "netlink:uevent";
        return handle;
    });

    register_command("uevent", [](const Args& args, std::string&) {
        send_uevent(uevent_message(args, 1));
        return 0;
    });
    register_command("uevent-padded", [](const Args& args, std::string&) {
        std::string message = args[1];
        message += '\0';
        size_t total = std::strtoul(args[2].c_str(), nullptr, 10);
        while (message.size() < total) {
            std::string filler = "PAD=" + std::string(std::min<size_t>(60, total - message.size()), 'x');
            message += filler.substr(0, total - message.size() - 1);
            message += '\0';
        }
        send_uevent(message);
        return 0;
    });
    register_command("uevent-overflow", [](const Args&, std::string&) {
        journal("uevent-overflow", "");
        for (UeventSocket* socket : listeners()) socket->overflow();
        state_changed();
        return 0;
    });
}

}  // namespace sim
