// The virtual console "/dev/tty0" (character device 4, 0): only its KDSETMODE request,
// journaled.
#include <cerrno>
#include <string>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr unsigned long KDSETMODE = 0x4B3A;
constexpr unsigned long KD_GRAPHICS = 1;
constexpr const char* NODE = "/dev/tty0";

// Maps the mode argument to a journal word: KD_GRAPHICS gives "graphics", 0 gives "text", and any
// other value its decimal number, so 3 gives "3".
std::string mode_name(uintptr_t mode) { return mode == KD_GRAPHICS ? "graphics" : mode == 0 ? "text" : std::to_string(mode); }

class Console : public Handle {
public:
    bool waits() const override { return false; }
    int ioctl(Lock&, unsigned long request, uintptr_t arg) override
    {
        // Any request other than KDSETMODE fails with ENOTTY and leaves nothing in the journal.
        if (request != KDSETMODE) {
            errno = ENOTTY;
            return -1;
        }
        journal("tty-mode", mode_name(arg));
        return 0;
    }
    // Only a refused KDSETMODE is journaled, under the mode that was asked for; other refused
    // requests leave no record.
    void ioctl_failed(unsigned long request, uintptr_t arg, int) override
    {
        if (request == KDSETMODE) journal("tty-mode-failed", mode_name(arg));
    }
};

}  // namespace

void register_console()
{
    register_device('c', 4, [](const std::string&, const Node& node, int, int& error) -> std::unique_ptr<Handle> {
        // Only minor 0 opens; any other minor under major 4 fails with ENXIO.
        if (node.minor != 0) {
            error = ENXIO;
            return nullptr;
        }
        auto handle = std::make_unique<Console>();
        handle->host_fd = placeholder_fd();
        return handle;
    });
    register_command("console", [](const Args&, std::string& error) {
        // The node is made only where node_at reports type 0, so an existing /dev/tty0 is left as
        // it is.
        if (node_at(NODE).type == 0 && make_node(NODE, 'c', 4, 0, "") != 0) {
            error = "console: cannot make /dev/tty0";
            return -1;
        }
        return 0;
    });
}

}  // namespace sim
