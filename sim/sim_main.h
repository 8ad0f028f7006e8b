// The command line of the simulated-handset executables (chargescreen-sim, keywatch-sim).
#pragma once

// Parses the options, sets up the handset and its scenario, then runs `entry`, the
// program's own entry point, on the calling thread. Returns only on a usage error.
int sim_main(int argc, char** argv, const char* program, const char* demo_scenario, void (*entry)());
