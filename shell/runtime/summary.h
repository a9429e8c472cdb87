// The summary workers, started only while the engine announces summaries.
#pragma once

#include <string>

#include "shell/runtime/context.h"

namespace quillon::orchestrator::actions {

// Starts the summary of `session_id`; posts SummaryStartFailed unless a run was registered. While
// the engine cannot be reached it tries again, 30 times in all.
void summary_start(WorkerContext& ctx, const std::string& session_id);
// Posts RecentSummaries with the engine's latest five; posts nothing when the request failed.
void recent_summaries(WorkerContext& ctx);

}  // namespace quillon::orchestrator::actions
