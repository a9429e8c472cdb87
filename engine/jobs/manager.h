#pragma once
// The job manager: owns the transcription jobs of one recordings folder (its .worker.lock, a table
// of job records with per-session timers and waiting marks) and runs one loop thread that follows
// the configured folder, rescans it, picks the next job and runs its attempt.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "engine/jobs/job.h"
#include "engine/logx/logx.h"
#include "engine/store/store.h"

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

class Manager : public std::enable_shared_from_this<Manager> {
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
  struct quarantined {
    std::string file;
    bool reported = false;
  };
  struct tracker;
  // The loop's wait: wake signal (at most one pending), timer, cancellation.
  struct WaitState {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;
    bool timerFired = false;
    std::uint64_t gen = 0;
    bool done = false;
    std::function<void(store::Duration)> onSleep;  // test hook: the loop is about to block
  };
  friend struct ManagerTestPeer;

  // Loop and folder.
  std::optional<jobs::Config> config();
  std::string dirSnapshot();
  void refreshLocked();
  void loop(Context ctx);
  std::pair<std::optional<std::string>, store::Duration> nextLocked(store::Time now);
  bool waitLoop(const Context& ctx, store::Duration wait);
  void signalWake();
  std::shared_ptr<store::FS> fs() { return o_.FS; }
  store::Time now() { return o_.Clock->Now(); }

  // Record, notifications, per-session log.
  void emitUpdate(const std::string& id, const Job& job);
  void emitSettled(const std::string& id, std::string_view outcome, const Job& job);
  void logLine(const store::Session& s, std::string_view text);
  void writeFailed(const store::Session& s, const quillon::Error& err);

  // Attempts.
  // Returns the error of a start write that failed (the attempt was then not counted).
  std::optional<quillon::Error> attempt(const Context& ctx, const store::Session& s);
  Status runPipeline(const Context& ctx, const Request& req, const std::shared_ptr<tracker>& t);
  void report(tracker& t, const jobs::Progress& p);
  void failAttemptLocked(const store::Session& s, Job& job, const quillon::Error& err);
  void waitForEnvironmentLocked(const store::Session& s, Job& job, const std::string& kind,
                                const std::string& message);
  void waitForDiskLocked(const store::Session& s, Job& job, bool write);
  void requeueForDiskLocked(const store::Session& s);
  void releaseForShutdownLocked(const store::Session& s, Job& job);
  void completeLocked(const store::Session& s, Job& job, const std::optional<jobs::Config>& cfg);

  // Scans, queueing, recovery.
  void scanLocked(bool initial);
  void examineLocked(const store::Session& s, const jobs::Config& cfg, bool initial);
  Status examineErr(const store::Session& s, const jobs::Config& cfg);
  void quarantineLocked(const store::Session& s, const quillon::Error& err);
  void recoverOrphanLocked(const store::Session& s, Job& job);
  bool recoverFinishedLocked(const store::Session& s, Job& job);
  QueueResult queueNewLocked(const store::Session& s, const store::SessionInfo& info,
                             const jobs::Config& cfg);
  QueueResult enqueueLocked(const store::Session& s);
  QueueResult retryLocked(const store::Session& s);
  quillon::Result<store::Session> openForRequest(const std::string& id);
  void forgetWaitsLocked(const std::string& id);

  Options o_;
  std::mutex mu_;
  std::string dir_;
  store::Lock lock_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, store::Time> notBefore_;
  std::map<std::string, quarantined> quarantine_;
  std::set<std::string> envWaiting_;
  std::set<std::string> envReported_;
  std::set<std::string> diskWaiting_;
  std::set<std::string> diskReported_;
  std::map<std::string, int> diskWaits_;
  std::string running_;
  std::optional<store::CaptureOptions> override_;
  std::shared_ptr<WaitState> ws_ = std::make_shared<WaitState>();
  CancelFunc cancel_;
  std::thread thread_;
  std::optional<store::Time> nextScan_;
  std::optional<store::Time> nextLogClean_;
};

std::shared_ptr<Manager> New(Options o);

}  // namespace quillon::jobs
