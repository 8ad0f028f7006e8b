// Running one case: its directory (scenario, pictures, a fresh root for the phone) and the
// simulator process, with a limit on real time.
//
// A run's directory holds:
//   scenario   the scenario file (its paths are relative to the directory)
//   pictures/  the case's pictures, standing for /res/offmode_charging_images
//   frames/    the panel's pages, one PNG each (the scenario's "screenshots frames")
//   root/      the phone's file tree
//   journal, out, err   what the run wrote
#pragma once

#include <string>
#include <vector>

#include "swarm/generator.h"

namespace swarm {

struct RunOutput {
    int status = -1;         // exit status
    bool signalled = false;  // killed by a signal (`signal`)
    int signal = 0;
    bool timed_out = false;  // killed after the real-time limit
    std::string journal;
    std::string err;
    double seconds = 0;  // real time of the run
};

// Writes the case's scenario and pictures into `dir`, which is made empty first.
int prepare_run_dir(const Case& c, const std::string& dir, std::string& error);
// The simulator's arguments for the case, the program's path first, as run from `dir`.
std::vector<std::string> sim_command(const std::string& sim_dir, const Case& c);
// Runs the case prepared in `dir`: a new root, the simulator, and its journal and
// standard error read back.
RunOutput run_case(const std::string& sim_dir, const Case& c, const std::string& dir, int timeout_seconds);
// A shell command that runs the case in `dir` again, as the swarm ran it.
std::string replay_command(const std::string& sim_dir, const Case& c, const std::string& dir);

std::string read_file(const std::string& path);
int write_file(const std::string& path, const std::string& bytes);
void remove_tree(const std::string& path);
// A new directory "swarm-XXXXXX" under $TMPDIR, else under /dev/shm, else under /tmp.
std::string make_temp_dir(std::string& error);
std::string absolute_path(const std::string& path);

}  // namespace swarm
