// The kernel log device (character device 1, 11): every write is one record.
#include <cerrno>

#include "sim/sim.h"

namespace sim {
namespace {

class KernelLog : public Handle {
public:
    bool waits() const override { return false; }
    // Reading the log is refused with EINVAL; the device only takes writes.
    ssize_t read(Lock&, void*, size_t) override
    {
        errno = EINVAL;
        return -1;
    }
    // Each write becomes one journal entry of its bytes, quoted, and the whole count is reported
    // written, so a writer never sees a short write.
    ssize_t write(Lock&, const void* buf, size_t count) override
    {
        journal("kmsg", quote(std::string_view(static_cast<const char*>(buf), count)));
        return static_cast<ssize_t>(count);
    }
};

}  // namespace

void register_kmsg()
{
    // Serves character devices of major 1: only minor 11 opens, and any other minor fails with
    // ENXIO.
    register_device('c', 1, [](const std::string&, const Node& node, int, int& error) -> std::unique_ptr<Handle> {
        if (node.minor != 11) {
            error = ENXIO;
            return nullptr;
        }
        auto handle = std::make_unique<KernelLog>();
        handle->host_fd = placeholder_fd();
        return handle;
    });
}

}  // namespace sim
