/*
 * Tests the host over the capture library and the platform. It covers parsing of the permission
 * line, the system platform's behaviour while it has no sleep guards, and where the library path
 * points. It also covers a host whose library could not be used. Other tests run a fake library,
 * steered and observed through its fake_set, fake_calls and fake_log hooks. These check start
 * return codes, how log lines reach the running start's function, warnings and stop codes. The
 * last test covers the power service's sleep guards and sleep notices over FakePlatform, which
 * records each platform call in order.
 */
#include "capture/host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/fakes_test.h"
#include "core/store/path.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(PermissionsTest, LineAndFacts) {
  struct Case {
    std::string raw, line;
    bool ok;
    bool screen;
    std::string mic;
  };
  // The line keeps the screen_audio=, microphone=, identity= and sound_server= fields, joined by
  // single spaces even when split by tabs or double spaces. The pid= and arg= part is left out,
  // even an arg holding a space. ok holds only when both screen_audio and microphone are exactly
  // "authorized". For two microphone= fields, the later one is reported, and a value such as
  // "granted" reads as "unknown".
  const std::vector<Case> cases = {
      {"screen_audio=authorized microphone=denied identity=none pid=42 arg=/Applications/My "
       "App/quillon-capture",
       "screen_audio=authorized microphone=denied identity=none", false, true, "denied"},
      {"screen_audio=authorized microphone=authorized identity=com.norvik.quillon pid=1 arg=?",
       "screen_audio=authorized microphone=authorized identity=com.norvik.quillon", true, true, "authorized"},
      {"screen_audio=missing  microphone=authorized\tidentity=none",
       "screen_audio=missing microphone=authorized identity=none", false, false, "authorized"},
      {"screen_audio=authorizedx microphone=granted", "screen_audio=authorizedx microphone=granted", false,
       false, "unknown"},
      {"microphone=restricted microphone=not_determined", "microphone=restricted microphone=not_determined",
       false, false, "not_determined"},
      {"screen_audio=missing microphone=denied identity=none sound_server=unreachable pid=7 arg=?",
       "screen_audio=missing microphone=denied identity=none sound_server=unreachable", false, false,
       "denied"},
      {"", "", false, false, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto [line, ok] = permissionLine(c.raw);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(ok, c.ok);
    const Perms p = ParsePermissions(c.raw);
    EXPECT_EQ(p.Screen, c.screen);
    EXPECT_EQ(p.Microphone, c.mic);
  }
}

// The platform's power calls, in order; Sleep plays a will-sleep notice as the main loop would.
class FakePlatform : public platform::Platform {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  // The sleep callback handed to WatchPower, kept so a test can play a will-sleep notice from its
  // own thread; watch_ok sets what WatchPower returns.
  std::function<void(std::uint64_t)> will_sleep;
  bool watch_ok = true;

  void RunMain() override {}
  void StopMain() override {}
  // The idle guard succeeds and the display guard fails, so a release must give back only the idle
  // guard.
  bool PreventIdleSleep() override { return Add("prevent_idle", true); }
  bool PreventDisplaySleep() override { return Add("prevent_display", false); }
  void AllowIdleSleep() override { Add("allow_idle"); }
  void AllowDisplaySleep() override { Add("allow_display"); }
  bool WatchPower(std::function<void(std::uint64_t)> f) override {
    std::lock_guard l(mu);
    calls.push_back("watch");
    will_sleep = std::move(f);
    return watch_ok;
  }
  void UnwatchPower() override { Add("unwatch"); }
  void AllowPowerChange(std::uint64_t id) override { Add("allow " + std::to_string(id)); }
  Result<std::uint64_t> FreeBytes(const std::string&) override { return 0; }
  std::shared_ptr<store::Clock> Clock() override { return nullptr; }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

 private:
  bool Add(std::string c, bool result = true) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
    return result;
  }
};

// Until the session manager is reached, the system's platform guards nothing and says so once.
TEST(SystemPlatformTest, NoGuardsYetAndAMainLoopThatStops) {
  testing::LogLines logs;
  auto p = platform::NewSystem(logs.Logger());
  // Both guards and the power watch report failure. Three such calls still log the
  // sleep_guard_unavailable event only once.
  EXPECT_FALSE(p->PreventIdleSleep());
  EXPECT_FALSE(p->PreventDisplaySleep());
  EXPECT_FALSE(p->WatchPower([](std::uint64_t) { ADD_FAILURE() << "no sleep notice expected"; }));
  EXPECT_EQ(logs.Events("capture.sleep_guard_unavailable").size(), 1u);
  EXPECT_TRUE(p->FreeBytes("/").has_value());
  // A stop before the loop runs makes it return at once; one from another thread ends it.
  p->StopMain();
  p->RunMain();
  auto q = platform::NewSystem(nullptr);
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    q->StopMain();
  });
  q->RunMain();
  stopper.join();
}

TEST(HostTest, LibraryPathBesideTheExecutable) {
  auto p = libraryPath();
  ASSERT_TRUE(p);
  // The expected path uses the realpath of /proc/self/exe, so the test relies on Linux's /proc.
  char* exe = ::realpath("/proc/self/exe", nullptr);
  EXPECT_EQ(*p, store::DirPath(exe) + "/../lib/quillon/libbrindle_capture.so");
  std::free(exe);
}

TEST(HostTest, LibraryThatCannotBeUsed) {
  const std::string fixed =
      "screen_audio=missing microphone=unknown identity=none (recording library not loaded)";
  struct Case {
    Result<std::string> path;
    std::string error;
  };
  // Three ways to end up without a usable library: no executable path, a path dlopen rejects, and
  // a library lacking one entry point. Every host call must then fall back to the fixed not-loaded
  // line, while Ready returns the error that was kept.
  const std::vector<Case> cases = {
      {Fail(Error("cannot find executable path")), "cannot find executable path"},
      {std::string("/nonexistent/libbrindle_capture.so"),
       "capture: the recording library could not be loaded"},
      {std::string(FAKE_LIB_INCOMPLETE), "capture: the recording library lacks bn_request_screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto host = NewHostFrom(c.path, std::make_shared<FakePlatform>());
    EXPECT_EQ(host->Permissions(), std::make_pair(fixed, false));
    EXPECT_EQ(host->Request("microphone"), std::make_pair(fixed, false));
    auto ready = host->Source()->Ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().Text(), c.error);
    EXPECT_EQ(host->Source()->Permissions().Microphone, "unknown");
  }
}

class BoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dlopen of the path the host also loads gives the same loaded copy, so the hooks steer the
    // state the host's bound calls see. From their use, set_ takes the start code, the stop code
    // and the permission text.
    void* h = ::dlopen(FAKE_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    set_ = reinterpret_cast<void (*)(int, int, const char*)>(::dlsym(h, "fake_set"));
    calls_ = reinterpret_cast<void (*)(char*, int)>(::dlsym(h, "fake_calls"));
    log_ = reinterpret_cast<void (*)(const char*)>(::dlsym(h, "fake_log"));
    host_ = NewHostFrom(std::string(FAKE_LIB), platform_);
  }
  std::string Calls() {
    // The fake writes its record of library calls here as entries each ending in ";".
    char buf[4096];
    calls_(buf, sizeof buf);
    return buf;
  }

  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::unique_ptr<Host> host_;
  void (*set_)(int, int, const char*) = nullptr;
  void (*calls_)(char*, int) = nullptr;
  void (*log_)(const char*) = nullptr;
};

TEST_F(BoundTest, PermissionsAndRequests) {
  set_(0, 0, "screen_audio=authorized microphone=authorized identity=none pid=7 arg=/a b/quillon-capture");
  EXPECT_EQ(host_->Permissions(),
            std::make_pair(std::string("screen_audio=authorized microphone=authorized identity=none"), true));
  host_->Request("screen");
  host_->Request("microphone");
  host_->Request("camera");
  // The permission reads are not recorded, and "camera" is neither "screen" nor "microphone", so
  // only two requests reach the library.
  EXPECT_EQ(Calls(), "request_screen;request_microphone;");
}

TEST_F(BoundTest, StartCodesAndTheLogPath) {
  struct Case {
    int rc;
    std::string kind;  // "" for success
  };
  // Only 1, 3 and 4 have their own kinds; 0 succeeds and every other code, 2 included, becomes
  // start_failed.
  const std::vector<Case> cases = {{0, ""},
                                   {1, "already_recording"},
                                   {3, "screen_permission_required"},
                                   {4, "no_display"},
                                   {2, "start_failed"},
                                   {5, "start_failed"},
                                   {-1, "start_failed"}};
  auto src = host_->Source();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    set_(c.rc, 0, "screen_audio=authorized microphone=authorized identity=none");
    auto st = src->Start("/tmp/s", [](std::string_view) {});
    if (c.kind.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      ASSERT_NE(As<StartError>(st.error()), nullptr);
      EXPECT_EQ(As<StartError>(st.error())->Kind, c.kind);
      EXPECT_EQ(st.error().Text(), "capture: start failed: " + c.kind);
    }
  }

  // Lines reach the function of the running start, from the start until the stop has returned;
  // a start without microphone access adds its own line right after the start.
  std::mutex mu;
  std::vector<std::string> lines;
  // A stop code of 2 and a permission line without microphone=authorized, so the host adds its own
  // line right after the start.
  set_(0, 2, "screen_audio=authorized microphone=denied identity=none");
  ASSERT_TRUE(src->Start("/tmp/s", [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }));
  // A line logged from a thread the host did not create still reaches the function, through the
  // process-wide log pointer.
  std::thread other([&] { log_("Stream error: from another thread"); });
  other.join();
  src->AddWarning("a warning");
  auto stopped = src->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "capture: meta.json could not be written at the stop");
  // Comes after the stop has cleared the log pointer, so it must not appear among the lines.
  log_("after the stop");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Recording started", "Brindle: microphone access is not authorized",
                                      "Stream error: from another thread", "Recording stopped"}));
  EXPECT_EQ(Calls(), "start /tmp/s;warn a warning;stop;");
  // Among stop codes, only 2 is a failure; 0, 1 and 7 all succeed.
  for (int rc : {0, 1, 7}) {
    set_(0, rc, "");
    EXPECT_TRUE(src->Stop()) << rc;
  }
}

TEST_F(BoundTest, SleepGuardsAndNotices) {
  auto power = host_->Power();
  // Only the guard that was taken is given back, once.
  auto release = power->PreventIdleSleep();
  release();
  release();
  EXPECT_EQ(platform_->Calls(), (std::vector<std::string>{"prevent_idle", "prevent_display", "allow_idle"}));

  // A notice is handled on a task: the handler runs, then the sleep is allowed. An unwatch that
  // comes while the notice is handled waits for the acknowledgement.
  platform_->calls.clear();
  std::atomic<bool> release_handler{false};
  std::function<void()> unwatch;
  // The handler unwatches from inside the notice and then blocks. This checks that the unwatch is
  // held back until the sleep has been allowed.
  unwatch = power->WatchSleep([&] {
    unwatch();
    while (!release_handler) std::this_thread::sleep_for(1ms);
  });
  platform_->will_sleep(7);
  ASSERT_TRUE(Eventually([&] { return platform_->Calls().size() == 1; }));
  std::this_thread::sleep_for(20ms);
  // 20 ms into the blocked handler, neither the acknowledgement nor the unwatch has reached the
  // platform.
  EXPECT_EQ(platform_->Calls(), std::vector<std::string>{"watch"});
  release_handler = true;
  ASSERT_TRUE(Eventually([&] { return platform_->Calls().size() == 3; }));
  EXPECT_EQ(platform_->Calls(), (std::vector<std::string>{"watch", "allow 7", "unwatch"}));
  // The unwatch function acts only on its first call, so calling it again adds nothing.
  unwatch();
  EXPECT_EQ(platform_->Calls().size(), 3u);

  // Without a handler the notice is acknowledged at once; a failed registration watches nothing.
  platform_->calls.clear();
  // Unwatching before any notice goes straight to the platform. The notice that follows, still
  // delivered by the fake, finds no handler and is acknowledged at once.
  auto quiet = power->WatchSleep([] {});
  quiet();
  platform_->will_sleep(8);
  ASSERT_TRUE(Eventually([&] { return platform_->Calls().size() == 3; }));
  EXPECT_EQ(platform_->Calls(), (std::vector<std::string>{"watch", "unwatch", "allow 8"}));
  platform_->watch_ok = false;
  platform_->calls.clear();
  // When registration fails, WatchSleep returns a function that does nothing, so only the "watch"
  // attempt is recorded.
  power->WatchSleep([] {})();
  EXPECT_EQ(platform_->Calls(), std::vector<std::string>{"watch"});
}

}  // namespace
}  // namespace quillon::capture
