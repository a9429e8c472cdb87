// One attempt of one job, from the checks before it to its settling, and the command line's
// in-place run.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/text/utf8.h"
#include "engine/jobs/internal.h"

namespace quillon::jobs {

using namespace std::chrono_literals;

namespace {

// Sessions in a disk wait with less free space than this, in bytes, stay held back; a FreeBytes
// probe that fails does not hold them.
constexpr std::uint64_t kMinFreeBytes = 100'000'000;
// How long a session whose capture lock is held is left alone before pendingRecordLocked looks at
// it again.
constexpr store::Duration kRecordingHold = 30s;
// Ceiling for the doubling disk wait in waitForDiskLocked.
constexpr store::Duration kMaxDiskWait = 300s;
// Byte cap passed to ReadFile when DeletionBlocker loads transcript.json.
constexpr std::int64_t kTranscriptReadLimit = 67'108'864;

// ^[a-z][a-z0-9_]{0,31}$
bool ValidPhase(std::string_view p) {
  // Accepts a lowercase letter followed by up to 31 lowercase letters, digits or underscores:
  // "transcribing" passes, while "Loading" or a 33-character name fails, and report then shows
  // "working" instead.
  if (p.empty() || p.size() > 32 || p[0] < 'a' || p[0] > 'z') return false;
  return std::all_of(p.begin(), p.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// Per-attempt state shared by attempt() and the pipeline's progress callback, held by shared_ptr
// so the callback stays valid. closed is set under mu_ when the attempt ends, and lastEmit and
// lastWrite throttle notifications and disk writes.
struct Manager::Impl::tracker {
  Impl* m;
  store::Session s;
  Job job;
  store::Time lastEmit;
  store::Time lastWrite;
  std::string phase;
  bool closed = false;
};

// Re-reads job.json rather than trusting the table, since the file may have changed since the
// session was picked.
std::optional<Job> Manager::Impl::pendingRecordLocked(const store::Session& s) {
  const std::string& id = s.ID;
  auto rec = readJob(s);
  // A record that exists but cannot be parsed is quarantined instead of run.
  if (!rec) {
    quarantineLocked(s, rec.error());
    return std::nullopt;
  }
  // With no record, a session in a disk wait gets a new one through requeueForDiskLocked; any
  // other session is dropped from the table.
  if (!*rec) {
    if (diskWaiting_.contains(id)) {
      requeueForDiskLocked(s);
    } else {
      jobs_.erase(id);
    }
    return std::nullopt;
  }
  Job job = std::move(**rec);
  // A record that is already processing, complete or failed only refreshes the table.
  if (job.State != StatePending) {
    jobs_[id] = job;
    return std::nullopt;
  }
  // While a recording is under way the job is pushed back 30 seconds; an error reading the lock
  // does not block it.
  if (auto held = s.CaptureLockHeld(); held && *held) {
    notBefore_[id] = now() + kRecordingHold;
    return std::nullopt;
  }
  // Only sessions already in a disk wait check free space here; the others learn of a full disk
  // from a failed write.
  if (diskWaiting_.contains(id)) {
    auto free = o_.FreeBytes(s.Dir);
    if (free && *free < kMinFreeBytes) {
      jobs_[id] = job;
      notBefore_[id] = now() + o_.DiskWait;
      return std::nullopt;
    }
  }
  return job;
}

std::optional<quillon::Error> Manager::Impl::beginLocked(const store::Session& s, Job& job, store::Time t) {
  const std::string& id = s.ID;
  // Counts the attempt before writing, so the record on disk names the running attempt; both
  // changes are undone if the write fails.
  job.Attempts += 1;
  job.State = std::string(StateProcessing);
  job.StartedAt = job.UpdatedAt = store::FormatTime(t);
  job.Progress = {"starting", 0.02, fmt::format("Starting attempt {}/{}", job.Attempts, job.MaxAttempts),
                  false};
  if (auto st = writeJob(s, job); !st) {
    job.Attempts -= 1;
    job.State = std::string(StatePending);
    writeFailed(s, st.error());
    // A full disk starts a disk wait without writing, since the write has just failed; any other
    // write error retries after the first back-off step.
    if (IsDiskFull(st.error())) {
      waitForDiskLocked(s, job, false);
    } else {
      notBefore_[id] = t + o_.Backoff(1);
    }
    return st.error();
  }
  // Leaving both wait sets means a later wait is announced afresh; running_ names the session this
  // attempt holds.
  diskWaiting_.erase(id);
  jobs_[id] = job;
  running_ = id;
  envWaiting_.erase(id);
  logLine(s, fmt::format("Processing attempt {}/{}", job.Attempts, job.MaxAttempts));
  emitUpdate(id, job);
  return std::nullopt;
}

// Options are picked field by field, so one request can mix a Language from the override with
// NumSpeakers from session.json; an unset field falls through to the next source.
Request Manager::Impl::requestFor(const store::Session& s, const store::SessionInfo& info,
                                  const Job& job) const {
  // Each option from the command line's override, else from session.json, else from the record.
  const store::CaptureOptions& stored = info.Options;
  const store::CaptureOptions record = job.Options.value_or(store::CaptureOptions{});
  const store::CaptureOptions over = override_.value_or(store::CaptureOptions{});
  Request req;
  req.Session = s;
  req.Options.Language = over.Language ? over.Language : stored.Language ? stored.Language : record.Language;
  req.Options.DiarizeSystem = over.DiarizeSystem     ? over.DiarizeSystem
                              : stored.DiarizeSystem ? stored.DiarizeSystem
                                                     : record.DiarizeSystem;
  req.Options.NumSpeakers = over.NumSpeakers     ? over.NumSpeakers
                            : stored.NumSpeakers ? stored.NumSpeakers
                                                 : record.NumSpeakers;
  req.Attempt = job.Attempts;
  req.MaxAttempts = job.MaxAttempts;
  return req;
}

// A failure after cancellation is handled as a shutdown rather than a failed attempt, so it does
// not use up an attempt.
void Manager::Impl::settleLocked(const Context& ctx, const store::Session& s, Job& job, const Status& result,
                                 const std::optional<jobs::Config>& cfg) {
  if (!result && ctx.Done()) {
    releaseForShutdownLocked(s, job);
  } else if (!result) {
    failAttemptLocked(s, job, result.error());
  } else {
    completeLocked(s, job, cfg);
  }
}

std::optional<quillon::Error> Manager::Impl::attempt(const Context& ctx, const store::Session& s) {
  std::unique_lock lk(mu_);
  // Everything up to beginLocked runs under mu_; the lock is dropped only for the pipeline.
  std::optional<Job> pending = pendingRecordLocked(s);
  if (!pending) return std::nullopt;
  Job job = std::move(*pending);
  auto info = s.Info();
  if (!info) {
    quarantineLocked(s, info.error());
    return std::nullopt;
  }
  // Unreadable settings must not stop transcription; they only rule out deleting audio.
  const std::optional<jobs::Config> cfg = config();
  const store::Time t = now();
  if (auto start_err = beginLocked(s, job, t)) return start_err;
  auto trk = std::make_shared<tracker>(tracker{this, s, job, t, t, "starting", false});
  const Request req = requestFor(s, *info, job);
  // report() takes mu_ on every progress call, so the pipeline must run unlocked or the first
  // report would deadlock.
  lk.unlock();

  Status result;
  // With transcription disabled, result keeps its default, the same value runPipeline returns on
  // success, so the job settles as complete.
  if (!cfg || cfg->TranscriptionEnabled) {
    result = runPipeline(ctx, req, trk);
  } else {
    logLine(s, "Transcription disabled by configuration");
  }

  lk.lock();
  // Set before the lock is released again, so a callback that is still running cannot overwrite
  // the settled record.
  trk->closed = true;
  running_.clear();
  // The tracker's copy carries the progress report() last set, and settling starts from it.
  job = trk->job;
  jobs_[s.ID] = job;
  settleLocked(ctx, s, job, result, cfg);
  return std::nullopt;
}

Status Manager::Impl::runPipeline(const Context& ctx, const Request& req, const std::shared_ptr<tracker>& t) {
  try {
    // Exceptions thrown by Run are caught and become an internal-error failure, so the attempt
    // still settles normally.
    auto r = o_.Pipeline->Run(ctx, req, [this, t](const jobs::Progress& p) { report(*t, p); });
    if (!r) return Fail(r.error());
    return {};
  } catch (...) {
    o_.Log->Recovered("jobs.pipeline_panic", std::current_exception());
    return Fail(jobs::Error{protocol::KindInternalError.Name, "The attempt failed (panic)"});
  }
}

void Manager::Impl::report(tracker& t, const jobs::Progress& in) {
  std::lock_guard lk(mu_);
  if (t.closed) return;
  jobs::Progress p = in;
  if (!ValidPhase(p.Phase)) p.Phase = "working";
  // Clamps the fraction to [0,1]: NaN or -0.2 becomes 0, and 1.3 becomes 1.
  if (std::isnan(p.Fraction) || p.Fraction < 0) p.Fraction = 0;
  if (p.Fraction > 1) p.Fraction = 1;
  p.Detail = text::CutUTF8(p.Detail, kDetailLimit);
  const store::Time tnow = now();
  // Compared before t.phase is updated at the end, so a new phase is written and announced at
  // once.
  const bool changed = p.Phase != t.phase;
  t.job.Progress = p;
  t.job.UpdatedAt = store::FormatTime(tnow);
  // List() reads the table; keep it in step with the running record.
  jobs_[t.s.ID] = t.job;
  // The record is written on a phase change or once WriteEvery has passed; lastWrite advances only
  // on success, so a failed write is tried again on the next report.
  if (changed || tnow - t.lastWrite >= o_.WriteEvery) {
    if (auto st = writeJob(t.s, t.job)) {
      t.lastWrite = tnow;
    } else {
      writeFailed(t.s, st.error());
    }
  }
  // Notifications are throttled separately, on ProgressEvery.
  if (changed || tnow - t.lastEmit >= o_.ProgressEvery) {
    t.lastEmit = tnow;
    emitUpdate(t.s.ID, t.job);
  }
  t.phase = p.Phase;
}

void Manager::Impl::failAttemptLocked(const store::Session& s, Job& job, const quillon::Error& err) {
  auto [kind, message] = classify(err);
  // A full disk is not counted: the attempt is handed back and the wait is announced, with the
  // record written.
  if (kind == protocol::KindDiskFull.Name) {
    if (job.Attempts > 0) job.Attempts -= 1;
    waitForDiskLocked(s, job, true);
    return;
  }
  // A missing model, or a pipeline not available in this build, waits for the environment instead
  // of using up attempts.
  if (kind == protocol::KindModelMissing.Name || kind == protocol::KindNotImplemented.Name) {
    waitForEnvironmentLocked(s, job, kind, message);
    return;
  }
  const std::string& id = s.ID;
  // Any other failure ends a streak of environment waits, so the next such wait is announced
  // again.
  envReported_.erase(id);
  const store::Time t = now();
  job.LastError = message;
  job.LastErrorKind = kind;
  job.UpdatedAt = store::FormatTime(t);
  std::string_view outcome;
  // A session without audio stays without audio: its first failure is final.
  if (job.Attempts < job.MaxAttempts && kind != protocol::KindNoAudio.Name) {
    // With MaxAttempts 3, failures on attempts 1 and 2 go back to pending after Backoff(1) and
    // Backoff(2); the third failure has Attempts == 3 and is final.
    job.State = std::string(StatePending);
    // The fraction already reached is kept, so progress does not jump back to zero.
    job.Progress = {"retrying", job.Progress.Fraction, text::CutUTF8(message, kDetailLimit), false};
    notBefore_[id] = t + o_.Backoff(job.Attempts);
    outcome = "pending";
  } else {
    job.State = std::string(StateFailed);
    job.Progress = {"failed", job.Progress.Fraction, text::CutUTF8(message, kDetailLimit), false};
    notBefore_.erase(id);
    outcome = "failed";
  }
  jobs_[id] = job;
  if (auto st = writeJob(s, job); !st) writeFailed(s, st.error());
  logLine(s, "Attempt failed: " + message);
  o_.Log->Warn("jobs.attempt_failed",
               {logx::Session(id), logx::Kind(kind), logx::Int("attempt", job.Attempts)});
  emitUpdate(id, job);
  emitSettled(id, outcome, job);
}

void Manager::Impl::waitForEnvironmentLocked(const store::Session& s, Job& job, const std::string& kind,
                                             const std::string& message) {
  const std::string& id = s.ID;
  const store::Time t = now();
  // The attempt counted by beginLocked is given back; the guard keeps the count from going
  // negative.
  if (job.Attempts > 0) job.Attempts -= 1;
  job.State = std::string(StatePending);
  job.LastError = message;
  job.LastErrorKind = kind;
  job.UpdatedAt = store::FormatTime(t);
  job.Progress = {"waiting_for_models", 0, text::CutUTF8(message, kDetailLimit), false};
  // envWaiting_ records the wait until beginLocked clears it on the next start.
  notBefore_[id] = t + o_.EnvWait;
  envWaiting_.insert(id);
  jobs_[id] = job;
  if (auto st = writeJob(s, job); !st) writeFailed(s, st.error());
  logLine(s, "Attempt not counted, waiting for the models: " + message);
  o_.Log->Warn("jobs.waiting_for_models", {logx::Session(id), logx::Kind(kind)});
  emitUpdate(id, job);
  // The settled notice fires only on the first wait of a streak, because insert().second is false
  // for repeats.
  if (envReported_.insert(id).second) emitSettled(id, "pending", job);
}

void Manager::Impl::waitForDiskLocked(const store::Session& s, Job& job, bool write) {
  const std::string& id = s.ID;
  const store::Time t = now();
  job.State = std::string(StatePending);
  job.LastError = "Not enough free disk space to transcribe the recording.";
  job.LastErrorKind = protocol::KindDiskFull.Name;
  job.UpdatedAt = store::FormatTime(t);
  job.Progress = DiskSnapshot();
  jobs_[id] = job;
  diskWaiting_.insert(id);
  // Doubles the wait with each consecutive disk wait, up to 2^5 times DiskWait and never above 300
  // seconds. With a DiskWait of 10s the waits run 10, 20, 40, 80 and 160, then 300 each time after
  // that.
  const int n = diskWaits_[id];
  store::Duration wait = o_.DiskWait * (1 << std::min(n, 5));
  if (wait > kMaxDiskWait) wait = kMaxDiskWait;
  diskWaits_[id] = n + 1;
  notBefore_[id] = t + wait;
  // The write's result is ignored because on a full disk it is expected to fail, and the table
  // already holds the state.
  if (write) (void)writeJob(s, job);
  logLine(s, "Attempt not counted, waiting for free disk space");
  o_.Log->Warn("jobs.waiting_for_disk",
               {logx::Session(id),
                logx::Int("wait_s", std::chrono::duration_cast<std::chrono::seconds>(wait).count())});
  emitUpdate(id, job);
  // As with the environment wait, the settled notice is sent once per streak of disk waits.
  if (diskReported_.insert(id).second) emitSettled(id, "pending", job);
}

// Handles a session in a disk wait that has lost its job.json. If space is still short it is only
// held back again; otherwise a new record is queued.
void Manager::Impl::requeueForDiskLocked(const store::Session& s) {
  const std::string& id = s.ID;
  auto free = o_.FreeBytes(s.Dir);
  if (free && *free < kMinFreeBytes) {
    notBefore_[id] = now() + o_.DiskWait;
    return;
  }
  auto info = s.Info();
  auto cfg = info ? config() : std::nullopt;
  // If session.json or the settings cannot be read, the session leaves both the table and the disk
  // wait.
  if (!info || !cfg) {
    jobs_.erase(id);
    diskWaiting_.erase(id);
    return;
  }
  // Not queued because a transcript turned up meanwhile: the waiting record must go too, or the
  // loop would pick the same pending, already due record again at once, over and over.
  if (auto q = queueNewLocked(s, *info, *cfg); !q || !*q) {
    jobs_.erase(id);
    diskWaiting_.erase(id);
  }
}

void Manager::Impl::releaseForShutdownLocked(const store::Session& s, Job& job) {
  // An interrupted attempt is not counted, and the job returns to queued so that it runs again
  // later.
  if (job.Attempts > 0) job.Attempts -= 1;
  job.State = std::string(StatePending);
  job.Progress = QueuedSnapshot();
  job.UpdatedAt = store::FormatTime(now());
  jobs_[s.ID] = job;
  if (auto st = writeJob(s, job); !st) {
    o_.Log->Warn("jobs.release_failed", {logx::Session(s.ID), logx::ErrType(st.error())});
  } else {
    o_.Log->Info("jobs.released", {logx::Session(s.ID)});
  }
}

void Manager::Impl::completeLocked(const store::Session& s, Job& job,
                                   const std::optional<jobs::Config>& cfg) {
  const std::string& id = s.ID;
  const store::Time t = now();
  // Kept so the table can be rolled back if the complete record cannot be written.
  const Job before = job;
  job.State = std::string(StateComplete);
  job.CompletedAt = job.TranscribedAt = job.UpdatedAt = store::FormatTime(t);
  job.LastError.reset();
  job.LastErrorKind.clear();
  job.Progress = CompleteSnapshot();
  if (auto st = writeJob(s, job); !st) {
    writeFailed(s, st.error());
    // job.json still says "processing"; the table must not claim more than the disk holds.
    job = before;
    // Back to pending with the original attempt count, so the job reruns after a back-off.
    job.State = std::string(StatePending);
    jobs_[id] = job;
    notBefore_[id] = t + o_.Backoff(job.Attempts);
    return;
  }
  jobs_[id] = job;
  logLine(s, "Transcription complete");
  // Deletion needs DeleteAudio from readable settings and a record with no blocker. Passing job
  // rather than before means only the complete state that was just written allows it.
  if (cfg && cfg->DeleteAudio) {
    if (std::string reason = DeletionBlocker(s, job); !reason.empty()) {
      logLine(s, "Audio kept because " + reason);
    } else if (auto st = deleteAudio(s); !st) {
      logLine(s, "Audio kept because the files could not be removed");
      o_.Log->Warn("jobs.audio_delete_failed", {logx::Session(id), logx::ErrType(st.error())});
    } else {
      // A second write records the deletion time.
      job.AudioDeletedAt = store::FormatTime(now());
      jobs_[id] = job;
      if (auto wst = writeJob(s, job); !wst) writeFailed(s, wst.error());
      logLine(s, "Audio deleted after a clean transcription");
    }
  }
  forgetWaitsLocked(id);
  // The update is sent before the settled notice, the same order failAttemptLocked uses.
  emitUpdate(id, job);
  emitSettled(id, "complete", job);
}

// Returns an empty string when the audio may go, and otherwise the reason logged after "Audio kept
// because". The checks run in order and the first one that blocks wins.
std::string DeletionBlocker(const store::Session& s, const std::optional<Job>& record) {
  // Layout 1 sessions are never written to; writeJob refuses them as well.
  if (s.Layout == 1) return "the session is read only";
  if (!record || record->State != StateComplete) return "the job is not complete";
  if (!s.HasTranscript()) return "there is no transcript";
  auto bytes = store::ReadFile(*s.FS, s.TranscriptFile("transcript.json"), kTranscriptReadLimit);
  if (!bytes) return "the transcript cannot be read";
  auto v = store::DecodeObjectValue(*bytes);
  if (!v) return "the transcript cannot be read";
  const json::Value* segments = v->Find("segments");
  // A segments key that is present but not an array counts as unreadable, while a missing or empty
  // one counts as an empty transcript.
  if (segments != nullptr && !segments->IsArray()) return "the transcript cannot be read";
  if (segments == nullptr || segments->Items().empty()) return "the transcript is empty";
  // A warnings value whose source text is anything but null or [] blocks deletion, even an empty
  // object.
  if (const json::Value* w = v->Find("warnings");
      w != nullptr && w->Source() != "null" && w->Source() != "[]") {
    return "the transcript has warnings";
  }
  return "";
}

Status deleteAudio(const store::Session& s) {
  auto meta = s.Meta();
  if (!meta) return Fail(meta.error());
  auto paths = s.TrackPaths(meta->meta);
  if (!paths) return Fail(paths.error());
  // Only the mic and system track paths from the metadata are removed.
  for (const char* track : {"mic", "system"}) {
    const std::string& path = paths->at(track);
    // Lstat rather than Stat, so the type checked is that of the path itself.
    auto info = s.FS->Lstat(path);
    if (!info) {
      // A file that is already gone is skipped, so repeating a deletion succeeds.
      if (store::IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    if (!info->IsRegular()) continue;  // never remove through a link or a folder
    if (auto st = s.FS->Remove(path); !st && !store::IsNotExist(st.error())) return st;
  }
  // Layout 2 keeps its audio under recording/audio; other layouts keep it directly under audio.
  const std::string audio =
      s.Layout == 2 ? store::JoinPath({s.Dir, "recording", "audio"}) : store::JoinPath({s.Dir, "audio"});
  // The folder is removed only when it reads back empty, and a failed removal is ignored because
  // the tracks are already gone.
  if (auto entries = s.FS->ReadDir(audio); entries && entries->empty()) (void)s.FS->Remove(audio);
  return {};
}

SyncOutcome Manager::Impl::RunSyncWith(const Context& ctx, const store::Session& s,
                                       const store::CaptureOptions& options, bool retry) {
  {
    std::lock_guard lk(mu_);
    // requestFor reads this override first.
    override_ = options;
    // A capture lock that cannot be read also refuses the run, whereas pendingRecordLocked only
    // holds back on a lock known to be held.
    if (auto held = s.CaptureLockHeld(); !held || *held) {
      return {std::nullopt,
              jobs::Error{protocol::KindAlreadyRecording.Name, "This session is being recorded."}};
    }
    if (retry) {
      if (auto r = retryLocked(s); !r) return {std::nullopt, r.error()};
    }
    if (auto q = enqueueLocked(s); !q) return {std::nullopt, q.error()};
  }
  bool ran = false;
  // Each round re-reads job.json, so the loop sees what the last attempt settled.
  for (;;) {
    Job job;
    std::optional<store::Time> notBefore;
    {
      std::lock_guard lk(mu_);
      auto rec = readJob(s);
      if (!rec) return {std::nullopt, rec.error()};
      if (!*rec)
        return {std::nullopt,
                jobs::Error{protocol::KindSessionNotFound.Name, "There is no job for this session."}};
      job = std::move(**rec);
      if (auto it = notBefore_.find(s.ID); it != notBefore_.end()) notBefore = it->second;
    }
    // Ends when the job has left pending, when the run is cancelled, or when an attempt has
    // already run and the job now waits for models, which would otherwise repeat every EnvWait.
    if (job.State != StatePending || ctx.Done() || (ran && job.Progress.Phase == "waiting_for_models")) {
      return {std::move(job), ctx.Err()};
    }
    // Honour the hold-back the last attempt set (a disk wait, a back-off), so that a job that
    // cannot start is not retried in a tight loop.
    if (notBefore) {
      const store::Duration left = *notBefore - now();
      if (left > store::Duration::zero() && !o_.Clock->After(left)->Wait(ctx))
        return {std::move(job), ctx.Err()};
    }
    // A start that cannot be written (other than on a full disk, which waits above) would fail
    // again at once: end with it.
    if (auto start_err = attempt(ctx, s); start_err && !IsDiskFull(*start_err)) {
      std::lock_guard lk(mu_);
      auto rec = readJob(s);
      // The record is re-read so the caller gets the rolled-back pending state along with the
      // error.
      return {rec && *rec ? std::optional<Job>(**rec) : std::nullopt, *start_err};
    }
    ran = true;
  }
}

}  // namespace quillon::jobs
