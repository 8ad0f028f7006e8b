// Each battery update takes the wake lock and lets it go before it ends: one held past its
// update keeps the phone from suspending, and it drains on the charger or off it.
#include "swarm/checkers/charger_model.h"
#include "swarm/checkers/registry.h"

namespace swarm {

Verdict wake_lock_is_let_go(const RunRecord& run)
{
    return model_verdict(run, "wake_lock_is_let_go", std::to_string(charger_model(run).updates) + " updates took and let go the wake lock");
}

}  // namespace swarm
