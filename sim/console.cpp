// The virtual console "/dev/tty0" (character device 4, 0): only its KDSETMODE request,
// journaled, and a scenario command that makes the switch to graphics mode fail.
#include <cerrno>
#include <string>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr unsigned long KDSETMODE = 0x4B3A;
constexpr unsigned long KD_GRAPHICS = 1;
constexpr const char* NODE = "/dev/tty0";

int graphics_failure = 0;  // errno of a failing switch to graphics mode; 0: it works

class Console : public Handle {
public:
    bool waits() const override { return false; }
    int ioctl(Lock&, unsigned long request, uintptr_t arg) override
    {
        if (request != KDSETMODE) {
            errno = ENOTTY;
            return -1;
        }
        int error = failure(path, Op::Ioctl);
        if (arg == KD_GRAPHICS && graphics_failure != 0) error = graphics_failure;
        const std::string mode = arg == KD_GRAPHICS ? "graphics" : arg == 0 ? "text" : std::to_string(arg);
        journal(error ? "tty-mode-failed" : "tty-mode", mode);
        errno = error;
        return error ? -1 : 0;
    }
};

}  // namespace

void register_console()
{
    register_device('c', 4, [](const std::string&, const Node& node, int, int& error) -> std::unique_ptr<Handle> {
        if (node.minor != 0) {
            error = ENXIO;
            return nullptr;
        }
        auto handle = std::make_unique<Console>();
        handle->host_fd = placeholder_fd();
        return handle;
    });
    register_command(
        "console",
        [](const Args& args, std::string& error) {
            graphics_failure = 0;
            if (args.size() > 1) {
                if (args[1] != "graphics-fails") {
                    error = "the word after console is graphics-fails";
                    return -1;
                }
                graphics_failure = args.size() > 2 ? call_errno(Call::Ioctl, args[2], error) : EINVAL;
                if (graphics_failure < 0) {
                    graphics_failure = 0;
                    return -1;
                }
            }
            if (node_at(NODE).type == 0 && make_node(NODE, 'c', 4, 0, "") != 0) {
                error = "console: cannot make /dev/tty0";
                return -1;
            }
            return 0;
        },
        "console [graphics-fails [ERRNO]]  the virtual console /dev/tty0; its switch to graphics may fail", 1, 3);
}

}  // namespace sim
