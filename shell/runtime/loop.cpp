/*
 * Runs the orchestrator's event loop on its own thread. Each pass renders the menu only when its
 * model changed, then waits for an event or the state's next deadline. The event is applied to the
 * state, and the effects are dispatched either straight to the ShellHost or to detached worker
 * threads that share the WorkerContext. Completion is signalled once the event channel closes.
 */
#include "shell/runtime/loop.h"

#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/thread/thread.h"
#include "core/store/path.h"
#include "core/store/session.h"
#include "shell/orchestrator/menu.h"
#include "shell/orchestrator/timers.h"
#include "shell/runtime/workers.h"

namespace quillon::orchestrator {

namespace {

// Shown by OpenWelcome when the welcome page cannot be opened.
constexpr std::string_view kPermissionTitle = "Quillon needs permission";
constexpr std::string_view kPermissionText =
    "Open the desktop's sound settings and check that the microphone and the sound output work, then "
    "open Quillon again.";

// An empty job starts nothing.
void start_worker(const std::shared_ptr<WorkerContext>& ctx, std::optional<WorkerJob> job) {
  if (!job) return;
  try {
    // The thread holds its own reference to the context, so the context outlives the loop if
    // needed.
    NamedThread(job->name, [ctx, run = std::move(job->run)] { run(*ctx); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the effect is lost and the state stays as the transition left it.
  }
}

}  // namespace

// The flag is set under the lock before notifying, so a waiter cannot miss the signal.
void Completion::signal() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool Completion::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

// True if signalled within `timeout`; the predicate guards against spurious wakeups and an earlier
// signal.
bool Completion::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

std::optional<std::string> transcript_path(const std::string& recordings, const std::string& session_id) {
  // Rejects empty ids, ids starting with '.', and ids containing '/', '\\' or NUL (hence the
  // length 3), so "../x" or "a/b" give nullopt.
  if (session_id.empty() || session_id.front() == '.' ||
      session_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  store::OSFS fs;
  return store::ReadableTranscript(fs, store::JoinPath({recordings, session_id}));
}

NotifyClick resolve_click(WorkerContext& ctx, NotifyClick click) {
  const auto* transcript = std::get_if<click::OpenTranscript>(&click);
  // Only transcript clicks are rewritten; a session without a readable transcript becomes a click
  // that does nothing.
  if (!transcript) return click;
  std::optional<std::string> path = transcript_path(actions::recordings_folder(ctx), transcript->session_id);
  if (!path) return click::None{};
  return click::OpenPath{std::move(*path)};
}

void dispatch(const std::shared_ptr<WorkerContext>& ctx, Effect effect) {
  orchestrator::ShellHost& host = *ctx->host;
  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, effect::Notify>) {
          orchestrator::NotifyClick action = resolve_click(*ctx, std::move(e.click));
          host.notify({e.kind, std::move(e.text), std::move(action), std::move(e.text_with_actions)});
        } else if constexpr (std::is_same_v<T, effect::ShowMessage>) {
          host.show_message(e.title, e.text);
        } else if constexpr (std::is_same_v<T, effect::OpenPath>) {
          host.open_path(e.path);
        } else if constexpr (std::is_same_v<T, effect::OpenSettings>) {
          (void)host.open_settings();
        } else if constexpr (std::is_same_v<T, effect::OpenAbout>) {
          (void)host.open_about();
        } else if constexpr (std::is_same_v<T, effect::OpenDoctor>) {
          // When the doctor window cannot be opened, a doctor worker runs instead.
          if (!host.open_doctor()) start_worker(ctx, doctor_worker());
        } else if constexpr (std::is_same_v<T, effect::RestartEngine>) {
          ctx->log->Info("engine.restart_requested");
          ctx->engine->restart();
        } else if constexpr (std::is_same_v<T, effect::RetryModels>) {
          // When the welcome page cannot be opened, the models download is retried by a worker.
          if (!host.open_welcome()) start_worker(ctx, models_download_worker());
        } else if constexpr (std::is_same_v<T, effect::OpenWelcome>) {
          if (!host.open_welcome())
            host.show_message(std::string(kPermissionTitle), std::string(kPermissionText));
        } else {
          // Every other effect runs on a worker thread, so it does not block the loop.
          start_worker(ctx, worker_for(std::move(e)));
        }
      },
      std::move(effect));
}

namespace {

// The next event, or Timeout once the clock reaches `deadline`, or Closed.
Received wait_event(store::Clock& clock, EventReceiver& events, Instant deadline) {
  // A fresh timer is created for each wait, set at `deadline`.
  const std::shared_ptr<store::Timer> timer = clock.AtMonotonic(deadline);
  return events.receive_until(*timer);
}

}  // namespace

void run_loop(StartRecord record, store::Clock& clock) {
  OrchestratorState& s = record.state;
  std::optional<MenuModel> rendered;
  for (;;) {
    Instant now = clock.Monotonic();
    MenuModel model = state::menu_model(s, now);
    // Rendering happens only on the first pass or when the model differs from the last one
    // rendered.
    if (!rendered || *rendered != model) {
      record.context->host->render_menu(model);
      rendered = std::move(model);
    }
    Received got = wait_event(clock, record.events, state::wait_deadline(s, now));
    if (std::holds_alternative<received::Closed>(got)) break;
    // A timeout is handled as a Tick.
    OrchestratorEvent ev = event::Tick{};
    if (auto* e = std::get_if<OrchestratorEvent>(&got)) ev = std::move(*e);

    // Read again after the wait, so the transition sees the time at which the event arrived.
    now = clock.Monotonic();
    Effects effects = state::apply_event(s, std::move(ev), now);
    state::after_transition(s, effects, now);
    for (Effect& e : effects) dispatch(record.context, std::move(e));
  }
  // Reached only after the channel closes.
  record.completion->signal();
}

void thread_main(StartRecord record) {
  store::RealClock clock;
  run_loop(std::move(record), clock);
}

Result<std::shared_ptr<Completion>> spawn(OrchestratorState initial, EventReceiver events,
                                          std::shared_ptr<WorkerContext> context) {
  auto completion = std::make_shared<Completion>();
  // The record is wrapped in a shared_ptr so the thread's lambda can be copied; the thread moves
  // it out.
  auto record = std::make_shared<StartRecord>(
      StartRecord{std::move(initial), std::move(events), std::move(context), completion});
  try {
    NamedThread("orchestrator", [record] { thread_main(std::move(*record)); }).detach();
  } catch (const std::system_error& e) {
    // Thread creation failure is reported as an error, and no loop runs.
    return Fail(std::string("could not start the orchestrator thread: ") + e.what());
  }
  return completion;
}

}  // namespace quillon::orchestrator
