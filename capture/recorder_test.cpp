#include "capture/recorder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/fakes_test.h"
#include "core/protocol/message.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;
using store::testing::ModeOf;
using store::testing::ReadText;
using store::testing::WriteText;
using testing::Eventually;
using testing::FakePower;
using testing::FakeSource;
using testing::LogLines;
using testing::Notes;

const std::string kStreamText = "The system audio stopped; Quillon is trying to restart it.";

// The kind and message of a protocol error.
std::pair<std::string, std::string> KindOf(const Error& e) {
  // Any other error comes back as a pair that never matches an expected protocol kind, so the test
  // fails with the error's text shown.
  const protocol::Error* pe = As<protocol::Error>(e);
  if (pe == nullptr) return {"(not a protocol error)", e.Text()};
  // Also checks that the numeric code carried with the error is the one its kind maps to.
  EXPECT_EQ(pe->Code, protocol::CodeOf(pe->Kind));
  return {pe->Kind, pe->Message};
}

// access with F_OK tests existence only; a missing entry or a path through a file both read as
// false.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    // Whatever a test left open ends here, so the recorder's tasks can be joined.
    src->lib.Open();
    src->start_gate.Open();
    // A stop after the recorder closed returns at once, so this is harmless for tests that already
    // stopped.
    if (rec) rec->stop("stdin_closed", "");
    // Destroying the recorder joins its tasks here, while the fakes and counters they use still
    // exist.
    rec.reset();
  }

  void Make() {
    Config cfg;
    cfg.FS = std::make_shared<store::OSFS>();
    cfg.Clock = clock;
    cfg.Source = src;
    cfg.Power = power;
    cfg.AppVersion = "0.3.0";
    // Called from the disk watcher's task as well as from Start, so the reading, the call count
    // and the failure switch are all under free_mu.
    cfg.FreeBytes = [this](const std::string&) -> Result<std::uint64_t> {
      std::lock_guard l(free_mu);
      ++free_calls;
      // A failing reading lets tests check that a start still goes ahead and that the watcher logs
      // the failure and keeps going.
      if (free_fails) return Fail(Error("statvfs: boom"));
      return free;
    };
    cfg.Notify = [this](std::string_view m, json::Value p) { notes.Add(m, p); };
    cfg.Log = logs.Logger();
    // Counts OnEnd calls; every test that ends a recording expects exactly one.
    cfg.OnEnd = [this] { ++ends; };
    rec = std::make_unique<Recorder>(std::move(cfg));
  }

  std::string Recordings() const { return tmp / "rec"; }
  std::string Start() {
    auto id = rec->Start(Recordings(), {});
    EXPECT_TRUE(id) << (id ? "" : id.error().Text());
    return id.value_or("");
  }
  std::string Dir(const std::string& id) const { return Recordings() + "/" + id; }
  // The lock and the reserve live in the session's recording folder; tests check they exist while
  // recording and are gone afterwards.
  std::string LockFile(const std::string& id) const { return Dir(id) + "/.brindle/recording/.capture.lock"; }
  std::string Reserve(const std::string& id) const { return Dir(id) + "/.brindle/recording/.reserve"; }
  void SetFree(std::uint64_t n) {
    std::lock_guard l(free_mu);
    free = n;
  }
  int FreeCalls() {
    std::lock_guard l(free_mu);
    return free_calls;
  }
  int PermissionCalls() {
    std::lock_guard l(src->mu);
    return src->permission_calls;
  }
  // Moves the clock once both watchers wait on it again.
  void Advance(store::Duration d, std::size_t timers = 2) {
    // The disk and permission watchers must both have re-armed their timers first; moving the
    // clock earlier could pass a deadline no watcher is waiting on yet.
    ASSERT_TRUE(Eventually([&] { return clock->Pending() >= timers; }));
    clock->Advance(d);
  }

  store::testing::TempDir tmp;
  // A fixed start time makes every stamp in recorder.log and meta.json predictable; the clock
  // moves only when a test advances it.
  std::shared_ptr<store::ManualClock> clock = std::make_shared<store::ManualClock>(
      store::Time(std::chrono::sys_days(std::chrono::year{2026} / 3 / 5)));
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  Notes notes;
  LogLines logs;
  std::atomic<int> ends{0};
  std::mutex free_mu;
  // 10 GB free by default, well above the 2.5 GB of kMinStartBytes, so only tests that lower it
  // reach the disk guards.
  std::uint64_t free = 10'000'000'000;
  bool free_fails = false;
  int free_calls = 0;
  std::unique_ptr<Recorder> rec;
};

TEST_F(RecorderTest, RecordsOneSessionAndReleasesEverything) {
  store::CaptureOptions opts;
  opts.Language = "en";
  opts.DiarizeSystem = false;
  auto started = rec->Start(Recordings(), opts);
  ASSERT_TRUE(started) << started.error().Text();
  const std::string id = *started;
  EXPECT_EQ(rec->SessionID(), id);
  // Start creates the recordings folder itself, with access for the owner only.
  EXPECT_EQ(ModeOf(Recordings()), 0700u);

  // While recording: session.json, the lock held, the reserve, the guards and the start's notice.
  auto info = store::Open(std::make_shared<store::OSFS>(), Dir(id))->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->AppVersion, "0.3.0");
  EXPECT_EQ(info->Options, opts);
  // A second capture lock on the same folder is refused while the recording holds it.
  auto second = store::AcquireCaptureLock(Dir(id));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), store::ErrLocked));
  // The reserve is kReserveBytes of zeros, readable and writable by the owner only, and is deleted
  // when the recording stops.
  EXPECT_EQ(ReadText(Reserve(id)), std::string(1'048'576, '\0'));
  EXPECT_EQ(ModeOf(Reserve(id)), 0600u);
  // Sleep prevention and the sleep watch are taken in this order at the start; the list after the
  // stop shows them released in reverse.
  EXPECT_EQ(power->Calls(), (std::vector<std::string>{"prevent", "watch"}));
  EXPECT_EQ(notes.List(), std::vector<std::string>{"capture.started {\"session_id\":\"" + id + "\"}"});

  // Library lines go to recorder.log, one line each, stamped in UTC.
  src->Log("first line\nwith a line feed");
  EXPECT_EQ(ReadText(Dir(id) + "/.brindle/logs/recorder.log"),
            "2026-03-05T00:00:00Z first line with a line feed\n");

  auto again = rec->Start(Recordings(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(KindOf(again.error()),
            std::make_pair(std::string("already_recording"), std::string("A recording is already running.")));

  // stop returns only after the recording has ended, so the checks below need no waiting.
  rec->stop("user", "");
  EXPECT_EQ(notes.List().back(), "capture.stopped {\"reason\":\"user\",\"session_id\":\"" + id + "\"}");
  EXPECT_FALSE(Exists(LockFile(id)));
  EXPECT_FALSE(Exists(Reserve(id)));
  EXPECT_EQ(power->Calls(), (std::vector<std::string>{"prevent", "watch", "unwatch", "release"}));
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(logs.Events("capture.stopped").size(), 1u);
  EXPECT_NE(logs.Events("capture.stopped")[0].find("\"reason\":\"user\""), std::string::npos);

  // One recording per process: later starts are refused, later stops return at once.
  auto late = rec->Start(Recordings(), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(KindOf(late.error()),
            std::make_pair(std::string("shutting_down"), std::string("The recorder is closing.")));
  rec->stop("user", "");
  EXPECT_EQ(notes.Count("capture.stopped"), 1);
  EXPECT_EQ(ends, 1);
}

TEST_F(RecorderTest, StopWithoutRecording) {
  // With nothing recording, stop still sends capture.stopped without a session_id and calls OnEnd
  // once, but logs no stop event and never calls the library.
  rec->stop("user", "");
  EXPECT_EQ(notes.List(), std::vector<std::string>{"capture.stopped {\"reason\":\"user\"}"});
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(logs.Events("capture.stopped").empty());
  EXPECT_TRUE(src->Calls().empty());
}

TEST_F(RecorderTest, StartRefusalsInCheckOrder) {
  const std::string home = tmp / "home";
  WriteText(tmp / "file", "x");
  // A timestamp-named folder holding meta.json is what marks the earlier product's recordings in
  // the case below.
  WriteText(tmp / "old/2024-01-01T10-00-00/meta.json", "{}");  // a session of the earlier product
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string dir, kind, message, event;
  };
  const std::string not_loaded = "Quillon's recording component is not available. Reinstall Quillon.";
  // Each case makes only its own check fail, and the reset at the top of the loop makes every
  // other check pass, so a passing case also proves which checks run before it.
  const std::vector<Case> cases = {
      {"library missing wins over every later check",
       [&] {
         // The first case also breaks the folder, the free space and the permissions, showing that
         // the library's readiness is checked before all of them.
         src->ready_err = Error("capture: the recording library could not be loaded");
         SetFree(1);
         src->perms = {false, "denied"};
       },
       "relative", "internal_error", not_loaded, "capture.source_unavailable"},
      {"relative folder", [] {}, "relative/rec", "invalid_params", "The recordings folder is not valid.", ""},
      {"NUL in the folder", [] {}, std::string("/tmp/a\0b", 8), "invalid_params",
       "The recordings folder is not valid.", ""},
      {"earlier product's folder", [&] { rec->SetHome(home); }, home + "/brindle/recordings/x",
       "forbidden_recordings_dir",
       "This folder is used by the previous version of Brindle (or contains it). Choose another folder.", ""},
      {"a file with a home known", [&] { rec->SetHome(home); }, tmp / "file", "invalid_value",
       "The recordings folder is not a folder.", ""},
      {"earlier product's recordings", [] {}, tmp / "old", "forbidden_recordings_dir",
       "This folder holds recordings of the previous version of Brindle. Choose another folder.", ""},
      {"one byte short of 2.5 GB", [&] { SetFree(2'499'999'999); }, Recordings(), "disk_low",
       "There is not enough free disk space to record: at least 2.5 GB are needed.",
       "capture.disk_low_at_start"},
      {"no screen permission",
       [&] {
         // Screen permission off while the microphone is authorized.
         src->perms = {false, "authorized"};
       },
       Recordings(), "screen_permission_required",
       "Quillon needs the System Audio Recording permission. Open the Quillon welcome window to turn it on, "
       "then start the recording again.",
       "capture.permission_missing"},
      {"no microphone permission",
       [&] {
         // Screen permission on; a microphone not yet asked counts as missing, just like a denied
         // one.
         src->perms = {true, "not_determined"};
       },
       Recordings(), "microphone_permission_required",
       "Quillon needs the Microphone permission. Open the Quillon welcome window to turn it on, then start "
       "the "
       "recording again.",
       "capture.permission_missing"},
      {"a file without a home known", [] {}, tmp / "file/sub", "internal_error",
       "Quillon could not create the folder of the recording.", "capture.session_create_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src->ready_err.reset();
    src->perms = {true, "authorized"};
    SetFree(10'000'000'000);
    rec->SetHome("");
    c.setup();
    auto r = rec->Start(c.dir, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), std::make_pair(c.kind, c.message));
    if (!c.event.empty()) {
      EXPECT_FALSE(logs.Events(c.event).empty());
    }
    // No refused start created the recordings folder.
    EXPECT_FALSE(Exists(Recordings()));
  }
  // 2,499,999,999 bytes is logged as 2499: free_mb divides by 1,000,000 and drops the remainder.
  EXPECT_NE(logs.Events("capture.disk_low_at_start").at(0).find("\"free_mb\":2499"), std::string::npos);
  // No refusal reached the library or sent a notice.
  EXPECT_TRUE(src->Calls().empty());
  EXPECT_TRUE(notes.List().empty());

  // A free-space reading that fails does not hold a start back, and a refused start left the
  // recorder ready for the next one.
  src->ready_err.reset();
  src->perms = {true, "authorized"};
  // free_fails stays set, and the start below still succeeds.
  free_fails = true;
  const std::string id = Start();
  EXPECT_TRUE(Exists(Dir(id) + "/.brindle/session.json"));
}

TEST_F(RecorderTest, LibraryRefusalsKeepTheFolderAndFreeTheLock) {
  struct Case {
    std::string lib_kind, kind, message;
  };
  const std::vector<Case> cases = {
      {"no_display", "no_display", "Quillon could not find a display to capture the system audio from."},
      {"screen_permission_required", "screen_permission_required",
       "Quillon needs the System Audio Recording permission. Open the Quillon welcome window to turn it on, "
       "then start the recording again."},
      {"start_failed", "internal_error",
       "The recording could not start. The recorder log in the recording's folder has the details."},
      {"already_recording", "internal_error",
       "The recording could not start. The recorder log in the recording's folder has the details."},
  };
  std::vector<std::string> folders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lib_kind);
    // The recorder maps each library refusal kind: no_display and the screen permission pass
    // through, while start_failed and already_recording become internal_error.
    src->start_err = MakeStartError(c.lib_kind);
    auto r = rec->Start(Recordings(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), std::make_pair(c.kind, c.message));
    // src->dir is the folder the library was given at its last start.
    const std::string dir = src->dir;
    folders.push_back(store::BasePath(dir));
    // The session folder keeps its session.json and recorder.log for diagnosis, while the lock and
    // the reserve are released.
    EXPECT_TRUE(Exists(dir + "/.brindle/session.json"));
    EXPECT_TRUE(Exists(dir + "/.brindle/logs/recorder.log"));
    EXPECT_FALSE(Exists(dir + "/.brindle/recording/.capture.lock"));
    EXPECT_FALSE(Exists(dir + "/.brindle/recording/.reserve"));
  }
  // An error that is not a library start error still answers internal_error and is logged with the
  // kind unknown.
  src->start_err = Error("not a start error");
  EXPECT_EQ(KindOf(rec->Start(Recordings(), {}).error()).first, "internal_error");
  EXPECT_NE(logs.Events("capture.start_failed").back().find("\"kind\":\"unknown\""), std::string::npos);
  // Each attempt made a folder of its own; the clock did not move, so the names count up.
  EXPECT_EQ(folders[1], folders[0] + "-2");
  EXPECT_TRUE(notes.List().empty());
  EXPECT_TRUE(power->Calls().empty());
  src->start_err.reset();
  // Five failed starts took the base name and the suffixes -2 to -5, so the first successful start
  // in the same second gets -6.
  EXPECT_EQ(Start(), folders[0] + "-6");
}

TEST_F(RecorderTest, StopDuringASlowStart) {
  // Holds the library's start open, so the stop arrives while Start is still running.
  src->start_gate.Close();
  auto start = std::async(std::launch::async, [&] { return rec->Start(Recordings(), {}); });
  ASSERT_TRUE(Eventually([&] { return src->start_gate.Arrived() == 1; }));
  auto stop = std::async(std::launch::async, [&] { rec->stop("user", "dropped message"); });
  // The stop waits for the start instead of returning; no answer within 100 ms is taken as proof
  // of that.
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
  // During the slow start the recorder already counts as recording.
  EXPECT_EQ(KindOf(rec->Start(Recordings(), {}).error()).first, "already_recording");
  src->start_gate.Open();
  auto id = start.get();
  ASSERT_TRUE(id);
  stop.get();
  EXPECT_EQ(notes.List(), (std::vector<std::string>{
                              "capture.started {\"session_id\":\"" + *id + "\"}",
                              "capture.stopped {\"reason\":\"user\",\"session_id\":\"" + *id + "\"}"}));
  // A stop that arrives during the start adds no warning: its message is dropped, but its reason
  // still reaches capture.stopped.
  EXPECT_TRUE(src->Warnings().empty());
  EXPECT_FALSE(Exists(LockFile(*id)));
  EXPECT_EQ(ends, 1);
}

TEST_F(RecorderTest, StartFailingWithAStopHeld) {
  src->start_gate.Close();
  src->start_err = MakeStartError("no_display");
  auto start = std::async(std::launch::async, [&] { return rec->Start(Recordings(), {}); });
  ASSERT_TRUE(Eventually([&] { return src->start_gate.Arrived() == 1; }));
  auto stop = std::async(std::launch::async, [&] { rec->stop("stdin_closed", ""); });
  // The stop is blocked as soon as it is called; the 20 ms sleep gives it time to be registered as
  // pending before the start is allowed to fail.
  ASSERT_TRUE(Eventually([&] { return stop.wait_for(0s) == std::future_status::timeout; }));
  std::this_thread::sleep_for(20ms);
  src->start_gate.Open();
  auto r = start.get();
  stop.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()).first, "no_display");
  const std::string id = store::BasePath(src->dir);
  // The held stop ends the recorder for the failed start: one capture.stopped carrying the failed
  // folder's id, one OnEnd call, and every later start refused.
  EXPECT_EQ(notes.List(), std::vector<std::string>{
                              "capture.stopped {\"reason\":\"stdin_closed\",\"session_id\":\"" + id + "\"}"});
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(KindOf(rec->Start(Recordings(), {}).error()).first, "shutting_down");
}

TEST_F(RecorderTest, FailedLibraryStopIsFinishedByTheProgram) {
  const std::string id = Start();
  // Makes the library's stop fail, so the recorder must finish meta.json itself.
  src->stop_err = Error("capture: meta.json could not be written at the stop");
  // The ended time becomes the clock moved forward 90 s, stamped in whole UTC seconds.
  clock->Advance(90s);
  rec->stop("disk_low", "Recording stopped: the disk is almost full.");
  auto meta = store::Open(std::make_shared<store::OSFS>(), Dir(id))->Meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->meta.State, "recorded");
  EXPECT_EQ(meta->meta.EndedAt, "2026-03-05T00:01:30Z");
  // startedAt (10:00 that day) lies after the clock: the duration is left alone.
  EXPECT_EQ(meta->meta.DurationSeconds, 0);
  // The stop's message is the only warning, written by the recorder's own meta.json path.
  EXPECT_EQ(meta->meta.Warnings, std::vector<std::string>{"Recording stopped: the disk is almost full."});
  EXPECT_EQ(logs.Events("capture.stop_failed").size(), 1u);
  EXPECT_EQ(logs.Events("capture.final_meta_written").size(), 1u);
  // The lock is released even though the library's stop failed.
  EXPECT_FALSE(Exists(LockFile(id)));
  EXPECT_EQ(notes.List().back(), "capture.stopped {\"reason\":\"disk_low\",\"session_id\":\"" + id + "\"}");
}

TEST_F(RecorderTest, LibraryLinesBecomeWarningsOncePerKind) {
  Start();
  const auto warnings_of = [&](const std::string& text) {
    int n = 0;
    for (const auto& w : src->Warnings()) n += w == text;
    return n;
  };
  // The count already includes the start's free-space check; the write errors below are counted
  // from here.
  const int checks = FreeCalls();
  // Each line below has a kind except the fourth; the second stream error repeats a kind and adds
  // no notice.
  src->Log("Warning: Microphone unavailable; only system audio was recorded: no device");
  src->Log("Stream error: the stream stopped");
  src->Log("Stream error: again");
  src->Log("Nothing to see here");
  // Every write error asks for a disk check at once, also one of a kind already seen (requests
  // that come faster than the checks merge into one).
  src->Log("Microphone write error: disk");
  ASSERT_TRUE(Eventually([&] { return FreeCalls() == checks + 1; }));
  // This write error's kind was already seen, so it adds no warning, but it still asks for a disk
  // check of its own.
  src->Log("System audio write error: disk");
  ASSERT_TRUE(Eventually([&] { return FreeCalls() == checks + 2; }));
  src->Log("Default audio device changed: input");
  // Four notices so far: the microphone, the stream, the write error and the device change.
  ASSERT_TRUE(Eventually([&] { return notes.Count("capture.warning") == 4; }));

  // Another device change 3 s later is dropped; 12 s after the first it is told again, but meta.json
  // keeps the first only. Each following line proves the one before it was handled.
  clock->Advance(3s);
  src->Log("Default audio device changed: input");
  // The restart line gives the fifth notice; waiting for it shows that the repeated device change
  // before it was read and dropped.
  src->Log("System audio restarted");
  ASSERT_TRUE(Eventually([&] { return notes.Count("capture.warning") == 5; }));
  clock->Advance(9s);
  src->Log("Default audio device changed: input");
  // Twelve seconds after the first one, the device change is told again as the sixth notice.
  ASSERT_TRUE(Eventually([&] { return notes.Count("capture.warning") == 6; }));

  const std::string device = "The microphone changed: the Quillon menu shows which one is recording.";
  EXPECT_EQ(notes.Count("capture.warning {\"text\":\"" + device), 2);
  EXPECT_EQ(warnings_of(device), 1);
  // kStreamText is the user's text for a stream error; two stream lines put it in meta.json only
  // once.
  EXPECT_EQ(warnings_of(kStreamText), 1);
  EXPECT_EQ(warnings_of("Some audio could not be written to the disk."), 1);
  // The microphone's own start warning is already in meta.json: told, not added again.
  EXPECT_EQ(notes.Count(
                "capture.warning {\"text\":\"Microphone not available; recording the system audio only.\"}"),
            1);
  EXPECT_EQ(warnings_of("Microphone not available; recording the system audio only."), 0);
  EXPECT_EQ(logs.Events("capture.event").size(), 6u);
}

TEST_F(RecorderTest, DiskWatchStopsBeforeTheDiskIsFull) {
  const std::string id = Start();
  {
    std::lock_guard l(free_mu);
    // With every reading failing, the watcher's first check at 30 s logs disk_check_failed and
    // keeps watching.
    free_fails = true;
  }
  Advance(30s);
  ASSERT_TRUE(Eventually([&] { return logs.Events("capture.disk_check_failed").size() == 1; }));
  {
    std::lock_guard l(free_mu);
    free_fails = false;
  }
  // One byte below kLowBytes, so the check at 60 s switches the watcher to a 5 s interval.
  SetFree(1'499'999'999);
  Advance(30s);
  // Three readings: the start's, the failed one at 30 s and this one at 60 s.
  ASSERT_TRUE(Eventually([&] { return FreeCalls() == 3; }));
  // Short of space the disk is checked every 5 s.
  SetFree(499'999'999);
  Advance(5s);
  ASSERT_TRUE(notes.WaitFor("capture.stopped"));
  EXPECT_EQ(notes.List().back(), "capture.stopped {\"reason\":\"disk_low\",\"session_id\":\"" + id + "\"}");
  EXPECT_EQ(src->Warnings(), std::vector<std::string>{"Recording stopped: the disk is almost full."});
  // 499,999,999 bytes is logged as free_mb 499.
  EXPECT_NE(logs.Events("capture.disk_low").at(0).find("\"free_mb\":499"), std::string::npos);
}

TEST_F(RecorderTest, PermissionLossIsConfirmedTwice) {
  const std::string id = Start();
  // Counts from after the permission checks already made by the start.
  int calls = PermissionCalls();
  // Sets the permissions the library reports, moves the clock one 5 s period and waits for that
  // check to run.
  const auto step = [&](Perms p) {
    {
      std::lock_guard l(src->mu);
      src->perms = p;
    }
    Advance(5s);
    ++calls;
    ASSERT_TRUE(Eventually([&] { return PermissionCalls() == calls; }));
  };
  step({true, "denied"});
  // A single denied reading is not acted on; a good reading in between resets the count.
  step({true, "authorized"});  // back before the second check: nothing
  step({true, "denied"});
  // The second denied reading in a row confirms the microphone loss: one warning, and the
  // recording goes on with the system audio.
  step({true, "denied"});  // confirmed
  // A third denied reading repeats nothing.
  step({true, "denied"});
  const std::string mic =
      "Microphone access was turned off on this computer; only the system audio is recorded from now on.";
  ASSERT_TRUE(notes.WaitFor("capture.warning {\"text\":\"" + mic));
  // Losing the screen permission as well also takes two readings before the recording stops.
  step({false, "denied"});
  step({false, "denied"});  // both gone twice: the recording stops
  ASSERT_TRUE(notes.WaitFor("capture.stopped"));
  EXPECT_EQ(notes.List().back(),
            "capture.stopped {\"reason\":\"permission_revoked\",\"session_id\":\"" + id + "\"}");
  // Only the microphone warning was sent as a notice; the stop's text goes to the library's
  // warnings instead.
  EXPECT_EQ(notes.Count("capture.warning"), 1);
  EXPECT_EQ(src->Warnings(),
            (std::vector<std::string>{
                mic, "Recording stopped: Quillon's permissions were turned off on this computer."}));
  EXPECT_EQ(logs.Events("capture.permissions_revoked").size(), 1u);
}

TEST_F(RecorderTest, SleepStopsTheRecording) {
  const std::string id = Start();
  // Sleep runs the handler the recorder registered through Power's watch.
  power->Sleep();  // returns once the recording has stopped
  EXPECT_EQ(notes.List().back(),
            "capture.stopped {\"reason\":\"system_sleep\",\"session_id\":\"" + id + "\"}");
  EXPECT_EQ(src->Warnings(), std::vector<std::string>{"Recording stopped: the computer went to sleep."});
  // The stop finished within the sleep handler's 20 s limit.
  EXPECT_TRUE(logs.Events("capture.sleep_close_timeout").empty());
}

// A system-audio restart that hangs inside the library holds the library's lock, so a warning
// waits in the library. Neither the stop, nor the sleep handler's time limit, nor a start's
// refusal may wait with it.
TEST_F(RecorderTest, HungLibraryWarningBlocksNoStop) {
  const std::string id = Start();
  // Blocks the library's calls, so the warning below stays inside the library.
  src->lib.Close();
  src->Log("Stream error: the stream stopped");
  ASSERT_TRUE(notes.WaitFor("capture.warning"));
  ASSERT_TRUE(Eventually([&] { return src->lib.Arrived() == 1; }));

  auto sleeping = std::async(std::launch::async, [&] { power->Sleep(); });
  // The stop reached the library: past its gate, the reserve is gone, the stop's message waits.
  ASSERT_TRUE(Eventually([&] { return src->lib.Arrived() == 2; }));
  // The reserve is removed before the stop waits on the library.
  EXPECT_FALSE(Exists(Reserve(id)));
  // Start and SessionID must answer without the library; the 5 s bound makes a hang fail the test
  // instead of blocking it.
  auto refused = std::async(std::launch::async, [&] { return rec->Start(Recordings(), {}); });
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(KindOf(refused.get().error()).first, "shutting_down");
  auto sid = std::async(std::launch::async, [&] { return rec->SessionID(); });
  ASSERT_EQ(sid.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sid.get(), id);
  // The sleep handler gives up after 20 s and lets the system sleep. Its timer joins the two the
  // ended watchers left on the clock.
  Advance(20s, 3);
  ASSERT_EQ(sleeping.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(logs.Events("capture.sleep_close_timeout").size(), 1u);
  EXPECT_NE(logs.Events("capture.sleep_close_timeout")[0].find("\"session\":\"" + id + "\""),
            std::string::npos);
  // The sleep handler gave up, but the recording has not ended, so there is no stop notice yet.
  EXPECT_EQ(notes.Count("capture.stopped"), 0);

  // Once the library lets go, the held stop completes with the sleep as its reason.
  src->lib.Open();
  ASSERT_TRUE(notes.WaitFor("capture.stopped"));
  EXPECT_EQ(notes.List().back(),
            "capture.stopped {\"reason\":\"system_sleep\",\"session_id\":\"" + id + "\"}");
  // The stream warning stays the only notice; the stop added none.
  EXPECT_EQ(notes.Count("capture.warning"), 1);
}

TEST_F(RecorderTest, RecorderLogIsCapped) {
  const std::string id = Start();
  const std::string line(100'000, 'a');
  for (int i = 0; i < 12; ++i) src->Log(line);
  const std::string log = ReadText(Dir(id) + "/.brindle/logs/recorder.log");
  const std::string entry = "2026-03-05T00:00:00Z " + line + "\n";
  // Each entry is the 21-byte stamp, the 100,000-byte line and a newline, 100,022 bytes in all.
  // Ten entries make 1,000,220 bytes, and an eleventh would pass kRecorderLogLimit (1,048,576), so
  // the marker is written once and every later line is dropped.
  EXPECT_EQ(log.size(), 10 * entry.size() + std::string("[recorder.log limit reached]\n").size());
  EXPECT_TRUE(log.ends_with(entry + "[recorder.log limit reached]\n"));
}

}  // namespace
}  // namespace quillon::capture
