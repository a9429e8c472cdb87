// The manager driven end to end over real session folders, a manual clock and a scripted
// pipeline: the loop's waits are observed through the clock, never slept.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <future>

#include "core/store/test_util.h"
#include "engine/jobs/internal.h"

namespace quillon::jobs {

// Gives the tests access to the loop's wait state. It installs, under ws_->mu, the onSleep hook
// that waitLoop calls with its chosen wait just before blocking. Counting these calls is how the
// tests know the loop has gone idle without sleeping in real time.
struct ManagerTestPeer {
  static void OnSleep(Manager& m, std::function<void(store::Duration)> fn) {
    std::lock_guard lk(m.impl_->ws_->mu);
    m.impl_->ws_->onSleep = std::move(fn);
  }
};

namespace {

using namespace std::chrono_literals;
using store::testing::ReadText;
using store::testing::TempDir;
using store::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed start for the manual clock, so times written into records can be compared with
// FormatTime(kStart).
const store::Time kStart = store::Time{} + 1'780'000'000s;
// The most real time any test waits for the loop or a background run; it is reached only if
// something hangs.
constexpr auto kPatience = 10s;

// Every write of job.json is counted and may be made to fail.
class FaultFS final : public store::FS {
 public:
  // Every call is passed to the real OS file system; only Rename is intercepted.
  std::shared_ptr<store::FS> os = std::make_shared<store::OSFS>();
  std::mutex mu;
  int jobWrites = 0;
  int failedJobWrites = 0;
  std::optional<int> failJobWrites;  // errno for every job.json write
  std::string failSession;           // when set, only that session's job.json writes fail

  quillon::Result<store::FileInfo> Lstat(const std::string& p) override { return os->Lstat(p); }
  Status Mkdir(const std::string& p, std::uint32_t m) override { return os->Mkdir(p, m); }
  Status MkdirAll(const std::string& p, std::uint32_t m) override { return os->MkdirAll(p, m); }
  quillon::Result<std::unique_ptr<store::File>> OpenFile(const std::string& p, int f,
                                                         std::uint32_t m) override {
    return os->OpenFile(p, f, m);
  }
  quillon::Result<std::vector<store::DirEntry>> ReadDir(const std::string& p) override {
    return os->ReadDir(p);
  }
  Status Remove(const std::string& p) override { return os->Remove(p); }
  // Writes of job.json are seen here as renames onto a path ending in "/job.json". A failing write
  // removes the source file, counts the failure and returns the configured errno. A write that
  // goes through is counted in jobWrites.
  Status Rename(const std::string& from, const std::string& to) override {
    if (to.ends_with("/job.json")) {
      std::lock_guard lk(mu);
      // With failSession set, only paths containing "/<session>/" fail, so the other sessions of
      // the same folder write normally.
      if (failJobWrites && (failSession.empty() || to.find("/" + failSession + "/") != std::string::npos)) {
        (void)os->Remove(from);
        ++failedJobWrites;
        return Fail(quillon::Error::FromErrno(*failJobWrites, "rename"));
      }
      ++jobWrites;
    }
    return os->Rename(from, to);
  }
  quillon::Result<store::FileInfo> Stat(const std::string& p) override { return os->Stat(p); }
  Status SyncDir(const std::string& p) override { return os->SyncDir(p); }

  int Writes() {
    std::lock_guard lk(mu);
    return jobWrites;
  }
  int FailedWrites() {
    std::lock_guard lk(mu);
    return failedJobWrites;
  }
  void FailWrites(std::optional<int> code) {
    std::lock_guard lk(mu);
    failJobWrites = code;
  }
};

// Notifications in order, as short texts.
class Recorder final : public Emitter {
 public:
  // Gives "settled <id> <outcome>", with the error kind appended only when it is not empty, e.g.
  // "settled <id> pending disk_full".
  void Settled(const jobs::Settled& s) override {
    Add("settled " + s.SessionID + " " + s.Outcome + (s.LastErrorKind.empty() ? "" : " " + s.LastErrorKind));
  }
  // Gives "updated <id> <state> <phase or -> <attempts>", matching the strings expected throughout
  // the tests.
  void Updated(const jobs::Update& u) override {
    Add("updated " + u.SessionID + " " + u.State + " " + (u.Progress ? u.Progress->Phase : "-") + " " +
        std::to_string(u.Attempts));
  }
  // Take returns the events so far and clears them, while Peek copies them and leaves them in
  // place.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> Peek() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

using Step =
    std::function<quillon::Result<jobs::Result>(const Context&, const Request&, const ProgressFunc&)>;

// A step that always succeeds with an empty result.
Step Ok() {
  return [](const Context&, const Request&, const ProgressFunc&) -> quillon::Result<jobs::Result> {
    return jobs::Result{};
  };
}
// Fails with a jobs::Error of the given kind, which classify keeps, so the manager sees exactly
// that kind.
Step FailWith(std::string kind) {
  return [kind](const Context&, const Request&, const ProgressFunc&) -> quillon::Result<jobs::Result> {
    return Fail(jobs::Error{kind, "It went wrong: " + kind + "."});
  };
}

// Runs the scripted steps in order; once they are used up every run succeeds.
class Script final : public Pipeline {
 public:
  // Each request is recorded before its step runs, and the step runs outside mu_. A step that
  // blocks on its context therefore does not block Requests() or Push.
  quillon::Result<jobs::Result> Run(const Context& ctx, const Request& req,
                                    const ProgressFunc& progress) override {
    Step step = Ok();
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    return step(ctx, req, progress);
  }
  void Push(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Request> requests_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // The defaults for every test: the temporary folder is the recordings folder, three attempts,
  // transcription on.
  ManagerTest() {
    cfg.RecordingsDir = dir.path();
    cfg.MaxAttempts = 3;
    cfg.TranscriptionEnabled = true;
  }
  // Stops the loop within 2 s so that the loop thread no longer uses this fixture's members when
  // they are destroyed.
  ~ManagerTest() override {
    if (mgr) mgr->Stop(2000ms);
  }

  // A pending job and a manager as the command-line run uses it: no loop, no rescans, retries at once.
  store::Session PrepareCommandLineRun(const std::string& id) {
    WriteJob(id, R"({"state":"pending","attempts":0,"max_attempts":3})");
    Options o = MakeOptions();
    // A zero back-off makes counted failures run again at once, and a negative rescan interval
    // switches rescans off.
    o.Backoff = [](std::int64_t) { return store::Duration::zero(); };
    o.RescanInterval = -1s;
    mgr = New(o);
    return *store::Open(fs, dir / id);
  }

  Options MakeOptions() {
    Options o;
    o.FS = fs;
    o.Clock = clock;
    // The settings are read under mu, so a test can change cfg or configFails while the loop reads
    // them; configFails makes every read fail.
    o.Config = [this]() -> quillon::Result<jobs::Config> {
      std::lock_guard lk(mu);
      if (configFails) return Fail("config: unreadable");
      return cfg;
    };
    o.Pipeline = pipeline;
    o.Emit = events;
    // Log lines are kept in logLines for LogCount instead of being written out.
    o.Log = logx::New("engine", logx::WithWriter([this](std::string_view line) {
                        std::lock_guard lk(mu);
                        logLines.emplace_back(line);
                      }));
    o.RescanInterval = rescan;
    // Free space comes from the `free` field, which a test lowers or raises under mu.
    o.FreeBytes = [this](const std::string&) -> quillon::Result<std::uint64_t> {
      std::lock_guard lk(mu);
      return free;
    };
    return o;
  }

  // The hook counts every sleep and records its wait, then wakes WaitIdle through cv.
  void Build() {
    mgr = New(MakeOptions());
    ManagerTestPeer::OnSleep(*mgr, [this](store::Duration d) {
      std::lock_guard lk(mu);
      ++sleeps;
      lastWait = d;
      cv.notify_all();
    });
  }

  // Starts the manager and returns once its loop waits.
  void StartIdle() {
    // The sleep count is taken before Start, so the first idle after Start is the one waited for.
    Build();
    const int n = Sleeps();
    mgr->Start(Context::Background());
    WaitIdle(n);
  }

  int Sleeps() {
    std::lock_guard lk(mu);
    return sleeps;
  }
  // Waits until the loop has gone to sleep more than `n` times in all; returns the wait it chose.
  store::Duration WaitIdle(int n) {
    // EXPECT_TRUE rather than ASSERT_TRUE, so a timeout records a failure and still returns the
    // last wait.
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kPatience, [&] { return sleeps > n; })) << "the loop never went idle";
    return lastWait;
  }
  // Moves the clock on and waits for the loop to finish what became due.
  store::Duration Advance(store::Duration d) {
    // The count is taken before moving the clock, so a sleep that happened earlier cannot satisfy
    // the wait.
    const int n = Sleeps();
    clock->Advance(d);
    return WaitIdle(n);
  }
  // Runs `fn` (which wakes the loop) and waits for the loop to settle again.
  template <class F>
  store::Duration Wake(F&& fn) {
    const int n = Sleeps();
    fn();
    return WaitIdle(n);
  }
  store::Duration LastWait() {
    std::lock_guard lk(mu);
    return lastWait;
  }

  // Writes a layout-2 session.json whose options set the language "fr". With audio, it also writes
  // two non-empty track files, which makes the session eligible for a job.
  std::string Session(const std::string& id, bool audio = true) {
    WriteText(dir / (id + "/.brindle/session.json"),
              R"({"schema_version":2,"id":")" + id + R"(","options":{"language":"fr"}})");
    if (audio) {
      WriteText(dir / (id + "/audio/mic.caf"), "caff-mic");
      WriteText(dir / (id + "/audio/system.caf"), "caff-sys");
    }
    return id;
  }
  void WriteJob(const std::string& id, const std::string& body) {
    WriteText(dir / (id + "/.brindle/job.json"), body);
  }
  std::string JobText(const std::string& id) { return ReadText(dir / (id + "/.brindle/job.json")); }
  // On failure it records the failed expectations and returns a default Job, so the calling test
  // can go on.
  Job ReadJob(const std::string& id) {
    auto s = store::Open(fs, dir / id);
    EXPECT_TRUE(s.has_value());
    auto r = readJob(*s);
    EXPECT_TRUE(r.has_value() && r->has_value()) << id;
    return r && *r ? **r : Job{};
  }
  // Writes the three transcript files that the manager checks, with the given JSON as
  // transcript.json.
  void WriteTranscript(const std::string& id, const std::string& json) {
    WriteText(dir / (id + "/.brindle/transcripts/transcript.json"), json);
    WriteText(dir / (id + "/.brindle/transcripts/transcript.speakers.txt"), "ME: hi\n");
    WriteText(dir / (id + "/transcript.md"), "# hi\n");
  }
  // Splits transcribe.log into lines, as logLine writes them, each ending in a newline, and drops
  // the "[time] " prefix of each.
  std::vector<std::string> TranscribeLog(const std::string& id) {
    std::vector<std::string> out;
    std::string text = ReadText(dir / (id + "/.brindle/logs/transcribe.log"));
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      out.push_back(line.substr(line.find("] ") + 2));  // drop the time stamp
      pos = nl + 1;
    }
    return out;
  }
  // Counts the captured log lines that contain "event":"<name>".
  int LogCount(std::string_view event) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(logLines.begin(), logLines.end(), [&](const std::string& l) {
      return l.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos;
    }));
  }

  TempDir dir;
  std::shared_ptr<FaultFS> fs = std::make_shared<FaultFS>();
  std::shared_ptr<store::ManualClock> clock = std::make_shared<store::ManualClock>(kStart);
  std::shared_ptr<Script> pipeline = std::make_shared<Script>();
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  // One hour keeps the rescan timer from interfering. Tests about rescans set 30 s before Build.
  store::Duration rescan = 1h;  // out of the way unless a test is about rescans

  std::mutex mu;
  std::condition_variable cv;
  jobs::Config cfg;
  bool configFails = false;
  std::uint64_t free = 1'000'000'000'000;
  std::vector<std::string> logLines;
  int sleeps = 0;
  store::Duration lastWait{};
  std::shared_ptr<Manager> mgr;
};

// A new session without job.json is found by the first scan and queued at 0 attempts. It runs once
// with the session's language and completes at kStart, since the clock never moves. Its log has
// three lines, and List drops it because it is complete.
TEST_F(ManagerTest, NewSessionIsQueuedAndCompleted) {
  Session("2026-01-01T10-00-00");
  StartIdle();
  EXPECT_THAT(events->Take(), ElementsAre("updated 2026-01-01T10-00-00 pending queued 0",
                                          "updated 2026-01-01T10-00-00 processing starting 1",
                                          "updated 2026-01-01T10-00-00 complete complete 1",
                                          "settled 2026-01-01T10-00-00 complete"));
  Job j = ReadJob("2026-01-01T10-00-00");
  EXPECT_EQ(j.State, "complete");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.CompletedAt, store::FormatTime(kStart));
  EXPECT_EQ(j.TranscribedAt, store::FormatTime(kStart));
  ASSERT_TRUE(j.Options.has_value());
  EXPECT_EQ(j.Options->Language, "fr");
  EXPECT_THAT(TranscribeLog("2026-01-01T10-00-00"),
              ElementsAre("Session queued", "Processing attempt 1/3", "Transcription complete"));
  ASSERT_EQ(pipeline->Requests().size(), 1u);
  EXPECT_EQ(pipeline->Requests()[0].Attempt, 1);
  EXPECT_EQ(pipeline->Requests()[0].Options.Language, "fr");
  EXPECT_TRUE(mgr->List().empty());
  // Nothing pending: the loop sleeps until the rescan.
  EXPECT_EQ(LastWait(), rescan);
}

// Each row scripts the pipeline's outcomes; the loop's wait before each further attempt must be
// the back-off or wait of that outcome, and an attempt that is not counted must give it back.
struct FailureCase {
  std::string name;
  std::vector<std::string> kinds;  // outcomes of the attempts, in order; then success
  // The MaxAttempts the settings report for this row.
  std::int64_t max;
  std::vector<store::Duration> waits;  // the loop's wait after each failure
  bool counted;                        // the failures count as attempts and show as "retrying"
  std::string final_state;
  std::int64_t final_attempts;
  std::vector<std::string> settled;  // every job.settled of the run
};

class FailureTest : public ManagerTest, public ::testing::WithParamInterface<FailureCase> {};

// For each listed wait, the record is checked mid-way: pending, with attempts counted or not. The
// clock is then moved 1 ms short of the wait to show that nothing runs early, and the last 1 ms
// lets the next attempt run. The settled outcomes are gathered without their ids.
TEST_P(FailureTest, RetriesOrWaitsWithoutCounting) {
  const FailureCase& c = GetParam();
  cfg.MaxAttempts = c.max;
  const std::string id = Session("2026-02-01T10-00-00");
  for (const auto& k : c.kinds) pipeline->Push(FailWith(k));
  StartIdle();
  for (std::size_t i = 0; i < c.waits.size(); ++i) {
    EXPECT_EQ(LastWait(), c.waits[i]) << "after failure " << i + 1;
    const Job mid = ReadJob(id);
    EXPECT_EQ(mid.State, "pending");
    if (c.counted) {
      EXPECT_EQ(mid.Attempts, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(mid.Progress.Phase, "retrying");
      ASSERT_EQ(mgr->List().size(), 1u);
      EXPECT_EQ(mgr->List()[0].State, "retrying");
    } else {
      EXPECT_EQ(mid.Attempts, 0);
    }
    // Just short of the wait nothing runs.
    clock->Advance(c.waits[i] - 1ms);
    EXPECT_EQ(pipeline->Requests().size(), i + 1);
    Advance(1ms);
  }
  const Job j = ReadJob(id);
  EXPECT_EQ(j.State, c.final_state);
  EXPECT_EQ(j.Attempts, c.final_attempts);
  std::vector<std::string> settled;
  for (const auto& e : events->Take()) {
    // After "settled " (8 characters) comes the id; the text after the next space is "<outcome>[
    // <kind>]".
    if (e.starts_with("settled ")) settled.push_back(e.substr(e.find(' ', 8) + 1));
  }
  EXPECT_EQ(settled, c.settled);
  if (c.final_state == "failed") {
    EXPECT_EQ(j.Progress.Phase, "failed");
    EXPECT_EQ(j.LastErrorKind, c.kinds.back());
    // No further attempt is scheduled: the loop sleeps until the rescan.
    EXPECT_GT(LastWait(), 300s);
    ASSERT_EQ(mgr->List().size(), 1u);
    EXPECT_EQ(mgr->List()[0].State, "failed");
  }
}

// retried: back-offs of 5 s and 10 s (DefaultBackoff of attempts 1 and 2), then success as attempt
// 3. final: three counted failures of three allowed end in failed with no further wait. models:
// two model waits of 120 s leave attempts at 1, and only the first sends a settled. disk: disk
// waits of 15, 30 and 60 s double from DiskWait without counting, again settling only once.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(FailureCase{"retried",
                                  {"internal_error", "internal_error"},
                                  3,
                                  {5s, 10s},
                                  true,
                                  "complete",
                                  3,
                                  {"pending internal_error", "pending internal_error", "complete"}},
                      FailureCase{"final",
                                  {"boom", "boom", "boom"},
                                  3,
                                  {5s, 10s},
                                  true,
                                  "failed",
                                  3,
                                  {"pending boom", "pending boom", "failed boom"}},
                      // A session without audio stays so: no retry.
                      FailureCase{"no_audio", {"no_audio"}, 3, {}, true, "failed", 1, {"failed no_audio"}},
                      FailureCase{"models",
                                  {"model_missing", "not_implemented"},
                                  3,
                                  {120s, 120s},
                                  false,
                                  "complete",
                                  1,
                                  {"pending model_missing", "complete"}},
                      FailureCase{"disk",
                                  {"disk_full", "disk_full", "disk_full"},
                                  3,
                                  {15s, 30s, 60s},
                                  false,
                                  "complete",
                                  1,
                                  {"pending disk_full", "complete"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Session a is older, so it comes first in byte order. It fails with model_missing and waits 120
// s; b fails with internal_error and backs off 5 s, so the loop waits 5 s. Nudge clears only a's
// wait, so a runs as the third request and completes. b stays pending, still 5 s away because the
// clock never moved.
TEST_F(ManagerTest, NudgeEndsAWaitForModelsButNotABackoff) {
  const std::string a = Session("2026-01-01T10-00-00");
  const std::string b = Session("2026-01-02T10-00-00");
  pipeline->Push(FailWith("model_missing"));
  pipeline->Push(FailWith("internal_error"));
  StartIdle();
  EXPECT_EQ(LastWait(), 5s);  // b's back-off comes before a's 120 s
  Wake([&] { mgr->Nudge(); });
  ASSERT_EQ(pipeline->Requests().size(), 3u);
  EXPECT_EQ(pipeline->Requests()[2].Session.ID, a);
  EXPECT_EQ(ReadJob(a).State, "complete");
  EXPECT_EQ(ReadJob(b).State, "pending");
  EXPECT_EQ(LastWait(), 5s);
}

// The first attempt runs and fails with disk_full. While free space stays at 99'999'999 bytes,
// each 15 s check holds the job back without running the pipeline or logging jobs.waiting_for_disk
// again. At 100'000'000 bytes the next check lets it run and complete.
TEST_F(ManagerTest, LowDiskHoldsTheJobBackQuietly) {
  const std::string id = Session("2026-01-01T10-00-00");
  pipeline->Push(FailWith("disk_full"));
  free = 99'999'999;
  StartIdle();
  EXPECT_EQ(LastWait(), 15s);
  const int logged = LogCount("jobs.waiting_for_disk");
  EXPECT_EQ(Advance(15s), 15s);
  EXPECT_EQ(Advance(15s), 15s);
  EXPECT_EQ(pipeline->Requests().size(), 1u);
  EXPECT_EQ(LogCount("jobs.waiting_for_disk"), logged);
  {
    std::lock_guard lk(mu);
    free = 100'000'000;
  }
  Advance(15s);
  EXPECT_EQ(pipeline->Requests().size(), 2u);
  EXPECT_EQ(ReadJob(id).State, "complete");
}

// The first session's attempt takes the capture lock of the second session, as a recording would.
// The second session is then held back untouched: its job.json is unchanged, no event names it,
// and the loop checks again after 30 s rather than the 1 h rescan. Once released, the next check
// runs it.
TEST_F(ManagerTest, SessionBeingRecordedIsHeldBack) {
  const std::string first = Session("2026-01-01T10-00-00");
  const std::string id = Session("2026-01-02T10-00-00");
  WriteJob(id, R"({"state":"pending","attempts":0,"max_attempts":3})");
  const std::string before = JobText(id);
  // The recorder takes the second session again while the first one is transcribed.
  std::optional<store::Lock> lock;
  pipeline->Push([&](const Context&, const Request&, const ProgressFunc&) -> quillon::Result<jobs::Result> {
    auto l = store::AcquireCaptureLock(dir / id);
    EXPECT_TRUE(l.has_value());
    if (l) lock = std::move(*l);
    return jobs::Result{};
  });
  StartIdle();
  EXPECT_EQ(ReadJob(first).State, "complete");
  EXPECT_EQ(LastWait(), 30s);
  EXPECT_EQ(JobText(id), before);
  for (const auto& e : events->Take()) EXPECT_THAT(e, Not(HasSubstr(id)));
  ASSERT_TRUE(lock && lock->Release().has_value());
  Advance(30s);
  EXPECT_EQ(ReadJob(id).State, "complete");
}

// Three records are found "processing" at start, as after a crash, with DeleteAudio on. "left"
// goes back to pending with its attempt kept and runs as attempt 2. "none" has no attempts left
// and becomes failed engine_crashed, keeping its progress. "done" already has a transcript and is
// closed as complete without running. Both completions keep their audio.
TEST_F(ManagerTest, CrashRecovery) {
  struct Case {
    std::string name;
    std::int64_t attempts;
    bool transcript;
    std::vector<std::string> log;
    std::vector<std::string> first_events;
    std::string state_after_start;
  };
  const Case cases[] = {
      {"left",
       1,
       false,
       {"Recovered interrupted worker", "Processing attempt 2/3", "Transcription complete",
        "Audio kept because there is no transcript"},
       {"updated pending queued 1", "updated processing starting 2"},
       "complete"},
      {"none",
       3,
       false,
       {"Recovered interrupted worker; no attempts left: The engine stopped while processing this session "
        "and no "
        "attempts are left."},
       {"updated failed failed 3", "settled failed engine_crashed"},
       "failed"},
      {"done",
       2,
       true,
       {"Recovered interrupted worker; the transcript was complete, job closed",
        "Audio kept because the transcription was closed by the recovery"},
       {"updated complete complete 2", "settled complete"},
       "complete"},
  };
  cfg.DeleteAudio = true;
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const std::string id = Session("2026-03-01T10-00-00-" + c.name);
    ids.push_back(id);
    const std::string started = store::FormatTime(kStart - 1h);
    WriteJob(id, R"({"state":"processing","attempts":)" + std::to_string(c.attempts) +
                     R"(,"max_attempts":3,"started_at":")" + started +
                     R"(","progress":{"phase":"transcribing_system","fraction":0.4}})");
    if (c.transcript) WriteTranscript(id, R"({"segments":[{"text":"hi"}]})");
  }
  StartIdle();
  std::map<std::string, std::vector<std::string>> per;
  // Each event "<kind> <id> <rest>" is filed under its id, with the id cut out of the text.
  for (const auto& e : events->Take()) {
    const std::size_t a = e.find(' ') + 1;
    const std::size_t b = e.find(' ', a);
    per[e.substr(a, b - a)].push_back(e.substr(0, a) + e.substr(b + 1));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& got = per[ids[i]];
    ASSERT_GE(got.size(), c.first_events.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.first_events.size()), c.first_events);
    EXPECT_EQ(TranscribeLog(ids[i]), c.log);
    const Job j = ReadJob(ids[i]);
    EXPECT_EQ(j.State, c.state_after_start);
  }
  const Job crashed = ReadJob(ids[1]);
  EXPECT_EQ(crashed.LastErrorKind, "engine_crashed");
  EXPECT_EQ(crashed.Progress.Fraction, 0.4);
  // The recovered transcript keeps its audio even though deletion is on.
  EXPECT_TRUE(std::filesystem::exists(dir / (ids[2] + "/audio/mic.caf")));
  EXPECT_EQ(ReadJob(ids[2]).AudioDeletedAt, "");
  // Only the job that had attempts left ran, as its second attempt.
  ASSERT_EQ(pipeline->Requests().size(), 1u);
  EXPECT_EQ(pipeline->Requests()[0].Attempt, 2);
}

// An unreadable job.json gives one settled "unreadable session_unreadable" and a single quarantine
// log line. Three later rescans report nothing, List leaves the session out, and Enqueue refuses
// it. After the file is repaired, the next rescan lifts the quarantine and the job runs to
// completion.
TEST_F(ManagerTest, UnreadableJobIsQuarantinedOnceAndLiftedWhenRepaired) {
  rescan = 30s;
  const std::string id = Session("2026-01-01T10-00-00");
  WriteJob(id, "{not json");
  StartIdle();
  EXPECT_THAT(events->Take(), ElementsAre("settled 2026-01-01T10-00-00 unreadable session_unreadable"));
  for (int i = 0; i < 3; ++i) Advance(30s);
  EXPECT_TRUE(events->Take().empty());
  EXPECT_EQ(LogCount("jobs.quarantined"), 1);
  EXPECT_THAT(TranscribeLog(id), ElementsAre(HasSubstr("State file unreadable: job.json (")));
  EXPECT_TRUE(mgr->List().empty());
  EXPECT_FALSE(mgr->Enqueue(id).has_value());

  WriteJob(id, R"({"state":"pending","attempts":0,"max_attempts":3})");
  Advance(30s);
  EXPECT_EQ(LogCount("jobs.unquarantined"), 1);
  EXPECT_EQ(ReadJob(id).State, "complete");
}

// "failed" has used 3 of 3 attempts and "done" is complete. "none" has a transcript but no record.
// "held" is pending behind a 5 s back-off after an internal_error. Retry refuses the first three
// kinds with their sentences. It runs "held" at once with only two job.json writes, and it
// requeues "failed" under the current settings.
TEST_F(ManagerTest, RetryRequests) {
  const std::string failed = Session("2026-01-01T10-00-00");
  const std::string done = Session("2026-01-02T10-00-00");
  const std::string none = Session("2026-01-03T10-00-00");
  const std::string held = Session("2026-01-04T10-00-00");
  WriteJob(failed,
           R"({"state":"failed","attempts":3,"max_attempts":3,"last_error":"x","last_error_kind":"boom"})");
  WriteJob(done, R"({"state":"complete","attempts":1,"max_attempts":3})");
  WriteTranscript(none, R"({"segments":[]})");  // has a transcript, so it is never queued
  pipeline->Push(FailWith("internal_error"));   // the held job: back-off of 5 s
  StartIdle();
  ASSERT_EQ(pipeline->Requests().size(), 1u);
  EXPECT_EQ(LastWait(), 5s);
  events->Take();

  struct Case {
    std::string id, kind, message;
  };
  const Case refused[] = {
      {done, "job_not_failed", "This session is already transcribed."},
      {none, "job_not_failed", "This session has no job to retry."},
      {"nope", "session_not_found", "There is no such session."},
  };
  for (const auto& c : refused) {
    auto r = mgr->Retry(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    const auto* je = As<jobs::Error>(r.error());
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(je->Kind, c.kind);
    EXPECT_EQ(je->Message, c.message);
  }

  // A pending job held back by its back-off runs at once, nothing written.
  const int writes = fs->Writes();
  Wake([&] { EXPECT_TRUE(mgr->Retry(held).value()); });
  EXPECT_EQ(ReadJob(held).State, "complete");
  EXPECT_EQ(fs->Writes(), writes + 2);  // only the attempt's start and completion

  // The retried job takes the new maximum of 5 and starts counting again, so its failing run is
  // attempt 1/5 and it stays pending.
  cfg.MaxAttempts = 5;
  pipeline->Push(FailWith("internal_error"));
  Wake([&] { EXPECT_TRUE(mgr->Retry(failed).value()); });
  const Job j = ReadJob(failed);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.MaxAttempts, 5);
  EXPECT_THAT(TranscribeLog(failed), ElementsAre("Retry requested; the previous failure was boom",
                                                 "Processing attempt 1/5", HasSubstr("Attempt failed: ")));
}

// The manager is built but never started, so it holds no folder. A processing record at 3/3, run
// with retry, is first closed as failed engine_crashed, then requeued from 0 attempts and run to
// completion; the events show both steps in order.
TEST_F(ManagerTest, RetryOfAnInterruptedLastAttemptFailsItThenRequeues) {
  Build();  // never started: no folder, so drive the locked paths through the command-line run
  const std::string id = Session("2026-01-01T10-00-00");
  WriteJob(id, R"({"state":"processing","attempts":3,"max_attempts":3,"started_at":"2026-01-01T10:00:00Z"})");
  auto s = *store::Open(fs, dir / id);
  auto out = mgr->RunSyncWith(Context::Background(), s, {}, true);
  ASSERT_FALSE(out.Err.has_value()) << out.Err->Text();
  EXPECT_EQ(out.Record->State, "complete");
  EXPECT_THAT(events->Take(),
              ElementsAre("updated " + id + " failed failed 3", "settled " + id + " failed engine_crashed",
                          "updated " + id + " pending queued 0", "updated " + id + " processing starting 1",
                          "updated " + id + " complete complete 1", "settled " + id + " complete"));
}

// Enqueue answers false while no folder is held, and Start holds none while the settings are
// unreadable. After a Nudge with readable settings the folder is taken, and with transcription
// disabled the fresh session completes without a pipeline call. Enqueue then answers false for
// complete or transcribed sessions and no_audio for one without tracks. Zero-byte tracks are still
// queued, and an already pending session costs no extra write.
TEST_F(ManagerTest, EnqueueAnswers) {
  const std::string fresh = Session("2026-01-01T10-00-00");
  const std::string silent = Session("2026-01-02T10-00-00", false);
  const std::string transcribed = Session("2026-01-03T10-00-00");
  WriteTranscript(transcribed, R"({"segments":[]})");
  Build();
  EXPECT_FALSE(mgr->Enqueue(fresh).value());  // no folder taken yet
  configFails = true;
  const int n = Sleeps();
  mgr->Start(Context::Background());
  WaitIdle(n);
  EXPECT_FALSE(mgr->Active());
  {
    std::lock_guard lk(mu);
    configFails = false;
  }
  cfg.TranscriptionEnabled = false;
  Wake([&] { mgr->Nudge(); });
  ASSERT_TRUE(mgr->Active());
  EXPECT_EQ(ReadJob(fresh).State, "complete");
  EXPECT_THAT(TranscribeLog(fresh),
              ElementsAre("Session queued", "Processing attempt 1/3",
                          "Transcription disabled by configuration", "Transcription complete"));
  EXPECT_TRUE(pipeline->Requests().empty());

  EXPECT_FALSE(mgr->Enqueue(fresh).value());        // complete
  EXPECT_FALSE(mgr->Enqueue(transcribed).value());  // has a transcript, no job
  auto r = mgr->Enqueue(silent);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(As<jobs::Error>(r.error())->Kind, "no_audio");

  cfg.TranscriptionEnabled = true;
  // Tracks that a failing disk left at 0 bytes are track files all the same: the session is
  // queued, and its attempt is what finds there is no audio.
  const std::string lost = Session("2026-01-05T10-00-00", false);
  WriteText(dir / (lost + "/audio/mic.caf"), "");
  WriteText(dir / (lost + "/audio/system.caf"), "");
  pipeline->Push(FailWith("no_audio"));
  Wake([&] { EXPECT_TRUE(mgr->Enqueue(lost).value()); });
  EXPECT_EQ(ReadJob(lost).State, "failed");

  // A second announcement of a pending session writes nothing.
  const std::string again = Session("2026-01-04T10-00-00");
  WriteJob(again, R"({"state":"pending","attempts":0,"max_attempts":3})");
  const int writes = fs->Writes();
  Wake([&] { EXPECT_TRUE(mgr->Enqueue(again).value()); });
  EXPECT_EQ(fs->Writes(), writes + 2);  // the attempt's start and completion only
  EXPECT_EQ(ReadJob(again).State, "complete");
}

// Six completions with DeleteAudio on. Only a transcript with segments and no warnings (a null
// warnings field counts as none) deletes the audio and sets AudioDeletedAt. The others keep their
// audio, and the last log line gives the reason. Deletion removes the track files and an emptied
// audio folder, but a foreign file keeps the folder; session.json and transcript.md always stay.
TEST_F(ManagerTest, CompletionDeletesAudioOnlyAfterACleanTranscript) {
  struct Case {
    std::string name, transcript;
    bool deleted;
    std::string reason;
  };
  const Case cases[] = {
      {"clean", R"({"segments":[{"text":"hi"}],"warnings":[]})", true, ""},
      {"warn", R"({"segments":[{"text":"hi"}],"warnings":["clipped"]})", false,
       "the transcript has warnings"},
      {"empty", R"({"segments":[]})", false, "the transcript is empty"},
      {"broken", R"({"segments":{}})", false, "the transcript cannot be read"},
      {"none", "", false, "there is no transcript"},
      {"extra", R"({"segments":[{"text":"hi"}],"warnings":null})", true, ""},
  };
  cfg.DeleteAudio = true;
  Build();
  std::vector<std::string> ids;
  std::map<std::string, std::string> transcripts;
  for (const auto& c : cases) {
    const std::string id = Session("2026-04-01T10-00-00-" + c.name);
    ids.push_back(id);
    transcripts[id] = c.transcript;
    pipeline->Push([this, &transcripts](const Context&, const Request& req,
                                        const ProgressFunc&) -> quillon::Result<jobs::Result> {
      if (const std::string& t = transcripts.at(req.Session.ID); !t.empty())
        WriteTranscript(req.Session.ID, t);
      return jobs::Result{};
    });
  }
  // Something else in the audio folder keeps the folder.
  WriteText(dir / (ids[5] + "/audio/notes.txt"), "mine");
  const int n = Sleeps();
  mgr->Start(Context::Background());
  WaitIdle(n);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const Job j = ReadJob(ids[i]);
    EXPECT_EQ(j.State, "complete");
    EXPECT_EQ(!std::filesystem::exists(dir / (ids[i] + "/audio/mic.caf")), c.deleted);
    EXPECT_EQ(!j.AudioDeletedAt.empty(), c.deleted);
    const auto log = TranscribeLog(ids[i]);
    EXPECT_EQ(log.back(),
              c.deleted ? "Audio deleted after a clean transcription" : "Audio kept because " + c.reason);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / (ids[0] + "/audio")));
  EXPECT_TRUE(std::filesystem::exists(dir / (ids[5] + "/audio/notes.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir / (ids[5] + "/audio/system.caf")));
  EXPECT_TRUE(std::filesystem::exists(dir / (ids[0] + "/.brindle/session.json")));
  EXPECT_TRUE(std::filesystem::exists(dir / (ids[0] + "/transcript.md")));
}

// The pipeline reports progress, then blocks until its context is canceled and fails with
// "canceled". Stop hands the job back untouched in count: still pending at 1 attempt, progress
// reset to the queued snapshot, last error kept. No event is sent, jobs.released is logged once,
// and the folder lock is free.
TEST_F(ManagerTest, StopReleasesTheRunningJobWithoutCountingIt) {
  const std::string id = Session("2026-01-01T10-00-00");
  WriteJob(
      id,
      R"({"state":"pending","attempts":1,"max_attempts":3,"last_error":"Recovered after interrupted worker"})");
  std::promise<void> running;
  pipeline->Push(
      [&](const Context& ctx, const Request&, const ProgressFunc& progress) -> quillon::Result<jobs::Result> {
        progress({"transcribing_microphone", 0.3, "Working", false});
        running.set_value();
        ctx.Wait();
        return Fail(jobs::Error{"canceled", "The worker was stopped."});
      });
  Build();
  mgr->Start(Context::Background());
  running.get_future().wait();
  events->Take();
  mgr->Stop(2000ms);
  EXPECT_FALSE(mgr->Active());
  EXPECT_TRUE(events->Take().empty());
  const Job j = ReadJob(id);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.Progress, QueuedSnapshot());
  EXPECT_EQ(j.LastError, "Recovered after interrupted worker");
  EXPECT_EQ(LogCount("jobs.released"), 1);
  EXPECT_THAT(TranscribeLog(id), ElementsAre("Processing attempt 2/3"));
  // The folder lock is free again for the next engine.
  EXPECT_TRUE(store::TryLock(dir / ".worker.lock").has_value());
  // Already stopped, so the fixture's destructor has no manager to stop a second time.
  mgr.reset();
}

// Updates are sent at most every 250 ms and records written at most every 2 s within a phase,
// while a change of phase sends and writes at once. The times since the last write add up as
// 0+100+200+1000+800 = 2100 ms at the fifth report, which is why that one writes. An unknown phase
// is shown as "working", so a following "working" report is no change of phase.
TEST_F(ManagerTest, ProgressIsThrottledPerPhase) {
  const std::string id = Session("2026-01-01T10-00-00");
  // Each report: time since the previous one, phase; then whether a job.updated and a write follow.
  struct Report {
    store::Duration after;
    std::string phase;
    bool sent, written;
  };
  const std::vector<Report> reports = {
      {0ms, "loading_models", true, true},  // new phase
      {100ms, "loading_models", false, false},
      {200ms, "loading_models", true, false},  // 300 ms since the last sent
      {1000ms, "loading_models", true, false},
      {800ms, "loading_models", true, true},          // 2.1 s since the last write
      {10ms, "transcribing_microphone", true, true},  // phase change: at once
      {10ms, "Bad Phase", true, true},                // shown as "working", a new phase
      {10ms, "working", false, false},
  };
  // Taken inside the pipeline, right after each report, because throttling is decided when
  // progress is called.
  std::vector<std::pair<std::size_t, int>> seen;  // (events, writes) after each report
  pipeline->Push(
      [&](const Context&, const Request&, const ProgressFunc& progress) -> quillon::Result<jobs::Result> {
        for (const auto& r : reports) {
          clock->Advance(r.after);
          progress({r.phase, 1.7, "detail", false});
          seen.emplace_back(events->Peek().size(), fs->Writes());
        }
        return jobs::Result{};
      });
  StartIdle();
  ASSERT_EQ(seen.size(), reports.size());
  std::size_t ev = 0;
  int wr = 0;
  // Before the first report: queued, starting; two writes (new job, start).
  ev = 2;
  wr = 2;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    ev += reports[i].sent ? 1 : 0;
    wr += reports[i].written ? 1 : 0;
    EXPECT_EQ(seen[i].first, ev);
    EXPECT_EQ(seen[i].second, wr);
  }
  const auto all = events->Take();
  EXPECT_EQ(all[2], "updated " + id + " processing loading_models 1");
  // The last three events are the final progress update, the completion update and settled. The
  // last progress update sent is the "Bad Phase" report shown as working, since the final
  // "working" report was throttled.
  EXPECT_EQ(all[all.size() - 3], "updated " + id + " processing working 1");
}

// Another holder of .worker.lock leaves the manager without a folder, and it logs
// jobs.worker_lock_busy. The 30 s rescan timer keeps running anyway, and each pass tries the lock
// again. After the other holder lets go, the next pass takes the folder and completes the job.
TEST_F(ManagerTest, BusyFolderIsRetriedOnTheRescanTimer) {
  rescan = 30s;
  const std::string id = Session("2026-01-01T10-00-00");
  auto other = store::TryLock(dir / ".worker.lock");
  ASSERT_TRUE(other.has_value());
  StartIdle();
  EXPECT_FALSE(mgr->Active());
  EXPECT_GE(LogCount("jobs.worker_lock_busy"), 1);
  EXPECT_EQ(LastWait(), 30s);  // a timer keeps running although no folder is held
  EXPECT_EQ(Advance(30s), 30s);
  EXPECT_FALSE(mgr->Active());
  ASSERT_TRUE(other->Release().has_value());
  Advance(30s);
  EXPECT_TRUE(mgr->Active());
  EXPECT_EQ(ReadJob(id).State, "complete");
}

// One attempt allowed, so session a fails and stays listed. When the settings name a second folder
// and the loop is nudged, the first folder's lock and table are dropped, the second folder is
// taken, and its only session runs to completion.
TEST_F(ManagerTest, FolderChangeSwitchesTables) {
  TempDir second;
  const std::string a = Session("2026-01-01T10-00-00");
  pipeline->Push(FailWith("boom"));
  cfg.MaxAttempts = 1;
  StartIdle();
  ASSERT_EQ(mgr->List().size(), 1u);
  WriteText(second / "2026-05-01T10-00-00/.brindle/session.json", R"({"schema_version":2})");
  WriteText(second / "2026-05-01T10-00-00/audio/mic.caf", "caff");
  {
    std::lock_guard lk(mu);
    cfg.RecordingsDir = second.path();
  }
  Wake([&] { mgr->Nudge(); });
  EXPECT_TRUE(mgr->List().empty());  // the new session completed; the old table is gone
  EXPECT_TRUE(store::TryLock(dir / ".worker.lock").has_value());
  EXPECT_FALSE(store::TryLock(second / ".worker.lock").has_value());
  EXPECT_EQ(pipeline->Requests().back().Session.ID, "2026-05-01T10-00-00");
}

// With every job.json write failing with EIO, the run's first write fails. The run ends with that
// Errno error at 0 attempts, and the pipeline is never called. With writes working and zero
// back-off, three counted failures follow at once and end in failed. The options passed in set the
// speaker count, while the session's own language is kept.
TEST_F(ManagerTest, CommandLineRunEndsInsteadOfSpinningOnFailedStartWrites) {
  const std::string id = Session("2026-01-01T10-00-00");
  store::Session s = PrepareCommandLineRun(id);

  fs->FailWrites(EIO);
  auto out = mgr->RunSyncWith(Context::Background(), s, {}, false);
  ASSERT_TRUE(out.Err.has_value());
  ASSERT_NE(As<Errno>(*out.Err), nullptr);
  EXPECT_EQ(As<Errno>(*out.Err)->code, EIO);
  EXPECT_TRUE(pipeline->Requests().empty());
  EXPECT_EQ(out.Record->Attempts, 0);

  // Counted failures follow one another at once and end in "failed".
  fs->FailWrites(std::nullopt);
  for (int i = 0; i < 3; ++i) pipeline->Push(FailWith("boom"));
  store::CaptureOptions over;
  over.NumSpeakers = 4;
  out = mgr->RunSyncWith(Context::Background(), s, over, false);
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Record->State, "failed");
  EXPECT_EQ(out.Record->Attempts, 3);
  ASSERT_EQ(pipeline->Requests().size(), 3u);
  EXPECT_EQ(pipeline->Requests()[0].Options.NumSpeakers, 4);
  EXPECT_EQ(pipeline->Requests()[0].Options.Language, "fr");
}

// A first scan writes the new records of many sessions side by side; each session must still end
// as its own write says, and the queueing notices come in the folder's order.
TEST_F(ManagerTest, FirstScanOfManySessionsQueuesEachAsItsWriteSays) {
  std::vector<std::string> ids;
  // Forty sessions whose zero-padded minute field makes the byte order match the creation order.
  for (int i = 0; i < 40; ++i) ids.push_back(Session(fmt::format("2026-01-01T10-{:02}-00", i)));
  const std::string broken = ids[7], other = ids[23];
  // Only the session at index 7 has its writes fail. It is skipped with jobs.examine_failed logged
  // and gets neither a job.json nor a queued notice; the other 39 are queued in folder order.
  fs->failSession = broken;
  fs->FailWrites(EIO);
  Build();
  // The pipeline never runs here: only what the scan did is seen.
  pipeline->Push(
      [](const Context& ctx, const Request&, const ProgressFunc&) -> quillon::Result<jobs::Result> {
        ctx.Wait();
        return Fail(*ctx.Err());
      });
  // No wait for idle: Start returns only after the first scan, and the first job then stays
  // running inside the blocking pipeline.
  mgr->Start(Context::Background());
  std::vector<std::string> queued;
  for (const std::string& e : events->Peek()) {
    if (e.find(" pending queued 0") != std::string::npos) queued.push_back(e.substr(8, 19));
  }
  std::vector<std::string> want = ids;
  std::erase(want, broken);
  EXPECT_EQ(queued, want);
  EXPECT_EQ(LogCount("jobs.queued"), 39);
  EXPECT_EQ(LogCount("jobs.examine_failed"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / (broken + "/.brindle/job.json")));
  EXPECT_EQ(ReadJob(other).State, "pending");
  EXPECT_THAT(TranscribeLog(other), ElementsAre("Session queued"));
}

// With ENOSPC, the new record cannot be written, so the job lives only in memory as pending,
// waiting_for_disk, and sends settled pending disk_full. After the 15 s disk wait the write
// succeeds; the job is queued again, written and run.
TEST_F(ManagerTest, FullDiskAtQueueingWaitsInMemoryAndWritesLater) {
  const std::string id = Session("2026-01-01T10-00-00");
  fs->FailWrites(ENOSPC);
  StartIdle();
  EXPECT_EQ(LastWait(), 15s);
  EXPECT_FALSE(std::filesystem::exists(dir / (id + "/.brindle/job.json")));
  ASSERT_EQ(mgr->List().size(), 1u);
  EXPECT_EQ(mgr->List()[0].Progress->Phase, "waiting_for_disk");
  fs->FailWrites(std::nullopt);
  Advance(15s);                              // requeued and written ...
  EXPECT_EQ(ReadJob(id).State, "complete");  // ... then run
  EXPECT_THAT(
      events->Take(),
      ElementsAre("updated " + id + " pending waiting_for_disk 0", "settled " + id + " pending disk_full",
                  "updated " + id + " pending queued 0", "updated " + id + " processing starting 1",
                  "updated " + id + " complete complete 1", "settled " + id + " complete"));
}

// The transcript turns up while the job exists only in memory. On the next check the job is
// dropped, and the loop sleeps until the rescan, which is 1 h minus the 15 s already passed.
TEST_F(ManagerTest, DiskWaitWithoutRecordEndsWhenATranscriptTurnsUp) {
  const std::string id = Session("2026-01-01T10-00-00");
  fs->FailWrites(ENOSPC);
  StartIdle();
  ASSERT_EQ(mgr->List().size(), 1u);
  // Transcribed elsewhere while the job only lived in memory: nothing is left to queue, and the
  // loop must go back to sleep instead of picking the due record again and again.
  WriteTranscript(id, R"({"segments":[{"text":"hi"}]})");
  fs->FailWrites(std::nullopt);
  EXPECT_EQ(Advance(15s), 1h - 15s);
  EXPECT_TRUE(mgr->List().empty());
  EXPECT_TRUE(pipeline->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / (id + "/.brindle/job.json")));
}

// In the command-line run, a full disk while writing makes the run wait on a clock timer instead
// of retrying. There is exactly one pending timer and one failed write. Once writes work and the
// clock moves 15 s, the run completes as attempt 1.
TEST_F(ManagerTest, CommandLineRunPausesWhileTheDiskIsFull) {
  const std::string id = Session("2026-01-01T10-00-00");
  store::Session s = PrepareCommandLineRun(id);
  fs->FailWrites(ENOSPC);
  auto run =
      std::async(std::launch::async, [&] { return mgr->RunSyncWith(Context::Background(), s, {}, false); });
  // The run waits on the clock for the disk wait instead of trying again and again.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (clock->Pending() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock->Pending(), 1u);
  // Gives a run that retried without waiting real time to make more writes; the single failed
  // write shows that it waited.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fs->FailedWrites(), 1);
  fs->FailWrites(std::nullopt);
  clock->Advance(15s);
  auto out = run.get();
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Record->State, "complete");
  EXPECT_EQ(out.Record->Attempts, 1);
}

// An exception thrown by the pipeline is handled like a failed attempt. It is counted (pending at
// attempt 1) as internal_error with the message "The attempt failed (panic)", and
// jobs.pipeline_panic is logged once. The exception's text appears in no log line.
TEST_F(ManagerTest, PipelineCrashIsAnOrdinaryFailure) {
  const std::string id = Session("2026-01-01T10-00-00");
  pipeline->Push([](const Context&, const Request&, const ProgressFunc&) -> quillon::Result<jobs::Result> {
    throw std::runtime_error("secret text never logged");
  });
  StartIdle();
  const Job j = ReadJob(id);
  EXPECT_EQ(j.State, "pending");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_EQ(j.LastErrorKind, "internal_error");
  EXPECT_EQ(j.LastError, "The attempt failed (panic)");
  EXPECT_EQ(LogCount("jobs.pipeline_panic"), 1);
  std::lock_guard lk(mu);
  for (const auto& l : logLines) EXPECT_THAT(l, Not(HasSubstr("secret")));
}

// Enqueue of a session whose capture lock is held probes through a 50 ms clock timer each time, up
// to 30 probes. Released at the eighth probe, the session is queued and true is returned. Held for
// all 30, it gets false and no job.json. The two rounds use different session ids.
TEST_F(ManagerTest, AnnouncedSessionWaitsForTheRecorderToLetGo) {
  StartIdle();
  // Probes every 50 ms: freed after 400 ms it is queued; held for all 30 probes it is not.
  for (int hold_probes : {8, 30}) {
    SCOPED_TRACE(hold_probes);
    const std::string id = Session("2026-01-0" + std::to_string(hold_probes % 9) + "T10-00-00");
    auto lock = store::AcquireCaptureLock(dir / id);
    ASSERT_TRUE(lock.has_value());
    const std::size_t base = clock->Pending();
    const int n = Sleeps();
    auto answer = std::async(std::launch::async, [&] { return mgr->Enqueue(id); });
    for (int i = 0; i < hold_probes; ++i) {
      const auto give_up = std::chrono::steady_clock::now() + kPatience;
      while (clock->Pending() == base && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      // Each probe leaves exactly one new timer pending on the clock, which is what the test waits
      // for before advancing it.
      ASSERT_EQ(clock->Pending(), base + 1);
      if (i == hold_probes - 1 && hold_probes < 30) {
        ASSERT_TRUE(lock->Release().has_value());
      }
      clock->Advance(50ms);
    }
    auto r = answer.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, hold_probes < 30);
    EXPECT_EQ(std::filesystem::exists(dir / (id + "/.brindle/job.json")), hold_probes < 30);
    // Only a queued session gives the loop a job to run, so only then is the next idle waited for.
    if (*r) WaitIdle(n);  // the loop ran the new job
  }
}

}  // namespace
}  // namespace quillon::jobs
