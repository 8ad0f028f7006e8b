// keywatch on the simulated handset.
//
// --demo: off-mode charging in release mode; a tap on the touch screen is ignored, and a
// short press of the power key restarts the phone at its release.
// --demo-long-press: the power-key driver asks for a 1500 ms hold. A short press is not
// enough; a keyboard plugged in later is watched as well; a press held with auto-repeat
// restarts the phone once 1500 ms have passed.
#include <cstring>
#include <vector>

#include "keywatch/key_watcher.h"
#include "sim/sim_main.h"

namespace {

constexpr const char* RELEASE_DEMO = R"(
handset
cmdline "console=ttyS0 androidboot.mode=offmode_charging offmode_charging"
node /dev/input/event0 c 13 64
node /dev/input/event1 c 13 65
node /dev/input/mouse0 c 13 32
at 12 key /dev/input/event1 330 1
at 12.08 key /dev/input/event1 330 0
at 25 key /dev/input/event0 power 1
at 25.15 key /dev/input/event0 power 0
until 60
)";

constexpr const char* LONG_PRESS_DEMO = R"(
handset
cmdline "console=ttyS0 androidboot.mode=offmode_charging offmode_charging"
file /proc/powerkey_debounce_ms "1500\n"
node /dev/input/event0 c 13 64
at 5 key /dev/input/event0 power 1
at 5.4 key /dev/input/event0 power 0
at 8 node /dev/input/event2 c 13 66
at 9 key /dev/input/event2 30 1
at 9.1 key /dev/input/event2 30 0
at 15 key /dev/input/event0 power 1
at 15.25 key /dev/input/event0 power 2
at 15.29 key /dev/input/event0 power 2
until 60
)";

void run() { keywatch_main(); }

}  // namespace

int main(int argc, char** argv)
{
    // "--demo-long-press" is "--demo" with the other scenario.
    const char* demo = RELEASE_DEMO;
    std::vector<char*> args(argv, argv + argc);
    static char demo_option[] = "--demo";
    for (char*& arg : args)
        if (strcmp(arg, "--demo-long-press") == 0) {
            arg = demo_option;
            demo = LONG_PRESS_DEMO;
        }
    return sim_main(static_cast<int>(args.size()), args.data(), "keywatch-sim", demo, run);
}
