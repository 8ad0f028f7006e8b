// chargescreen on the simulated handset.
#include "chargescreen/main_loop.h"
#include "sim/sim_main.h"

namespace {

// The charging animation on a 720 x 1280 panel: charging from 5 % through the red, yellow
// and white digits to full, a spell of overheating, full again, then the charger pulled.
// tools/demo.sh adds the pictures, a panel size and a directory for the screenshots.
constexpr const char* DEMO = R"(
handset
cmdline "console=ttyS0 androidboot.mode=offmode_charging offmode_charging enable_zcharge=1"
framebuffer 720x1280
console
battery capacity=5
at 3.5 battery capacity=8
at 3.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=8
at 6.5 battery capacity=9
at 6.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=9
at 9.5 battery capacity=20
at 9.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=20
at 12.5 battery capacity=21
at 12.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=21
at 15.5 battery capacity=64
at 15.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=64
at 18.5 battery capacity=99
at 18.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_CAPACITY=99
at 21.5 battery capacity=100 status=Full
at 21.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_STATUS=Full
at 31.5 battery health=Overheat
at 31.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_HEALTH=Overheat
at 41.5 battery health=Good
at 41.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_HEALTH=Good
at 47.5 battery charging_source=0 status=Discharging
at 47.5 uevent "change@/devices/platform/battery/power_supply/battery" ACTION=change SUBSYSTEM=power_supply POWER_SUPPLY_STATUS=Discharging
until 600
)";

void run() { chargescreen_main(); }

}  // namespace

int main(int argc, char** argv) { return sim_main(argc, argv, "chargescreen-sim", DEMO, run); }
