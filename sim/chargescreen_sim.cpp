// chargescreen on the simulated handset.
#include "chargescreen/main_loop.h"
#include "sim/sim_main.h"

namespace {

// A phone charging from 42 %, left alone long enough to be suspended, then unplugged.
constexpr const char* DEMO = R"(
handset
cmdline "console=ttyS0 androidboot.mode=offmode_charging offmode_charging"
battery capacity=42
at 30 battery capacity=43
at 30 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=43
at 45 uevent "change@/devices/platform/usb/power_supply/usb" ACTION=change SUBSYSTEM=power_supply
at 120 battery charging_source=0 status=Discharging
at 120 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_STATUS=Discharging
until 600
)";

void run() { chargescreen_main(); }

}  // namespace

int main(int argc, char** argv) { return sim_main(argc, argv, "chargescreen-sim", DEMO, run); }
