// devicecheck on the simulated handset. Besides the simulator's options it takes its own,
// --json and --alarms. --demo checks a whole handset: battery, two LEDs, backlight, power
// and CPU files, a 720 x 1280 panel with its console and the project's pictures, a power
// key, the debounce file, the alarm driver and the userdata partition.
#include <cstring>
#include <string>
#include <vector>

#include "common/kernel.h"
#include "devicecheck/device_check.h"
#include "sim/sim_main.h"

namespace {

const std::string DEMO = std::string(R"(
handset
cmdline "console=ttyS0 androidboot.mode=offmode_charging offmode_charging enable_zcharge=1"
framebuffer 720x1280
console
pictures ")") + DEVICECHECK_DEMO_PICTURES + R"("
node /dev/input/event0 c 13 64
node /dev/input/event1 c 13 65 nopower
file /proc/powerkey_debounce_ms "1500\n"
alarm-device
partition mmcblk0p37 userdata
partition-file userdata misc/offalarm "1700003600,"
)";

DevicecheckOptions options;

void run() { sys_exit(devicecheck_main(options)); }

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            options.json = true;
        else if (strcmp(argv[i], "--alarms") == 0)
            options.alarms = true;
        else
            args.push_back(argv[i]);
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) print_devicecheck_usage(stdout, "devicecheck-sim");
    }
    return sim_main(static_cast<int>(args.size()), args.data(), "devicecheck-sim", DEMO.c_str(), run);
}
