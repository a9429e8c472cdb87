#pragma once
// The job manager: owns the transcription jobs of one recordings folder (its .worker.lock, a table
// of job records with per-session timers and waiting marks) and runs one loop thread that follows
// the configured folder, rescans it, picks the next job and runs its attempt.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/jobs/job.h"
#include "core/logx/logx.h"
#include "core/store/store.h"

namespace quillon::jobs {

// The settings as the manager sees them, read again at each use.
struct Config {
  std::string RecordingsDir;  // absolute; empty: none
  std::int64_t MaxAttempts = 0;
  bool DeleteAudio = false;
  bool TranscriptionEnabled = false;
};

// Zero or empty values take the defaults noted; a negative RescanInterval switches rescans off.
struct Options {
  std::shared_ptr<store::FS> FS;                                 // required
  std::shared_ptr<store::Clock> Clock;                           // required
  std::function<quillon::Result<jobs::Config>()> Config;         // required
  std::shared_ptr<jobs::Pipeline> Pipeline;                      // required
  std::shared_ptr<Emitter> Emit;                                 // Discard
  std::shared_ptr<logx::Logger> Log;                             // a logger writing nowhere
  std::vector<std::string> AppDirs;                              // swept for stale temporary files
  store::Duration RescanInterval{};                              // 30 s
  std::function<store::Duration(std::int64_t attempt)> Backoff;  // DefaultBackoff
  store::Duration EnvWait{};                                     // 120 s
  store::Duration ProgressEvery{};                               // 250 ms
  store::Duration WriteEvery{};                                  // 2 s
  std::function<quillon::Result<std::uint64_t>(const std::string& dir)> FreeBytes;  // freeBytes
  store::Duration DiskWait{};                                                       // 15 s
};

// 5 s doubled per further attempt, at most 300 s.
store::Duration DefaultBackoff(std::int64_t attempt);
// Bytes available to unprivileged users on the file system of `dir`.
quillon::Result<std::uint64_t> freeBytes(const std::string& dir);

// The reason to keep a session's audio after completion, or empty when it may be deleted.
std::string DeletionBlocker(const store::Session& s, const std::optional<Job>& record);
Status deleteAudio(const store::Session& s);

// What the in-place command-line run ends with: the record as last read and an error.
struct SyncOutcome {
  std::optional<Job> Record;
  std::optional<quillon::Error> Err;
};

// What Enqueue and Retry answer: whether the session is queued, or a jobs::Error.
using QueueResult = quillon::Result<bool>;

class Manager {
 public:
  explicit Manager(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes and scans the folder when possible, then starts the loop thread.
  void Start(const Context& ctx);
  // Cancels the loop (a running attempt goes back to pending), waits for it at most `limit`
  // and releases the folder lock.
  void Stop(std::chrono::milliseconds limit);
  // Jobs waiting for the models run at the next pass; wakes the loop.
  void Nudge();
  bool Active();
  std::vector<ListItem> List();

  QueueResult Enqueue(const std::string& session_id);
  QueueResult Retry(const std::string& session_id);

  // The command line's in-place run of one session on the caller's thread, on a manager that
  // was built but not started.
  SyncOutcome RunSyncWith(const Context& ctx, const store::Session& s, const store::CaptureOptions& options,
                          bool retry);

 private:
  friend struct ManagerTestPeer;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<Manager> New(Options o);

}  // namespace quillon::jobs
