// The loop's own decisions, kept pure beside the transitions: when to wake up without an event,
// and the timer and gate steps that follow every transition.
#pragma once

#include "shell/orchestrator/state.h"

namespace quillon::orchestrator::state {

// How long an idle loop sleeps when nothing is due.
inline constexpr Instant kIdleWait = std::chrono::seconds(3600);

// The earliest instant at which a Tick is due: the next change of the recording clock's shown
// second, the timers the transitions armed (the check for the earlier product, the give-up of a
// stop, the end of the title mark, the update check), or an hour from now.
Instant wait_deadline(const OrchestratorState& s, Instant now);

// After the transition of one event at `now`: the update timer, the notice of a new catalog
// offer, the adoption gate and the update gate, in this order; each may append to `out`.
void after_transition(OrchestratorState& s, Effects& out, Instant now);

}  // namespace quillon::orchestrator::state
