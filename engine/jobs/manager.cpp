/*
 * Runs the job manager through a shared Impl. The public Manager methods only forward to it. Start
 * takes the configured recordings folder and scans it under mu_, then launches one loop thread. On
 * each pass, under mu_, the loop follows the folder setting, rescans, sweeps logs and picks the
 * oldest due pending job. It runs that job's attempt outside the lock, or sleeps in waitLoop.
 * Waking and stopping go through the shared ws_ state (mutex, condition variable, wake and timer
 * flags, generation, done flag). Stop cancels the loop's context, waits for done, joins the thread
 * and releases the folder lock.
 */
#include "engine/jobs/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "common/text/utf8.h"
#include "common/thread/thread.h"

namespace quillon::jobs {

using namespace std::chrono_literals;

namespace {

// Logs are swept once when a folder is taken, then by the loop at most once per this interval.
constexpr store::Duration kLogCleanEvery = 24h;

}  // namespace

// Doubles once for each attempt above 1 while below 300 s. For example, attempt 3 goes 5 → 10 → 20
// s. The loop ends as soon as d reaches 300 s, so a huge attempt number costs only a few turns,
// and std::min trims the 320 s that attempt 7 reaches. Zero or negative attempts give 5 s.
store::Duration DefaultBackoff(std::int64_t attempt) {
  store::Duration d = 5s;
  while (attempt > 1 && d < 300s) {
    d *= 2;
    --attempt;
  }
  return std::min<store::Duration>(d, 300s);
}

quillon::Result<std::uint64_t> freeBytes(const std::string& dir) { return store::FreeBytes(dir); }

// Only zero durations and null callbacks are replaced by the defaults, so a negative
// RescanInterval survives and switches rescans off.
Manager::Impl::Impl(Options o) : o_(std::move(o)) {
  if (!o_.Emit) o_.Emit = std::make_shared<Discard>();
  if (!o_.Log) o_.Log = logx::New("engine", logx::WithWriter([](std::string_view) {}));
  if (o_.RescanInterval == store::Duration::zero()) o_.RescanInterval = 30s;
  if (!o_.Backoff) o_.Backoff = DefaultBackoff;
  if (o_.EnvWait == store::Duration::zero()) o_.EnvWait = 120s;
  if (o_.ProgressEvery == store::Duration::zero()) o_.ProgressEvery = 250ms;
  if (o_.WriteEvery == store::Duration::zero()) o_.WriteEvery = 2s;
  if (!o_.FreeBytes) o_.FreeBytes = freeBytes;
  if (o_.DiskWait == store::Duration::zero()) o_.DiskWait = 15s;
}

Manager::Impl::~Impl() {
  // The loop holds a reference to the manager, so this runs on the loop thread only when the
  // loop itself dropped the last one; it cannot join itself.
  if (thread_.joinable()) thread_.detach();
}

Manager::Manager(Options o) : impl_(std::make_shared<Impl>(std::move(o))) {}
Manager::~Manager() = default;
void Manager::Start(const Context& ctx) { impl_->Start(ctx); }
void Manager::Stop(std::chrono::milliseconds limit) { impl_->Stop(limit); }
void Manager::Nudge() { impl_->Nudge(); }
bool Manager::Active() { return impl_->Active(); }
std::vector<ListItem> Manager::List() { return impl_->List(); }
QueueResult Manager::Enqueue(const std::string& session_id) { return impl_->Enqueue(session_id); }
QueueResult Manager::Retry(const std::string& session_id) { return impl_->Retry(session_id); }
SyncOutcome Manager::RunSyncWith(const Context& ctx, const store::Session& s, const store::CaptureOptions& options,
                                 bool retry) {
  return impl_->RunSyncWith(ctx, s, options, retry);
}

std::shared_ptr<Manager> New(Options o) { return std::make_shared<Manager>(std::move(o)); }

// Settings are read again on every call. A read failure is logged by error type only and returned
// as nullopt, and callers then leave their state as it is. A MaxAttempts of zero or less becomes
// 3.
std::optional<jobs::Config> Manager::Impl::config() {
  auto c = o_.Config();
  if (!c) {
    o_.Log->Warn("jobs.config_unreadable", {logx::ErrType(c.error())});
    return std::nullopt;
  }
  if (c->MaxAttempts <= 0) c->MaxAttempts = 3;
  return *c;
}

// Returns a copy taken under mu_, for code that runs without the lock while the loop may switch
// folders.
std::string Manager::Impl::dirSnapshot() {
  std::lock_guard lk(mu_);
  return dir_;
}

// The folder is taken and scanned before the thread starts, so the first scan's records and
// notifications already exist when Start returns. The thread holds shared_from_this(), which keeps
// Impl alive until the loop ends.
void Manager::Impl::Start(const Context& ctx) {
  auto [child, cancel] = Context::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    cancel_ = cancel;
    refreshLocked();
  }
  thread_ = NamedThread("jobs-loop", [self = shared_from_this(), child]() { self->loop(child); });
}

// Returns at once if Start never ran. If the loop does not report done within `limit`, the thread
// is left unjoined and only a warning is logged. The folder lock is released in both cases, even
// though the loop may still be running.
void Manager::Impl::Stop(std::chrono::milliseconds limit) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
  }
  if (!cancel) return;
  cancel();
  bool ended;
  {
    std::unique_lock lk(ws_->mu);
    ended = ws_->cv.wait_for(lk, limit, [&] { return ws_->done; });
  }
  if (ended) {
    if (thread_.joinable()) thread_.join();
  } else {
    o_.Log->Warn("jobs.stop_timeout");
  }
  std::lock_guard lk(mu_);
  if (lock_.Held()) (void)lock_.Release();
}

// The flag is set under ws_->mu, so a waitLoop that is about to test its predicate cannot miss the
// wake.
void Manager::Impl::signalWake() {
  std::lock_guard lk(ws_->mu);
  ws_->wake = true;
  ws_->cv.notify_all();
}

// Only the not-before times of jobs waiting for the models are dropped. Back-offs and disk waits
// keep their times, so a nudge reruns only the model waiters.
void Manager::Impl::Nudge() {
  std::lock_guard lk(mu_);
  for (const auto& id : envWaiting_) notBefore_.erase(id);
  envWaiting_.clear();
  signalWake();
}

bool Manager::Impl::Active() {
  std::lock_guard lk(mu_);
  return lock_.Held();
}

// Complete jobs are left out. Failed and pending jobs are listed with the state shown to the
// shell.
std::vector<ListItem> Manager::Impl::List() {
  std::lock_guard lk(mu_);
  std::vector<ListItem> out;
  for (const auto& [id, job] : jobs_) {  // std::map: ascending byte order of the ids
    if (job.State == StateComplete) continue;
    out.push_back({id, ReportedState(job), job.Attempts, job.MaxAttempts, job.Progress});
  }
  return out;
}

// Must be called with mu_ held. If the settings are unreadable or name no folder, nothing changes.
// If the same folder is already held, nothing happens, and a change of folder waits while attempts
// are running. Otherwise the old lock is released and every per-folder table is emptied before the
// new folder is tried. If its lock cannot be taken, no folder is held until a later call succeeds.
// On success, stale temporary files and logs are removed and the folder is scanned.
void Manager::Impl::refreshLocked() {
  auto cfg = config();
  if (!cfg || cfg->RecordingsDir.empty()) return;
  if (lock_.Held()) {
    if (cfg->RecordingsDir == dir_) return;
    if (!running_.empty()) {
      o_.Log->Info("jobs.folder_change_deferred");
      return;
    }
    (void)lock_.Release();
    dir_.clear();
    jobs_.clear();
    notBefore_.clear();
    quarantine_.clear();
    envWaiting_.clear();
    envReported_.clear();
    diskWaiting_.clear();
    diskReported_.clear();
    diskWaits_.clear();
  }
  const std::string folder = cfg->RecordingsDir;
  auto lock = store::TryLock(store::JoinPath({folder, ".worker.lock"}));
  if (!lock) {
    if (Is(lock.error(), store::ErrLocked)) {
      o_.Log->Warn("jobs.worker_lock_busy");
    } else {
      o_.Log->Warn("jobs.worker_lock_failed", {logx::ErrType(lock.error())});
    }
    return;
  }
  lock_ = std::move(*lock);
  dir_ = folder;
  const int temps = store::CleanTemps(*o_.FS, *o_.Clock, o_.AppDirs, folder);
  const int logs = store::CleanLogs(o_.FS, *o_.Clock, folder);
  nextLogClean_ = now() + kLogCleanEvery;
  o_.Log->Info("jobs.started", {logx::Int("temps_removed", temps), logx::Int("logs_removed", logs)});
  scanLocked(true);
}

// Walks the ids in ascending order and returns the first pending job with no not-before time or
// one already passed, together with a zero wait. Otherwise it returns none and the smallest time
// left. Example: pending a held for 120 s and b held for 5 s gives none and 5 s. A zero wait with
// no job means nothing is held, and the loop then arms no job timer.
std::pair<std::optional<std::string>, store::Duration> Manager::Impl::nextLocked(store::Time t) {
  store::Duration wait = store::Duration::zero();
  bool held = false;
  for (const auto& [id, job] : jobs_) {  // ascending byte order: oldest session first
    if (job.State != StatePending) continue;
    auto nb = notBefore_.find(id);
    if (nb == notBefore_.end() || nb->second <= t) return {id, store::Duration::zero()};
    const store::Duration left = nb->second - t;
    if (!held || left < wait) wait = left;
    held = true;
  }
  return {std::nullopt, wait};
}

// Each pass does the bookkeeping under mu_ and then leaves the lock. A chosen job whose session no
// longer opens is dropped from the table, and in both cases the next pass starts without sleeping.
// The attempt runs without mu_, so List, Enqueue and Nudge stay answerable meanwhile. Leaving the
// loop in any way sets done under ws_->mu, which is what Stop waits for.
void Manager::Impl::loop(Context ctx) {
  for (;;) {
    if (ctx.Done()) break;
    std::optional<std::string> chosen;
    std::optional<store::Session> session;
    store::Duration wait{};
    {
      std::lock_guard lk(mu_);
      const store::Time t = now();
      refreshLocked();
      const bool rescans = o_.RescanInterval > store::Duration::zero();
      if (lock_.Held() && rescans && nextScan_ && t >= *nextScan_) scanLocked(false);
      // A scan that could not run (no folder held, settings or folder unreadable) leaves its
      // deadline in the past; left there, the loop would arm no timer and sleep until the next
      // nudge, so neither the folder nor held-back jobs would ever be retried.
      if (rescans && nextScan_ && t >= *nextScan_) nextScan_ = t + o_.RescanInterval;
      if (lock_.Held() && nextLogClean_ && t >= *nextLogClean_) {
        (void)store::CleanLogs(o_.FS, *o_.Clock, dir_);
        nextLogClean_ = t + kLogCleanEvery;
      }
      if (!nextScan_ && rescans) nextScan_ = t + o_.RescanInterval;
      auto [id, w] = nextLocked(t);
      wait = w;
      if (rescans) {
        // nextScan_ is always set here when rescans are on. A zero job wait means no job is held,
        // so the scan deadline alone decides the sleep.
        const store::Duration toScan = *nextScan_ - t;
        if (wait == store::Duration::zero() || toScan < wait) wait = toScan;
      }
      if (id) {
        chosen = id;
        if (auto s = store::OpenID(o_.FS, dir_, *id)) {
          session = std::move(*s);
        } else {
          jobs_.erase(*id);
        }
      }
    }
    if (chosen) {
      if (session) (void)attempt(ctx, *session);
      continue;
    }
    if (!waitLoop(ctx, wait)) break;
  }
  std::lock_guard lk(ws_->mu);
  ws_->done = true;
  ws_->cv.notify_all();
}

// Each wait takes a new generation and clears the timer flag. A timer is armed only for a positive
// wait, so zero means sleeping until a wake or cancellation. The onSleep hook is called only when
// the wait will really block, and the flags are cleared on return so the next wait starts fresh.
// Returns false once the context is done.
bool Manager::Impl::waitLoop(const Context& ctx, store::Duration wait) {
  std::shared_ptr<WaitState> ws = ws_;
  std::uint64_t gen;
  {
    std::lock_guard lk(ws->mu);
    gen = ++ws->gen;
    ws->timerFired = false;
  }
  std::shared_ptr<store::Timer> timer;
  if (wait > store::Duration::zero()) {
    timer = o_.Clock->After(wait);
    // A timer of an earlier wait may still fire later; the generation tells it apart.
    timer->OnFire([ws, gen] {
      std::lock_guard lk(ws->mu);
      if (ws->gen == gen) ws->timerFired = true;
      ws->cv.notify_all();
    });
  }
  // The registration stays alive until the wait returns, so a cancellation during the wait wakes
  // it.
  auto reg = ctx.OnCancel([ws] {
    std::lock_guard lk(ws->mu);
    ws->cv.notify_all();
  });
  std::unique_lock lk(ws->mu);
  if (!ws->wake && !ws->timerFired && !ctx.Done() && ws->onSleep)
    ws->onSleep(wait > store::Duration::zero() ? wait : store::Duration::zero());
  ws->cv.wait(lk, [&] { return ws->wake || ws->timerFired || ctx.Done(); });
  ws->wake = false;
  ws->timerFired = false;
  return !ctx.Done();
}

// The detail is cut with text::CutUTF8 to kDetailLimit bytes before it goes to the shell. The
// stored record keeps the full text.
void Manager::Impl::emitUpdate(const std::string& id, const Job& job) {
  jobs::Progress p = job.Progress;
  p.Detail = text::CutUTF8(p.Detail, kDetailLimit);
  o_.Emit->Updated({id, ReportedState(job), job.Attempts, job.MaxAttempts, std::move(p)});
}

// Error kind and text are sent only for failed or pending outcomes that have a recorded error. The
// text is cut to kSettledErrorLimit bytes.
void Manager::Impl::emitSettled(const std::string& id, std::string_view outcome, const Job& job) {
  jobs::Settled s{id, std::string(outcome), job.Attempts, job.MaxAttempts, "", ""};
  if ((outcome == "failed" || outcome == "pending") && job.LastError) {
    s.LastError = text::CutUTF8(*job.LastError, kSettledErrorLimit);
    s.LastErrorKind = job.LastErrorKind;
  }
  o_.Emit->Settled(s);
}

// Layout 1 sessions are read-only, so nothing is logged for them. A log that cannot be opened or
// written is ignored. Each line reads "[time] text".
void Manager::Impl::logLine(const store::Session& s, std::string_view text) {
  if (s.Layout == 1) return;
  auto f = s.OpenLog("transcribe.log");
  if (!f) return;
  const std::string line = fmt::format("[{}] {}\n", store::FormatTime(now()), text);
  (void)(*f)->Write(std::string_view(line));
  (void)(*f)->Close();
}

// Only the session id and the error type are logged, not the error text.
void Manager::Impl::writeFailed(const store::Session& s, const quillon::Error& err) {
  o_.Log->Warn("jobs.write_failed", {logx::Session(s.ID), logx::ErrType(err)});
}

// Drops every per-session mark for one id: its not-before time and its model and disk wait states.
void Manager::Impl::forgetWaitsLocked(const std::string& id) {
  notBefore_.erase(id);
  envWaiting_.erase(id);
  envReported_.erase(id);
  diskWaiting_.erase(id);
  diskReported_.erase(id);
  diskWaits_.erase(id);
}

}  // namespace quillon::jobs
