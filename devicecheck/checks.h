// The groups of devicecheck's items, and what they share.
#pragma once

#include <sys/stat.h>

#include <string>

#include "devicecheck/device_check.h"
#include "devicecheck/report.h"

namespace devicecheck {

constexpr const char* DEVICE = "device";
constexpr const char* CHARGESCREEN = "chargescreen";
constexpr const char* KEYWATCH = "keywatch";

// What the groups learn and the later ones use.
struct Context {
    DevicecheckOptions options;
    bool die_battery = false;  // chargescreen's die-battery mode
    bool animation = false;    // chargescreen shows the animation
    bool cmdline_read = false;
    std::string cmdline;       // as keywatch reads it
    int voltage = 0;           // batt_vol, 0 when it cannot be read
    int voltage_now = 0;       // batt_vol_now, else batt_vol (what keywatch reads), 0 when neither
    bool voltage_now_read = false;
    int boot_threshold = 0;    // mV, from charging_source
    int panel_width = 0;       // as chargescreen lays the screen out; 0 when unknown
    int panel_height = 0;
};

// An attribute as the programs read it with read_attr.
struct Attr {
    int length = -1;  // read_attr's result: a value when above 0
    int error = 0;    // errno of a failed open or read
    std::string text;
    bool ok() const { return length > 0; }
};
Attr read_value(const char* path, int size = 1024);
// "cannot be read: REASON" or "empty" for an attribute that gives no value.
std::string no_value(const Attr& attr);

// A file or node as sys_lstat sees it.
struct Node {
    bool exists = false;
    int error = 0;
    struct stat st {};
};
Node probe(const char* path);
// A sysfs attribute can be opened for writing only when it has a store, and then a write
// bit: root's rights pass over the bits themselves, but not over a missing store.
bool writable(const Node& node);
bool readable(const Node& node);
std::string mode_text(const Node& node);  // "mode 0644"
std::string error_text(int error);        // the system's text for errno

void check_command_line(Context& context, Report& report);
void check_battery(Context& context, Report& report);
void check_leds_and_power(Context& context, Report& report);
void check_events(Context& context, Report& report);
void check_panel(Context& context, Report& report);
void check_pictures(Context& context, Report& report);
void check_cpu(Context& context, Report& report);
void check_alarm(Context& context, Report& report);
void check_keys(Context& context, Report& report);

}  // namespace devicecheck
