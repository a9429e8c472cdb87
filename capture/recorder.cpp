/*
 * Runs one recording at a time through a phase kept under mu_. Start claims the starting phase.
 * prepare checks the source, folder, free space and permissions and creates the session, lock and
 * recorder.log. Once the source has started, Start publishes that state, takes the power guards
 * and spawns three watchers sharing one Watch. stop takes the state out under the lock, ends the
 * watchers, frees the reserve file, stops the source and releases everything, and finish closes
 * the recorder, sends capture.stopped, wakes waiting stops and runs OnEnd. A stop that arrives
 * while starting is queued and carried out when the start succeeds or fails.
 */
#include "capture/recorder.h"

#include <fcntl.h>

#include "capture/internal.h"
#include "common/thread/thread.h"
#include "core/config/config.h"
#include "core/protocol/message.h"

namespace quillon::capture {
namespace {

// Builds a protocol error carrying the kind's code and name, with the last field left empty.
Error Refuse(const protocol::Kind& kind, std::string_view message) {
  return protocol::Error{kind.Code, std::string(message), std::string(kind.Name), {}}.AsError();
}

// Maps the library's start failure kind to a user message; any other kind, "unknown" included,
// becomes an internal error.
Error StartFailure(std::string_view kind) {
  if (kind == protocol::KindNoDisplay.Name)
    return Refuse(protocol::KindNoDisplay,
                  "Quillon could not find a display to capture the system audio from.");
  if (kind == protocol::KindScreenPermissionRequired.Name)
    return Refuse(protocol::KindScreenPermissionRequired,
                  "Quillon needs the System Audio Recording permission. Open the Quillon welcome window to "
                  "turn it on, then start the recording again.");
  return Refuse(protocol::KindInternalError,
                "The recording could not start. The recorder log in the recording's folder has the details.");
}

// The first of `path` and its parents that exists.
std::string existingAncestor(store::FS& fs, const std::string& path) {
  std::string p = path;
  while (!fs.Stat(p) && p != "/") p = store::DirPath(p);
  return p;
}

std::string CaptureLockPath(const store::Session& s) {
  return store::JoinPath({s.RecordingPath(), ".capture.lock"});
}

}  // namespace

// What prepare hands to Start: the session, its capture lock and the recorder.log writer, whose
// file is null when the log could not be opened.
struct Recorder::Prepared {
  store::Session sess;
  store::Lock lock;
  std::shared_ptr<sessionLog> rlog;
};

// Each optional hook gets a default so later code calls it without a check; Source gets none and
// must be set.
Recorder::Recorder(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.FS) cfg_.FS = std::make_shared<store::OSFS>();
  if (!cfg_.Clock) cfg_.Clock = std::make_shared<store::RealClock>();
  if (!cfg_.Power) cfg_.Power = NoPower();
  if (!cfg_.FreeBytes) cfg_.FreeBytes = store::FreeBytes;
  if (!cfg_.Notify) cfg_.Notify = [](std::string_view, json::Value) {};
  if (!cfg_.Log) cfg_.Log = logx::New("capture");
  if (!cfg_.OnEnd) cfg_.OnEnd = [] {};
}

Recorder::~Recorder() {
  // Tasks may start further tasks (a watcher its stop) while earlier ones are joined.
  for (;;) {
    // Threads are taken out under tasks_mu_ and joined without it, because a running task needs
    // tasks_mu_ to spawn.
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (std::thread& t : tasks) t.join();
  }
}

void Recorder::spawn(std::string_view name, std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // Every spawned thread is kept here until the destructor joins it.
  tasks_.push_back(NamedThread(name, std::move(fn)));
}

void Recorder::SetHome(std::string home) {
  std::lock_guard lock(mu_);
  home_ = std::move(home);
}

std::string Recorder::SessionID() {
  std::lock_guard lock(mu_);
  return sess_ ? sess_->ID : std::string();
}

Result<std::string> Recorder::Start(const std::string& recordings_dir, const store::CaptureOptions& options) {
  std::string home;
  {
    std::lock_guard lock(mu_);
    // Only idle admits a start; the starting phase set below keeps a second Start out while
    // prepare runs without the lock.
    if (phase_ == Phase::starting || phase_ == Phase::recording)
      return Fail(Refuse(protocol::KindAlreadyRecording, "A recording is already running."));
    if (phase_ == Phase::stopping || phase_ == Phase::closed)
      return Fail(Refuse(protocol::KindShuttingDown, "The recorder is closing."));
    phase_ = Phase::starting;
    // Copied under the lock because SetHome may change it from another thread.
    home = home_;
  }

  auto prep = prepare(recordings_dir, home, options);
  if (!prep) {
    // No session exists yet, so a queued stop is finished without a session id.
    startFailed(std::nullopt);
    return Fail(prep.error());
  }
  store::Session sess = prep->sess;
  std::shared_ptr<sessionLog> rlog = prep->rlog;
  auto watch = std::make_shared<Watch>();
  // Every line goes to recorder.log; when the watchers' queue is full the line reaches only the
  // log.
  LogFunc logf = [rlog, watch](std::string_view line) {
    rlog->write(line);
    (void)watch->Offer(std::string(line));
  };

  if (auto st = cfg_.Source->Start(sess.Dir, std::move(logf)); !st) {
    // When the error is a StartError, its kind selects the user message; any other error counts as
    // "unknown".
    const StartError* se = As<StartError>(st.error());
    const std::string kind = se ? se->Kind : "unknown";
    cfg_.Log->Warn("capture.start_failed", {logx::Session(sess.ID), logx::Kind(kind)});
    (void)prep->lock.ReleaseAndRemove(CaptureLockPath(sess));
    rlog->close();
    startFailed(sess);
    return Fail(StartFailure(kind));
  }

  // An empty path means the reserve could not be made; stop then has nothing to delete.
  std::string reserve = makeReserve(sess);
  std::string pending;
  {
    std::lock_guard lock(mu_);
    sess_ = sess;
    lock_ = std::move(prep->lock);
    rlog_ = rlog;
    watch_ = watch;
    reserve_ = reserve;
    // Both calls return undo functions, which are kept and called by stop after the source has
    // stopped.
    release_ = cfg_.Power->PreventIdleSleep();
    unwatch_ = cfg_.Power->WatchSleep([this] { sleepStop(); });
    phase_ = Phase::recording;
    // A stop queued during starting is taken out here and run after the watchers start. The stop
    // call waiting on it returns once finish sets done_.
    pending = std::exchange(pendingStop_, std::string());
  }
  cfg_.Log->Info("capture.started", {logx::Session(sess.ID)});
  cfg_.Notify("capture.started", json::Value::Object({{"session_id", json::Value::String(sess.ID)}}));

  spawn("cap-events", [this, watch] { watchEvents(watch); });
  spawn("cap-disk", [this, dir = sess.Dir, watch] { watchDisk(dir, watch); });
  spawn("cap-perms", [this, watch] { watchPermissions(watch); });

  if (!pending.empty()) stop(pending, "");
  return sess.ID;
}

Result<Recorder::Prepared> Recorder::prepare(const std::string& recordings_dir, const std::string& home,
                                             const store::CaptureOptions& options) {
  if (auto st = cfg_.Source->Ready(); !st) {
    cfg_.Log->Error("capture.source_unavailable", {logx::ErrType(st.error())});
    return Fail(Refuse(protocol::KindInternalError,
                       "Quillon's recording component is not available. Reinstall Quillon."));
  }
  auto dir = checkDir(recordings_dir, home);
  if (!dir) return Fail(dir.error());

  // Free space is measured on the nearest existing ancestor because the recordings folder may not
  // exist yet; a failed reading does not block the start.
  if (auto free = cfg_.FreeBytes(existingAncestor(*cfg_.FS, *dir)); free && *free < kMinStartBytes) {
    cfg_.Log->Warn("capture.disk_low_at_start",
                   {logx::Int("free_mb", static_cast<std::int64_t>(*free / 1'000'000))});
    return Fail(Refuse(protocol::KindDiskLow,
                       "There is not enough free disk space to record: at least 2.5 GB are needed."));
  }
  // Permissions are checked before the session is created, so a refusal here creates no recording
  // folder.
  if (auto st = checkPermissions(); !st) return Fail(st.error());

  auto sess = store::CreateSession(cfg_.FS, *cfg_.Clock, *dir, cfg_.AppVersion, options);
  if (!sess) {
    cfg_.Log->Error("capture.session_create_failed", {logx::ErrType(sess.error())});
    return Fail(Refuse(protocol::KindInternalError, "Quillon could not create the folder of the recording."));
  }
  auto lock = store::AcquireCaptureLock(sess->Dir);
  if (!lock) {
    cfg_.Log->Error("capture.lock_failed", {logx::Session(sess->ID), logx::ErrType(lock.error())});
    return Fail(
        Refuse(protocol::KindInternalError, "Quillon could not prepare the folder of the recording."));
  }
  std::unique_ptr<store::File> f;
  // A missing recorder.log does not fail the start; the writer then drops every line.
  if (auto opened = sess->OpenLog("recorder.log")) {
    f = std::move(*opened);
  } else {
    cfg_.Log->Warn("capture.recorder_log_unavailable",
                   {logx::Session(sess->ID), logx::ErrType(opened.error())});
  }
  return Prepared{*sess, std::move(*lock), std::make_shared<sessionLog>(std::move(f), cfg_.Clock)};
}

Result<std::string> Recorder::checkDir(const std::string& recordings_dir, const std::string& home) {
  // The path must be non-empty, absolute and free of NUL bytes; front() is reached only after the
  // empty check.
  if (recordings_dir.empty() || recordings_dir.find('\0') != std::string::npos ||
      recordings_dir.front() != '/')
    return Fail(Refuse(protocol::KindInvalidParams, "The recordings folder is not valid."));
  std::string dir = store::CleanPath(recordings_dir);
  // Without a home folder only the check for earlier app data applies.
  if (!home.empty()) {
    auto roots =
        config::LegacyRoots(*cfg_.FS, home, store::JoinPath({home, ".config", "brindle", "config.json"}));
    auto checked = config::CheckRecordingsDir(dir, home, roots);
    if (!checked) return Fail(checked.error());
    dir = *checked;
  }
  if (auto st = config::CheckNoPreviousAppData(cfg_.FS, dir); !st) return Fail(st.error());
  return dir;
}

Status Recorder::checkPermissions() {
  const Perms p = cfg_.Source->Permissions();
  // Screen is checked first, so when both permissions are missing the screen refusal is the one
  // reported.
  if (!p.Screen) {
    cfg_.Log->Warn("capture.permission_missing", {logx::Token("which", "screen")});
    return Fail(Refuse(protocol::KindScreenPermissionRequired,
                       "Quillon needs the System Audio Recording permission. Open the Quillon welcome "
                       "window to turn it on, then start the recording again."));
  }
  // Any microphone state other than "authorized" refuses the start.
  if (p.Microphone != "authorized") {
    cfg_.Log->Warn("capture.permission_missing", {logx::Token("which", "microphone")});
    return Fail(
        Refuse(protocol::KindMicrophonePermissionRequired,
               "Quillon needs the Microphone permission. Open the Quillon welcome window to turn it on, "
               "then start the recording again."));
  }
  return {};
}

void Recorder::startFailed(const std::optional<store::Session>& s) {
  std::string pending;
  {
    std::lock_guard lock(mu_);
    // With no stop queued, the recorder returns to idle and may start again. With one queued,
    // finish closes it for good and wakes the waiting stop.
    if (pendingStop_.empty()) {
      phase_ = Phase::idle;
      return;
    }
    phase_ = Phase::stopping;
    pending = pendingStop_;
  }
  finish(pending, s);
}

void Recorder::stop(std::string_view reason, std::string_view message) {
  std::unique_lock lock(mu_);
  switch (phase_) {
    // A stop before any recording closes the recorder and still sends capture.stopped (without a
    // session id) and runs OnEnd.
    case Phase::idle:
      phase_ = Phase::closed;
      lock.unlock();
      finish(reason, std::nullopt);
      return;
    case Phase::starting:
      // Only the first reason queued during starting is kept; every caller blocks until finish
      // sets done_.
      if (pendingStop_.empty()) pendingStop_ = std::string(reason);
      done_cv_.wait(lock, [this] { return done_; });
      return;
    case Phase::stopping:
    case Phase::closed:
      // Later stops only wait for the first one to finish, and return at once when it has.
      done_cv_.wait(lock, [this] { return done_; });
      return;
    case Phase::recording:
      break;
  }
  phase_ = Phase::stopping;
  // The recording state is moved out under the lock, which leaves the members empty so that the
  // rest runs unlocked.
  const store::Session sess = *sess_;
  store::Lock capture_lock = std::move(lock_);
  std::shared_ptr<sessionLog> rlog = std::move(rlog_);
  std::function<void()> release = std::move(release_);
  std::function<void()> unwatch = std::move(unwatch_);
  const std::string reserve = std::exchange(reserve_, std::string());
  std::shared_ptr<Watch> watch = std::move(watch_);
  lock.unlock();

  // Quit comes first so the watchers stop waiting.
  watch->Quit();
  // Deleting the reserve first frees its space for the library's final writes.
  std::int64_t reserve_kb = -1;
  if (!reserve.empty()) {
    // The size in KiB is read before removal and passed to finishMeta; it stays -1 when there was
    // no reserve or Lstat failed.
    if (auto info = cfg_.FS->Lstat(reserve)) reserve_kb = info->size / 1024;
    (void)cfg_.FS->Remove(reserve);
  }
  // The message reaches the source as a warning before Stop.
  if (!message.empty()) cfg_.Source->AddWarning(std::string(message));

  if (auto st = cfg_.Source->Stop(); !st) {
    cfg_.Log->Error("capture.stop_failed", {logx::Session(sess.ID), logx::ErrType(st.error())});
    // When the source failed to stop, the recorder writes the final meta itself, and checks the
    // tracks only if that succeeded.
    if (finishMeta(sess, message, reserve_kb)) {
      cfg_.Log->Info("capture.final_meta_written", {logx::Session(sess.ID)});
      checkTracks(sess);
    }
  } else {
    checkTracks(sess);
  }

  // The sleep watch is dropped before the idle guard and the log is closed, and the capture lock
  // file is removed last of all.
  if (unwatch) unwatch();
  if (release) release();
  rlog->close();
  (void)capture_lock.ReleaseAndRemove(CaptureLockPath(sess));
  // Runs whatever Stop returned, so done_ is always set and waiters are released.
  finish(reason, sess);
}

void Recorder::finish(std::string_view reason, const std::optional<store::Session>& s) {
  {
    std::lock_guard lock(mu_);
    // closed is final: Start refuses every later call.
    phase_ = Phase::closed;
  }
  std::vector<json::Member> params{{"reason", json::Value::String(std::string(reason))}};
  if (s) {
    params.push_back({"session_id", json::Value::String(s->ID)});
    cfg_.Log->Info("capture.stopped", {logx::Session(s->ID), logx::Token("reason", reason)});
  }
  // Sent before done_ is set, so a stop that returns knows capture.stopped has already gone out.
  cfg_.Notify("capture.stopped", json::Value::Object(std::move(params)));
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  // OnEnd runs at most once per recorder.
  std::call_once(endOnce_, [this] { cfg_.OnEnd(); });
}

std::string Recorder::makeReserve(const store::Session& s) {
  const std::string path = store::JoinPath({s.RecordingPath(), ".reserve"});
  // O_TRUNC resets a reserve file left from an earlier run; it is made readable and writable by
  // the owner only.
  auto f = cfg_.FS->OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) {
    cfg_.Log->Warn("capture.reserve_failed", {logx::Session(s.ID), logx::ErrType(f.error())});
    return {};
  }
  // The whole reserve is written from one buffer of zeros and then synced.
  const std::string zeros(kReserveBytes, '\0');
  Status st;
  if (auto n = (*f)->Write(std::string_view(zeros)); !n) st = Fail(n.error());
  if (st) st = (*f)->Sync();
  // A Close error is kept only when the write and sync succeeded, so the first failure is the one
  // logged.
  if (Status closed = (*f)->Close(); st && !closed) st = closed;
  if (!st) {
    (void)cfg_.FS->Remove(path);
    cfg_.Log->Warn("capture.reserve_failed", {logx::Session(s.ID), logx::ErrType(st.error())});
    return {};
  }
  return path;
}

void Recorder::sessionLog::write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Without a file, or once capped, lines are dropped.
  if (!f_ || capped_) return;
  std::string entry = formatUTCSeconds(clock_->Now());
  entry += ' ';
  // Newlines inside a line become spaces so that each entry stays on one line: "a\nb" is written
  // as the stamp, " a b" and a newline.
  for (char c : line) entry += c == '\n' ? ' ' : c;
  entry += '\n';
  // An entry that would pass the limit is replaced by the marker, and capped_ turns every later
  // write into a no-op. size_ counts only the bytes the file reports as written.
  if (size_ + static_cast<std::int64_t>(entry.size()) > kRecorderLogLimit) {
    capped_ = true;
    entry = "[recorder.log limit reached]\n";
  }
  if (auto n = f_->Write(std::string_view(entry))) size_ += static_cast<std::int64_t>(*n);
}

void Recorder::sessionLog::close() {
  std::lock_guard lock(mu_);
  if (f_) (void)f_->Close();
  // Reset after Close, so later writes drop their lines and a second close does nothing.
  f_.reset();
}

}  // namespace quillon::capture
