// The swarm's generator: from one seed, a random handset and what happens to it, as a
// scenario file of the simulated handset and a set of pictures of its own. The same seed
// gives the same scenario and the same pictures, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "swarm/pictures.h"
#include "swarm/world.h"

namespace swarm {

// A small, fast generator with a fixed algorithm (xoshiro256**, seeded by splitmix64), so
// that a seed means the same scenario on every machine and library.
class Rng {
public:
    explicit Rng(uint64_t seed);
    uint64_t next();
    // Uniform in [low, high], both included.
    int64_t range(int64_t low, int64_t high);
    bool chance(double probability);
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[static_cast<size_t>(range(0, static_cast<int64_t>(items.size()) - 1))]; }

private:
    uint64_t state_[4];
};

// Features of the simulator that the generator may use; the ones that the simulator does
// not have yet stay off.
struct Features {
    bool faults = false;     // "fault", "short" and "heal-faults" lines
    bool switching = false;  // --seed and --switches: preemptive thread switching
    bool samples = false;    // "sample SECONDS": heap and descriptor samples
};

enum class ProgramChoice { Chargescreen, Keywatch, Both };
Program program_for_seed(uint64_t seed, ProgramChoice choice);

// One generated case: what the runner needs to start the program on it.
struct Case {
    uint64_t seed = 0;
    Program program = Program::Chargescreen;
    std::string scenario;  // the scenario file's text; paths in it are relative to the run's directory
    std::vector<PictureRecipe> pictures;  // written to "pictures/" of the run's directory
    uint64_t sim_seed = 0;              // with switching: the simulator's own seed
    int switches = 0;                   // with switching: at most this many preemptive switches
};
Case generate(uint64_t seed, Program program, const Features& features);

// Whether a line is a well-formed fault line, by the simulated handset's table of what
// each call can fail with (sim/faults.h):
//   fault CALL ERRNO [PATH] [nth=N] [times=K|times=always]
//   short CALL BYTES [PATH] [nth=N] [times=K|times=always]
bool valid_fault_line(const std::vector<std::string>& words, std::string& why);

std::string seconds_text(int64_t ms);  // 12345 -> "12.345"

}  // namespace swarm
