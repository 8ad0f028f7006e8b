// devicecheck: tells a ROM maintainer whether a device has what off-mode charging needs,
// and what chargescreen and keywatch will do on it.
//
// It reads what the programs read, the way they read it (their own helpers, through the
// same kernel boundary), and only looks: no attribute is written, no wake lock taken, the
// console and the panel keep their modes, nothing is suspended, powered off or restarted,
// and nothing is logged to the kernel log. What it cannot know without changing the device
// it says it cannot know. The one mount it makes, with --alarms, is read-only.
#pragma once

#include <cstdio>

struct DevicecheckOptions {
    bool json = false;    // --json: the report as JSON
    bool alarms = false;  // --alarms: mount the userdata partition read-only to read the alarm lists
};

// Takes the options; 0, or -1 for a word it does not know (`bad` names it).
int parse_devicecheck_options(int argc, char** argv, DevicecheckOptions& options, const char** bad);
void print_devicecheck_usage(FILE* out, const char* program);

// Looks at the device and prints the report on standard output. Returns the exit status:
// 1 when any item FAILs, else 0.
int devicecheck_main(const DevicecheckOptions& options);

