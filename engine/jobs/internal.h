#pragma once
// The job manager's state and steps, shared by its files (manager.cpp: loop and folder; attempt.cpp:
// one attempt; scan.cpp: scans, queueing and recovery).
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/jobs/manager.h"

namespace quillon::jobs {

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  explicit Impl(Options o);
  ~Impl();

  // What Manager offers, done here.
  void Start(const Context& ctx);
  void Stop(std::chrono::milliseconds limit);
  void Nudge();
  bool Active();
  std::vector<ListItem> List();
  QueueResult Enqueue(const std::string& session_id);
  QueueResult Retry(const std::string& session_id);
  SyncOutcome RunSyncWith(const Context& ctx, const store::Session& s, const store::CaptureOptions& options,
                          bool retry);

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
  // The pending record when the session may run now; otherwise nothing, with the session held
  // back, requeued, quarantined or dropped as its state asks.
  std::optional<Job> pendingRecordLocked(const store::Session& s);
  // Counts and announces the attempt; the error of a start write that failed.
  std::optional<quillon::Error> beginLocked(const store::Session& s, Job& job, store::Time t);
  Request requestFor(const store::Session& s, const store::SessionInfo& info, const Job& job) const;
  void settleLocked(const Context& ctx, const store::Session& s, Job& job, const Status& result,
                    const std::optional<jobs::Config>& cfg);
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
  // A record a scan made for a session without one, written after the folder has been examined.
  struct fresh {
    store::Session session;
    Job job;
  };
  // What the examination of a session reads of its state files, in its order: the session
  // description, then (when that reads) the capture lock, then (when free) the job record.
  struct stateFiles {
    quillon::Result<store::SessionInfo> info;
    quillon::Result<bool> held = false;
    quillon::Result<std::optional<Job>> rec;
  };
  static stateFiles readStateFiles(const store::Session& s);
  void scanLocked(bool initial);
  // Whether a scan examines the session (not the earlier product's, not running, and in a periodic
  // scan not complete).
  bool examinedLocked(const store::Session& s, bool initial);
  // With `batch`, a session that needs a new record is only prepared and added to it. With `read`,
  // the examination works on state files read beforehand.
  void examineLocked(const store::Session& s, const jobs::Config& cfg, bool initial,
                     std::vector<fresh>* batch = nullptr, stateFiles* read = nullptr);
  Status examineErr(const store::Session& s, const jobs::Config& cfg, std::vector<fresh>* batch = nullptr,
                    stateFiles* read = nullptr);
  void examineFailedLocked(const store::Session& s, const quillon::Error& err);
  void writeFreshLocked(std::vector<fresh>& batch);
  void quarantineLocked(const store::Session& s, const quillon::Error& err);
  void recoverOrphanLocked(const store::Session& s, Job& job);
  bool recoverFinishedLocked(const store::Session& s, Job& job);
  QueueResult queueNewLocked(const store::Session& s, const store::SessionInfo& info,
                             const jobs::Config& cfg);
  // The record to queue, or nothing when the session already has a transcript.
  quillon::Result<std::optional<Job>> newRecordLocked(const store::Session& s, const store::SessionInfo& info,
                                                      const jobs::Config& cfg);
  // After the record's first write (`written` its result): the job enters the table.
  QueueResult queuedLocked(const store::Session& s, Job& job, const Status& written);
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

}  // namespace quillon::jobs
