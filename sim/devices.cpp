// Every simulated device and the scenario commands that drive it.
#include "sim/sim.h"

namespace sim {

void register_core_commands();
void register_kmsg();
void register_uevent();
void register_framebuffer();
void register_console();
void register_input();
void register_alarm();
void register_emmc();
void register_fault_commands();
void check_commands();

void register_devices()
{
    register_core_commands();
    register_kmsg();
    register_uevent();
    register_framebuffer();
    register_console();
    register_input();
    register_alarm();
    register_emmc();
    register_fault_commands();
    check_commands();
}

}  // namespace sim
