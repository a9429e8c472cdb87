// The "orchestrator" thread: the one consumer of the event channel. Each pass renders the menu
// when it changed, waits for an event or the earliest timer, applies the transition, runs the
// loop's timer and gate steps and carries out the effects in order: host calls on this thread,
// everything that waits on its own short-lived named thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/error/error.h"
#include "core/store/clock.h"
#include "shell/orchestrator/channel.h"
#include "shell/orchestrator/services.h"
#include "shell/orchestrator/state.h"
#include "shell/runtime/context.h"

namespace quillon::orchestrator {

// Set once when the loop has ended (its channel closed).
class Completion {
 public:
  void signal();
  bool done() const;
  // True when it was signalled within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

struct StartRecord {
  OrchestratorState state;
  EventReceiver events;
  std::shared_ptr<WorkerContext> context;
  std::shared_ptr<Completion> completion;
};

// Runs passes until the channel closes, then signals the completion. Instants are the clock's
// monotonic readings (which do not count sleep); a pass waits for an event or a timer of the clock.
void run_loop(StartRecord record, store::Clock& clock);
// The body of the "orchestrator" thread.
void thread_main(StartRecord record);

// Starts the "orchestrator" thread (default stack size, detached) over the receiving end of the
// channel whose sending end the caller keeps; the result is signalled when the loop ends.
Result<std::shared_ptr<Completion>> spawn(OrchestratorState initial, EventReceiver events,
                                          std::shared_ptr<WorkerContext> context);

// Carries out one effect: a host call, the engine restart, or a worker thread started and not
// waited for. A worker whose thread cannot start is dropped silently.
void dispatch(const std::shared_ptr<WorkerContext>& ctx, Effect effect);

// What a click on a notification does; a transcript becomes the path of its file.
orchestrator::NotifyClick resolve_click(WorkerContext& ctx, NotifyClick click);
// The transcript file of session `session_id` in `recordings`, where the store lays it out
// (store::ReadableTranscript); none for an id that could leave the folder or name a hidden entry.
std::optional<std::string> transcript_path(const std::string& recordings, const std::string& session_id);

}  // namespace quillon::orchestrator
