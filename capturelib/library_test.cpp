// The two shared libraries as the capture program loads them: what they export, the library users
// install when it finds no sound server, and the simulated platform of the test build, driven by a
// scenario file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "capturelib/brindle_capture.h"
#include "capturelib/track_readback_test_util.h"
#include "core/store/session.h"
#include "core/store/test_util.h"

namespace quillon::capturelib {
namespace {

using store::testing::ReadText;
using store::testing::TempDir;
using testing::LoadTrack;
using testing::TrackStatus;

// Collect and Lines both take gMu so that lines delivered by the library and the test's reads
// never overlap.
std::mutex gMu;
std::vector<std::string> gLines;
void Collect(const char* line) {
  std::lock_guard lk(gMu);
  gLines.push_back(line);
}
std::vector<std::string> Lines() {
  std::lock_guard lk(gMu);
  return gLines;
}

struct Api {
  void* handle = nullptr;
  // decltype of the header's declarations gives each pointer exactly the exported function's
  // signature.
  decltype(&bn_capture_start) start = nullptr;
  decltype(&bn_capture_stop) stop = nullptr;
  decltype(&bn_capture_add_warning) addWarning = nullptr;
  decltype(&bn_permission_status) permissionStatus = nullptr;
  decltype(&bn_request_microphone) requestMicrophone = nullptr;
  decltype(&bn_request_screen) requestScreen = nullptr;

  // Loads a copy of the library, so that each test gets a library of its own with a fresh
  // platform, as each capture program does.
  explicit Api(const std::string& original, const TempDir& dir) {
    // dlopen of a path already loaded returns the same handle; a copy under a new path is loaded
    // again with its own state.
    const std::string copy = dir / "libbrindle_capture.so";
    std::filesystem::copy_file(original, copy);
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps this copy's symbols from
    // serving later loads.
    handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // On failure every pointer stays null and complete() returns false.
      ADD_FAILURE() << dlerror();
      return;
    }
    start = reinterpret_cast<decltype(start)>(dlsym(handle, "bn_capture_start"));
    stop = reinterpret_cast<decltype(stop)>(dlsym(handle, "bn_capture_stop"));
    addWarning = reinterpret_cast<decltype(addWarning)>(dlsym(handle, "bn_capture_add_warning"));
    permissionStatus = reinterpret_cast<decltype(permissionStatus)>(dlsym(handle, "bn_permission_status"));
    requestMicrophone = reinterpret_cast<decltype(requestMicrophone)>(dlsym(handle, "bn_request_microphone"));
    requestScreen = reinterpret_cast<decltype(requestScreen)>(dlsym(handle, "bn_request_screen"));
  }
  bool complete() const {
    return start && stop && addWarning && permissionStatus && requestMicrophone && requestScreen;
  }
  std::string permissions() const {
    char* line = permissionStatus();
    std::string s = line;
    std::free(line);
    return s;
  }
};

// Lists the names nm reports as defined in the dynamic symbol table; an empty set if nm cannot be
// run.
std::set<std::string> DefinedExports(const std::string& lib) {
  std::set<std::string> out;
  FILE* p = popen(("nm -D --defined-only " + lib).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    // With 16 hex digits of address, the type letter sits at index 17 and the name starts at 19;
    // only uppercase T, D and B, global code and data, are kept.
    if (line.size() > 19 && (line[17] == 'T' || line[17] == 'D' || line[17] == 'B')) {
      // The name runs up to the newline, which is dropped.
      out.insert(line.substr(19, line.find_first_of("\n", 19) - 19));
    }
  }
  pclose(p);
  return out;
}

TEST(Library, ExportsTheSixFunctionsOnly) {
  const std::set<std::string> six = {"bn_capture_start",       "bn_capture_stop",
                                     "bn_capture_add_warning", "bn_permission_status",
                                     "bn_request_microphone",  "bn_request_screen"};
  // Both the real build and the simulated one export exactly these six names and nothing else.
  EXPECT_EQ(DefinedExports(BRINDLE_LIB), six);
  EXPECT_EQ(DefinedExports(BRINDLE_SIM_LIB), six);
}

std::string Argv0() {
  // /proc/self/cmdline separates arguments with NUL bytes, so the first one ends at the first NUL.
  std::string all = ReadText("/proc/self/cmdline");
  return all.substr(0, all.find('\0'));
}

TEST(Library, WithoutAnAudioSystemNothingRecords) {
  TempDir dir;
  // Never the sound server of the machine the tests run on.
  ::setenv("PULSE_SERVER", ("unix:" + std::string(dir / "no-sound-server")).c_str(), 1);
  Api api(BRINDLE_LIB, dir);
  ASSERT_TRUE(api.complete());
  // Screen capture is missing, so the sound server is asked and found unreachable, which adds
  // sound_server=unreachable.
  const std::string line =
      "screen_audio=missing microphone=denied identity=none sound_server=unreachable pid=" +
      std::to_string(getpid()) + " arg=" + Argv0();
  EXPECT_EQ(api.permissions(), line);
  EXPECT_EQ(api.requestMicrophone(), 0);
  EXPECT_EQ(api.requestScreen(), 0);
  // The requests changed nothing: the line is the same as before them.
  EXPECT_EQ(api.permissions(), line);

  gLines.clear();
  const std::string session = dir / "session";
  EXPECT_EQ(api.start(session.c_str(), &Collect), BN_START_SCREEN_PERMISSION_REQUIRED);
  store::Meta m;
  // Even this failed start writes its record under the session's .brindle/recording folder.
  ASSERT_TRUE(store::DecodeObject(ReadText(session + "/.brindle/recording/meta.json"), m));
  EXPECT_EQ(m.State, "recording_failed");
  EXPECT_TRUE(m.Error.starts_with("Screen & System Audio permission is required.")) << m.Error;
  EXPECT_EQ(Lines(), std::vector<std::string>{"Recording failed: " + m.Error});
  EXPECT_EQ(api.stop(), 1);
  // Nothing is running after the failure: stop and add_warning both return 1.
  EXPECT_EQ(api.addWarning("x"), 1);
}

TEST(Library, TheTestBuildPlaysTheScenarioItIsGiven) {
  TempDir dir;
  // Twenty seconds on the virtual clock, which then stands still until the stop.
  store::testing::WriteText(dir / "scenario.json", R"({
    "clock": "virtual", "duration": 20,
    "identity": "com.example.quillon.test",
    "permissions": {"microphone": "denied"},
    "system": {"rate": 48000, "channels": 2, "block": 4800},
    "mic": {"rate": 44100, "block": 4410, "signal": {"kind": "tone", "freq": 300}},
    "events": [{"at": 5, "do": "system.error", "text": "lost"}]
  })");
  // Set before the library is loaded and first used, since it is read only at that first use.
  ASSERT_EQ(setenv("QUILLON_CAPTURE_SIM_SCENARIO", (dir / "scenario.json").c_str(), 1), 0);
  Api api(BRINDLE_SIM_LIB, dir);
  ASSERT_TRUE(api.complete());
  // The library reads the variable when it is first used.
  EXPECT_TRUE(api.permissions().starts_with(
      "screen_audio=authorized microphone=denied identity=com.example.quillon.test pid="));
  // Removed at once; the library keeps the scenario it has already read.
  unsetenv("QUILLON_CAPTURE_SIM_SCENARIO");

  gLines.clear();
  const std::string session = dir / "session";
  ASSERT_EQ(api.start(session.c_str(), &Collect), 0);
  // The clock runs on its own up to 20 s; wait until both tracks hold all of it.
  const auto systemBytes = static_cast<std::uintmax_t>(68 + 2 * (20 - 0.1) * 16000);
  const auto micBytes = static_cast<std::uintmax_t>(68 + 2 * 20 * 16000);
  // The clock runs on its own here, so the test polls the file sizes for at most 60 s of real
  // time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto size = [&](const char* name) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(session + "/audio/" + name, ec);
    // A track not yet created counts as zero bytes, so the loop keeps waiting.
    return ec ? 0 : n;
  };
  while ((size("system.caf") < systemBytes || size("mic.caf") < micBytes) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(api.stop(), 0);

  store::Meta m;
  ASSERT_TRUE(store::DecodeObject(ReadText(session + "/.brindle/recording/meta.json"), m));
  EXPECT_EQ(m.State, "recorded");
  EXPECT_DOUBLE_EQ(m.DurationSeconds, 20);
  auto sys = LoadTrack(session + "/audio/system.caf");
  auto mic = LoadTrack(session + "/audio/mic.caf");
  ASSERT_TRUE(sys && mic);
  // 20 s at 16 kHz is 320,000 samples, although the system stream failed at 5 s.
  EXPECT_EQ(sys->Samples.size(), 20u * 16000);  // restarted at 6, filled to the clock
  EXPECT_EQ(mic->Samples.size(), 20u * 16000);
  // A microphone that is not allowed delivers digital silence: said once, after ten seconds.
  EXPECT_EQ(mic->Status, TrackStatus::Silent);
  const auto lines = Lines();
  // Each line is counted, so a repeated report fails the test.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Microphone silent: only digital silence for 10 s"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stream error: lost"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "System audio restarted"), 1);
}

TEST(Library, ABrokenScenarioFailsEveryStart) {
  TempDir dir;
  // An invalid clock value: the library still loads and exports everything, but every start fails.
  store::testing::WriteText(dir / "scenario.json", R"({"clock": "sundial"})");
  ASSERT_EQ(setenv("QUILLON_CAPTURE_SIM_SCENARIO", (dir / "scenario.json").c_str(), 1), 0);
  Api api(BRINDLE_SIM_LIB, dir);
  ASSERT_TRUE(api.complete());
  const std::string session = dir / "session";
  EXPECT_EQ(api.start(session.c_str(), nullptr), BN_START_FAILED);
  unsetenv("QUILLON_CAPTURE_SIM_SCENARIO");
  store::Meta m;
  ASSERT_TRUE(store::DecodeObject(ReadText(session + "/.brindle/recording/meta.json"), m));
  // The scenario's parse error ends up in meta.json's error, behind the simulated platform's
  // prefix.
  EXPECT_TRUE(m.Error.starts_with("simulated platform: scenario ")) << m.Error;
  EXPECT_NE(m.Error.find("clock must be"), std::string::npos) << m.Error;
}

}  // namespace
}  // namespace quillon::capturelib
