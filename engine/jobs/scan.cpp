// How sessions enter the table: scans of the folder, the two requests on one session, quarantine
// of unreadable state files and recovery of attempts an earlier engine left running.
#include <fmt/format.h>

#include <algorithm>

#include "common/thread/thread.h"
#include "engine/jobs/internal.h"

namespace quillon::jobs {

using namespace std::chrono_literals;

namespace {

constexpr int kCaptureProbes = 30;
constexpr store::Duration kCaptureProbeWait = 50ms;
// Writers of a scan's new records at once. Each write waits for its flushes to reach the disk;
// flushes that wait together share the file system's journal commits.
constexpr std::size_t kFreshWriters = 32;
// Readers of the sessions' state files ahead of a scan's examinations, when there are enough
// sessions to share out: thousands of small reads, each mostly a wait on the kernel.
constexpr std::size_t kMaxReaders = 8;
// The number of readers is min(8, sessions to examine / 256 + 1). For example, 100 sessions get 1
// reader, 600 get 3, and 5000 get the cap of 8.
constexpr std::size_t kSessionsPerReader = 256;

// This is the error a request receives. The name of the failing file goes only to the quarantine
// entry and the logs.
jobs::Error Unreadable() {
  return {protocol::KindSessionUnreadable.Name, "A state file of this session cannot be read."};
}

// The link of the chain that carries the UnreadableError.
const quillon::Error* UnreadableLink(const quillon::Error& err) {
  // Walks the cause chain from the outermost error inward and returns the first link whose detail
  // holds an UnreadableError. It returns null when no link does, and quarantineLocked then falls
  // back to "session.json".
  for (const quillon::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (std::any_cast<store::UnreadableError>(&e->Detail()) != nullptr) return e;
  }
  return nullptr;
}

// Whether a track file of the session exists as a regular file, of any size. A recording that a
// failing disk cut off before its first flush leaves tracks of 0 bytes; such a session is queued
// all the same, and its attempt settles as a no-audio failure the person can see and act on.
quillon::Result<bool> HasTrackFile(const store::Session& s) {
  // A failure to read the metadata or to build the track paths is returned as an error. A failed
  // Lstat only means that this path does not count.
  auto meta = s.Meta();
  if (!meta) return Fail(meta.error());
  auto paths = s.TrackPaths(meta->meta);
  if (!paths) return Fail(paths.error());
  for (const auto& [name, path] : *paths) {
    if (auto info = s.FS->Lstat(path); info && info->IsRegular()) return true;
  }
  return false;
}

}  // namespace

// Does nothing unless the lock is held and the settings can be read. If the folder cannot be
// listed, it logs a warning and leaves the table, the quarantine and nextScan_ as they were.
void Manager::Impl::scanLocked(bool initial) {
  if (!lock_.Held()) return;
  auto cfg = config();
  if (!cfg) return;
  auto sessions = store::List(o_.FS, dir_);
  if (!sessions) {
    o_.Log->Warn("jobs.scan_failed", {logx::ErrType(sessions.error())});
    return;
  }
  // The state files of the sessions to examine are read first, side by side; the examinations
  // then run one by one in the folder's order on what was read.
  std::vector<std::size_t> todo;
  // In a scan that is not the initial one, sessions whose table entry is complete are skipped, so
  // their state files are not read again.
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    if (examinedLocked((*sessions)[i], initial)) todo.push_back(i);
  }
  std::vector<stateFiles> read(sessions->size());
  const std::size_t readers = std::min(kMaxReaders, todo.size() / kSessionsPerReader + 1);
  // Each task fills only the slot of its own session, so no two tasks write the same element.
  ParallelFor("jobs-read", todo.size(), readers,
              [&](std::size_t k) { read[todo[k]] = readStateFiles((*sessions)[todo[k]]); });
  std::set<std::string> seen;
  std::vector<fresh> batch;
  // Layout 1 sessions are kept out of seen, so the loop below drops any table entries they had.
  // The running session is added to seen even though it is not examined.
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    const store::Session& s = (*sessions)[i];
    if (s.Layout == 1) continue;
    seen.insert(s.ID);
    // New records are only collected into batch here. They are written after the whole loop, side
    // by side.
    examineLocked(s, *cfg, initial, &batch, &read[i]);
  }
  writeFreshLocked(batch);
  // Drops the table entries, and their notBefore_ times, of sessions no longer in the folder. The
  // running session is always kept.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (!seen.contains(it->first) && it->first != running_) {
      notBefore_.erase(it->first);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // Removing the entry of a session that left the folder also drops its reported flag. If that
  // session returns and is still unreadable, it is reported again.
  std::erase_if(quarantine_, [&](const auto& e) { return !seen.contains(e.first); });
  nextScan_.reset();
  signalWake();
}

// Returns false for Layout 1 sessions and for the running session. An initial scan examines every
// other session; a later scan skips those whose table entry is complete.
bool Manager::Impl::examinedLocked(const store::Session& s, bool initial) {
  if (s.Layout == 1 || s.ID == running_) return false;
  if (initial) return true;
  auto it = jobs_.find(s.ID);
  return it == jobs_.end() || it->second.State != StateComplete;
}

// Reads the info, then the capture lock, then the job record, and stops at the first failure or at
// a held lock, leaving the later fields default. examineErr checks the fields in the same order,
// so it never uses a field that was skipped.
Manager::Impl::stateFiles Manager::Impl::readStateFiles(const store::Session& s) {
  stateFiles f;
  f.info = s.Info();
  if (!f.info) return f;
  f.held = s.CaptureLockHeld();
  if (!f.held || *f.held) return f;
  f.rec = readJob(s);
  return f;
}

// scanLocked calls this for every session, so it repeats the examinedLocked check. With a null
// batch, a new record is written at once through queueNewLocked. A successful examination lifts
// the session's quarantine.
void Manager::Impl::examineLocked(const store::Session& s, const jobs::Config& cfg, bool initial,
                                  std::vector<fresh>* batch, stateFiles* read) {
  if (!examinedLocked(s, initial)) return;
  // The size before the examination shows whether examineErr appended this session to batch.
  const std::size_t before = batch != nullptr ? batch->size() : 0;
  if (auto st = examineErr(s, cfg, batch, read); !st) {
    examineFailedLocked(s, st.error());
    return;
  }
  // A session waiting for its record's write ends its examination when the write is done.
  if (batch != nullptr && batch->size() > before) return;
  if (auto it = quarantine_.find(s.ID); it != quarantine_.end()) {
    o_.Log->Info("jobs.unquarantined", {logx::Session(s.ID), logx::Token("file", it->second.file)});
    quarantine_.erase(it);
  }
}

// Only unreadable errors quarantine the session. Other errors are logged, leave the table as it
// is, and are met again at the next scan.
void Manager::Impl::examineFailedLocked(const store::Session& s, const quillon::Error& err) {
  if (store::IsUnreadable(err)) {
    quarantineLocked(s, err);
  } else {
    o_.Log->Warn("jobs.examine_failed", {logx::Session(s.ID), logx::ErrType(err)});
  }
}

// The first writes of new records dominate a scan of a big folder that was never scanned: each
// waits for the disk twice (file and folder flush). They run side by side; then the sessions are
// taken into the table one by one in the scan's order, each as its own write's result says.
void Manager::Impl::writeFreshLocked(std::vector<fresh>& batch) {
  // Each task fills only its own slot of written. Up to 32 writes run at once.
  std::vector<Status> written(batch.size());
  ParallelFor("jobs-write", batch.size(), kFreshWriters,
              [&](std::size_t i) { written[i] = writeJob(batch[i].session, batch[i].job); });
  // Sessions are taken into the table one at a time, in batch order, which is the scan's order.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const store::Session& s = batch[i].session;
    // A disk-full failure still counts as success here, because queuedLocked puts the session in
    // the disk wait and returns true. Any other write error goes to examineFailedLocked.
    if (auto q = queuedLocked(s, batch[i].job, written[i]); !q) {
      examineFailedLocked(s, q.error());
    } else if (auto it = quarantine_.find(s.ID); it != quarantine_.end()) {
      o_.Log->Info("jobs.unquarantined", {logx::Session(s.ID), logx::Token("file", it->second.file)});
      quarantine_.erase(it);
    }
  }
}

// The order of steps is: info error, then lock check error, then held lock, then record error,
// then existing record, then new record. A held lock means the session is still being recorded, so
// the table is left untouched.
Status Manager::Impl::examineErr(const store::Session& s, const jobs::Config& cfg, std::vector<fresh>* batch,
                                 stateFiles* read) {
  stateFiles own;
  // When called without pre-read files, it reads them now on this thread.
  if (read == nullptr) {
    own = readStateFiles(s);
    read = &own;
  }
  const auto& info = read->info;
  if (!info) return Fail(info.error());
  const auto& held = read->held;
  // A failed lock check is wrapped as an unreadable ".capture.lock". The session is then
  // quarantined under that file name.
  if (!held) return Fail(store::Unreadable(".capture.lock", held.error()));
  if (*held) return {};
  auto& rec = read->rec;
  if (!rec) return Fail(rec.error());
  if (*rec) {
    // The record is moved out of read into the table, replacing any earlier entry. A record left
    // in processing was running when an engine stopped, and it is recovered here.
    Job& job = jobs_[s.ID] = std::move(**rec);
    if (job.State == StateProcessing) recoverOrphanLocked(s, job);
    return {};
  }
  // There is no record on disk, so any stale table entry for this session is dropped before a new
  // record is considered.
  jobs_.erase(s.ID);
  if (batch != nullptr) {
    auto job = newRecordLocked(s, *info, cfg);
    if (!job) {
      // A jobs::Error, such as the no-audio one, is a known outcome rather than a failed
      // examination. No record is written, nothing is logged, and any quarantine is lifted.
      if (As<jobs::Error>(job.error()) != nullptr) return {};
      return Fail(job.error());
    }
    // An empty optional means a transcript already exists, so nothing is queued.
    if (*job) batch->push_back({s, std::move(**job)});
    return {};
  }
  if (auto q = queueNewLocked(s, *info, cfg); !q) {
    if (As<jobs::Error>(q.error()) != nullptr) return {};
    return Fail(q.error());
  }
  return {};
}

// Returns false when a transcript exists and passes on any error. Otherwise it writes the record
// and lets queuedLocked settle the outcome.
QueueResult Manager::Impl::queueNewLocked(const store::Session& s, const store::SessionInfo& info,
                                          const jobs::Config& cfg) {
  auto job = newRecordLocked(s, info, cfg);
  if (!job) return Fail(job.error());
  if (!*job) return false;
  return queuedLocked(s, **job, writeJob(s, **job));
}

quillon::Result<std::optional<Job>> Manager::Impl::newRecordLocked(const store::Session& s,
                                                                   const store::SessionInfo& info,
                                                                   const jobs::Config& cfg) {
  // Audio is checked before the transcript. So a session that has a transcript but no track file
  // fails as no-audio instead of returning empty.
  if (s.Layout == 1) return Fail(store::ErrReadOnly);
  auto audio = HasTrackFile(s);
  if (!audio) return Fail(audio.error());
  if (!*audio) return Fail(jobs::Error{protocol::KindNoAudio.Name, "This session has no recorded audio."});
  if (s.HasTranscript()) return std::optional<Job>();
  // For example, a session with one 0-byte track and no transcript gets a new job with the current
  // time, the configured attempt limit and the session's options.
  return std::optional<Job>(newJob(now(), cfg.MaxAttempts, info.Options));
}

// A write that failed without the disk being full is returned as an error. A disk-full failure
// puts the session in the disk wait and still returns true.
QueueResult Manager::Impl::queuedLocked(const store::Session& s, Job& job, const Status& written) {
  if (!written) {
    if (!IsDiskFull(written.error())) return Fail(written.error());
    writeFailed(s, written.error());
    waitForDiskLocked(s, job, false);
    return true;
  }
  // Only a record that has reached the disk enters the table. Entering clears the disk wait and
  // the notBefore_ time.
  diskWaiting_.erase(s.ID);
  jobs_[s.ID] = job;
  notBefore_.erase(s.ID);
  logLine(s, "Session queued");
  o_.Log->Info("jobs.queued", {logx::Session(s.ID)});
  emitUpdate(s.ID, job);
  signalWake();
  return true;
}

// Every call stores the latest failing file name. Only the first call for a session logs and
// emits, until its quarantine entry is erased by a successful examination or by a scan that no
// longer finds the session.
void Manager::Impl::quarantineLocked(const store::Session& s, const quillon::Error& err) {
  const quillon::Error* link = UnreadableLink(err);
  const std::string file =
      link != nullptr ? std::any_cast<store::UnreadableError>(&link->Detail())->File : "session.json";
  jobs_.erase(s.ID);
  notBefore_.erase(s.ID);
  quarantined& q = quarantine_[s.ID];
  q.file = file;
  if (q.reported) return;
  q.reported = true;
  // Reports the error that the UnreadableError link wraps, when there is one; otherwise it reports
  // the whole error.
  const quillon::Error* cause = link != nullptr && link->Cause() != nullptr ? link->Cause() : &err;
  o_.Log->Warn("jobs.quarantined", {logx::Session(s.ID), logx::Token("file", file), logx::ErrType(cause)});
  logLine(s, fmt::format("State file unreadable: {} ({})", file, cause->TypeName()));
  const auto cfg = config();
  // The settled event shows 0 attempts out of the configured limit, or out of 3 when the settings
  // cannot be read.
  o_.Emit->Settled({s.ID, "unreadable", 0, cfg ? cfg->MaxAttempts : 3,
                    std::string(protocol::KindSessionUnreadable.Name),
                    "A state file of this session cannot be read."});
}

// The job is in processing but is not the running one. If the transcript was finished, the job is
// closed. Otherwise, with attempts left it goes back to pending, and without any it fails as an
// engine crash. For example, 2 of 3 attempts means pending, while 3 of 3 means failed.
void Manager::Impl::recoverOrphanLocked(const store::Session& s, Job& job) {
  if (recoverFinishedLocked(s, job)) return;
  const std::string& id = s.ID;
  // If the write fails, the job is restored to this copy, so the table keeps what is on disk.
  const Job before = job;
  job.UpdatedAt = store::FormatTime(now());
  if (job.Attempts < job.MaxAttempts) {
    // Attempts is not changed, so the interrupted attempt still counts toward the limit.
    job.State = std::string(StatePending);
    job.LastError = "Recovered after interrupted worker";
    job.LastErrorKind.clear();
    job.Progress = QueuedSnapshot();
    if (auto st = writeJob(s, job); !st) {
      writeFailed(s, st.error());
      job = before;
      return;
    }
    logLine(s, "Recovered interrupted worker");
    o_.Log->Info("jobs.recovered", {logx::Session(id)});
    emitUpdate(id, job);
    return;
  }
  const std::string message = "The engine stopped while processing this session and no attempts are left.";
  job.State = std::string(StateFailed);
  job.LastError = message;
  job.LastErrorKind = protocol::KindEngineCrashed.Name;
  // The fraction reached before the stop is kept in the failed progress.
  job.Progress = {"failed", job.Progress.Fraction, message, false};
  if (auto st = writeJob(s, job); !st) {
    writeFailed(s, st.error());
    job = before;
    return;
  }
  logLine(s, "Recovered interrupted worker; no attempts left: " + message);
  o_.Log->Warn("jobs.poisoned", {logx::Session(id), logx::Int("attempts", job.Attempts)});
  emitUpdate(id, job);
  emitSettled(id, "failed", job);
}

// Returns true when it has taken charge of the job, even if the write failed. It returns false
// when StartedAt does not parse or the transcript has not been completed since that time.
bool Manager::Impl::recoverFinishedLocked(const store::Session& s, Job& job) {
  auto started = store::ParseTime(job.StartedAt);
  if (!started) return false;
  if (!s.TranscriptCompleteSince(*started)) return false;
  const store::Time t = now();
  std::string transcribed = store::FormatTime(t);
  // The transcription time comes from the modification time of transcript.json, or from now if
  // Lstat fails.
  if (auto info = s.FS->Lstat(s.TranscriptFile("transcript.json")))
    transcribed = store::FormatTime(info->mtime);
  const Job before = job;
  job.State = std::string(StateComplete);
  job.CompletedAt = job.UpdatedAt = store::FormatTime(t);
  job.TranscribedAt = transcribed;
  job.LastError.reset();
  job.LastErrorKind.clear();
  job.Progress = CompleteSnapshot();
  if (auto st = writeJob(s, job); !st) {
    // The job goes back to processing and true is still returned, so recoverOrphanLocked does not
    // requeue it. A later scan tries the recovery again.
    job = before;
    writeFailed(s, st.error());
    return true;
  }
  logLine(s, "Recovered interrupted worker; the transcript was complete, job closed");
  logLine(s, "Audio kept because the transcription was closed by the recovery");
  o_.Log->Info("jobs.recovered_complete", {logx::Session(s.ID)});
  forgetWaitsLocked(s.ID);
  emitUpdate(s.ID, job);
  emitSettled(s.ID, "complete", job);
  return true;
}

// Any failure of OpenID is reported as session-not-found. Layout 1 sessions are refused with the
// unreadable kind.
quillon::Result<store::Session> Manager::Impl::openForRequest(const std::string& id) {
  auto s = store::OpenID(o_.FS, dirSnapshot(), id);
  if (!s) return Fail(jobs::Error{protocol::KindSessionNotFound.Name, "There is no such session."});
  if (s->Layout == 1) {
    return Fail(jobs::Error{protocol::KindSessionUnreadable.Name,
                            "This session comes from the previous version and is read only."});
  }
  return std::move(*s);
}

// The probes run before mu_ is taken, so the wait does not hold the table. The loop stops early
// when the lock is free or when probing it fails.
QueueResult Manager::Impl::Enqueue(const std::string& session_id) {
  if (!Active()) return false;
  auto s = openForRequest(session_id);
  if (!s) return Fail(s.error());
  // The capture program releases its lock a moment after announcing the recording.
  for (int i = 0; i < kCaptureProbes; ++i) {
    auto held = s->CaptureLockHeld();
    if (!held || !*held) break;
    o_.Clock->After(kCaptureProbeWait)->Wait(Context::Background());
  }
  std::lock_guard lk(mu_);
  return enqueueLocked(*s);
}

// Returns true when the session is queued, already pending, running, or recovered to pending. It
// returns false for a held capture lock, a record that is complete or failed, a running session
// without a record, or an existing transcript.
QueueResult Manager::Impl::enqueueLocked(const store::Session& s) {
  const std::string& id = s.ID;
  auto cfg = config();
  if (!cfg) return Fail(jobs::Error{protocol::KindInternalError.Name, "The settings could not be read."});
  // A failed lock check is ignored here, and the request goes on.
  if (auto held = s.CaptureLockHeld(); held && *held) return false;
  auto info = s.Info();
  // An unreadable info file is refused without quarantine. Only a failed record read quarantines
  // the session here.
  if (!info) return Fail(Unreadable());
  auto rec = readJob(s);
  if (!rec) {
    quarantineLocked(s, rec.error());
    return Fail(Unreadable());
  }
  if (*rec) {
    // This check comes before the record is moved into the table, so the running job's entry is
    // not replaced by what is on disk.
    if (id == running_) return true;
    Job& job = jobs_[id] = std::move(**rec);
    if (job.State == StateProcessing) {
      recoverOrphanLocked(s, job);
      signalWake();
      return job.State == StatePending;
    }
    if (job.State == StatePending) {
      signalWake();
      return true;
    }
    return false;
  }
  if (id == running_) return false;
  auto q = queueNewLocked(s, *info, *cfg);
  if (q) return q;
  // A no-audio error reaches the requester as it is. Other failures are turned into unreadable or
  // internal errors below.
  if (const auto* je = As<jobs::Error>(q.error()); je != nullptr && je->Kind == protocol::KindNoAudio.Name)
    return Fail(*je);
  if (store::IsUnreadable(q.error())) {
    quarantineLocked(s, q.error());
    return Fail(Unreadable());
  }
  o_.Log->Warn("jobs.enqueue_failed", {logx::Session(id), logx::ErrType(q.error())});
  return Fail(jobs::Error{protocol::KindInternalError.Name, "The session could not be queued."});
}

QueueResult Manager::Impl::Retry(const std::string& session_id) {
  if (!Active()) return false;
  auto s = openForRequest(session_id);
  if (!s) return Fail(s.error());
  std::lock_guard lk(mu_);
  return retryLocked(*s);
}

// Unlike Enqueue, a held capture lock is an error here, and the request does not wait for it. For
// example, a failed job with 3 of 3 attempts becomes pending with 0 attempts and the current
// limit, say 5.
QueueResult Manager::Impl::retryLocked(const store::Session& s) {
  const std::string& id = s.ID;
  if (auto held = s.CaptureLockHeld(); held && *held) {
    return Fail(jobs::Error{protocol::KindAlreadyRecording.Name, "This session is being recorded."});
  }
  auto rec = readJob(s);
  if (!rec) {
    quarantineLocked(s, rec.error());
    return Fail(Unreadable());
  }
  if (!*rec) return Fail(jobs::Error{protocol::KindJobNotFailed.Name, "This session has no job to retry."});
  if (id == running_) return true;
  Job job = std::move(**rec);
  // If the recovery finds a finished transcript, the table gets the complete job and the request
  // is refused below as already transcribed.
  if (job.State == StateProcessing) {
    recoverOrphanLocked(s, job);
    jobs_[id] = job;
  }
  // A job still in processing here is one whose recovery write failed and was restored. It is put
  // back in the table as it is.
  if (job.State == StatePending || job.State == StateProcessing) {
    jobs_[id] = job;
    notBefore_.erase(id);
    envWaiting_.erase(id);
    signalWake();
    return true;
  }
  if (job.State == StateComplete)
    return Fail(jobs::Error{protocol::KindJobNotFailed.Name, "This session is already transcribed."});
  auto cfg = config();
  if (!cfg) return Fail(jobs::Error{protocol::KindInternalError.Name, "The settings could not be read."});
  // The previous failure kind is kept for the log line before it is cleared.
  const std::string old_kind = job.LastErrorKind;
  job.State = std::string(StatePending);
  job.Attempts = 0;
  job.MaxAttempts = cfg->MaxAttempts;
  job.LastError.reset();
  job.LastErrorKind.clear();
  job.Progress = QueuedSnapshot();
  job.UpdatedAt = store::FormatTime(now());
  // The table is updated only after the write succeeds, so a failed write leaves both the disk and
  // the table unchanged.
  if (auto st = writeJob(s, job); !st) {
    writeFailed(s, st.error());
    return Fail(jobs::Error{protocol::KindInternalError.Name, "The job could not be updated."});
  }
  jobs_[id] = job;
  forgetWaitsLocked(id);
  logLine(s, "Retry requested; the previous failure was " +
                 (old_kind.empty() ? std::string("unknown") : old_kind));
  o_.Log->Info("jobs.retried", {logx::Session(id)});
  emitUpdate(id, job);
  signalWake();
  return true;
}

}  // namespace quillon::jobs
