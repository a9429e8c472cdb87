// The sound-server platform against a private PulseAudio server: what it grants, which devices it
// picks, what its streams deliver, and the promises of its interface (barriers, notices).
#include "capturelib/platform/pulse/pulse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "capturelib/permissions.h"
#include "tests/engine/child.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/sound_server.h"

namespace quillon::capturelib::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Waits for a condition that the platform's threads make true.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A TCP port that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class PulsePlatformTest : public ::testing::Test {
 protected:
  void StartServer(const std::vector<std::string>& extra = {}) {
    auto s = fixtures::SoundServer::Start(dir_.path() + "/sound", extra);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    UseServerEnv();
  }
  // The platform finds its server the way every client does: through the environment.
  void UseServerEnv() {
    for (const std::string& e : server_->ClientEnv()) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
  void UseNoServer() {
    ::setenv("PULSE_SERVER", ("unix:" + dir_.path() + "/nothing-here").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
  }

  TempDir dir_;
  std::unique_ptr<fixtures::SoundServer> server_;
};

TEST_F(PulsePlatformTest, AccessIsWhatTheServerAllows) {
  UseNoServer();
  {
    auto p = pulse::New();
    EXPECT_FALSE(p->screenCaptureAllowed());
    EXPECT_FALSE(p->requestScreenCapture());
    EXPECT_EQ(p->microphoneAuthorization(), 2);
    // Nothing answers: the line says so, apart from a refusal.
    EXPECT_FALSE(p->soundServerReachable());
    EXPECT_TRUE(permissionLine(*p).starts_with(
        "screen_audio=missing microphone=denied identity=none sound_server=unreachable pid="));
    EXPECT_FALSE(p->displays());
  }

  StartServer();
  auto p = pulse::New();
  EXPECT_TRUE(p->screenCaptureAllowed());
  EXPECT_EQ(p->microphoneAuthorization(), kMicAuthorized);
  EXPECT_EQ(recordingPermissionStatus(*p).summary(),
            "screen_audio=authorized microphone=authorized identity=none");
  // A server that goes away is a failed stream, not a revoked permission; a process that never
  // reached it has no access.
  server_->Kill();
  EXPECT_TRUE(p->screenCaptureAllowed());
  EXPECT_EQ(p->microphoneAuthorization(), kMicAuthorized);
  EXPECT_FALSE(pulse::New()->screenCaptureAllowed());

  // A server that refuses this client (a wrong cookie) grants nothing.
  ASSERT_TRUE(server_->Restart());
  const int port = FreePort();
  ASSERT_TRUE(server_->Ctl({"load-module", "module-native-protocol-tcp", "port=" + std::to_string(port),
                            "listen=127.0.0.1", "auth-anonymous=0"}));
  ASSERT_TRUE(fixtures::WriteFile(dir_.path() + "/wrong-cookie", std::string(256, 'x')));
  ::setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("PULSE_COOKIE", (dir_.path() + "/wrong-cookie").c_str(), 1);
  auto refused = pulse::New();
  EXPECT_FALSE(refused->screenCaptureAllowed());
  EXPECT_EQ(refused->microphoneAuthorization(), 2);
  EXPECT_TRUE(refused->soundServerReachable());
  EXPECT_EQ(recordingPermissionStatus(*refused).summary(),
            "screen_audio=missing microphone=denied identity=none");
  ::unsetenv("PULSE_COOKIE");
}

TEST_F(PulsePlatformTest, DevicesAndFormats) {
  StartServer();
  auto p = pulse::New();
  auto displays = p->displays();
  ASSERT_TRUE(displays) << displays.error().Text();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(displays->front().id, "speakers.monitor");

  auto mic = p->makeMicEngine();
  EXPECT_EQ(mic->outputFormat(), (AudioFormat{44100, 1, true, true}));
  EXPECT_EQ(mic->inputFormat(), mic->outputFormat());
  EXPECT_TRUE(mic->installTap(4096, AudioFormat{48000, 1, true, true}, [](const AudioBuffer&) {}));

  // A monitor as the default source (the server's choice when there is no microphone) is no
  // microphone: it would record the system audio a second time.
  ASSERT_TRUE(server_->Ctl({"set-default-source", "speakers.monitor"}));
  auto none = p->makeMicEngine();
  EXPECT_EQ(none->outputFormat().sampleRate, 0);
  EXPECT_TRUE(none->installTap(4096, none->outputFormat(), [](const AudioBuffer&) {}));
  EXPECT_FALSE(none->start());

  // No output device: nothing to take the system audio from. The server unloads a module after it
  // answered, so for a moment the sink may still be named as the default while it goes away.
  ASSERT_TRUE(server_->Ctl({"unload-module", "module-null-sink"}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    displays = p->displays();
    if (displays && displays->empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(displays) << displays.error().Text();
  EXPECT_TRUE(displays->empty());
}

TEST_F(PulsePlatformTest, StreamsNoticesAndBarriers) {
  StartServer({"load-module module-null-sink sink_name=headset rate=44100 channels=2"});
  ASSERT_TRUE(fixtures::WriteTone(dir_.path() + "/tone.wav", 1000, 48000, 60));
  ASSERT_TRUE(server_->Play(dir_.path() + "/tone.wav", ""));
  auto p = pulse::New();

  std::atomic<int> inputs{0}, outputs{0};
  auto input = p->listenDefaultDevice(DeviceKind::Input, [&] {
    EXPECT_TRUE(p->mainQueue().isCurrent());
    ++inputs;
  });
  auto output = p->listenDefaultDevice(DeviceKind::Output, [&] { ++outputs; });
  ASSERT_TRUE(input && output);

  std::atomic<std::int64_t> systemFrames{0}, loudFrames{0}, micFrames{0};
  std::atomic<int> errors{0};
  std::atomic<bool> badFormat{false};
  StreamHandlers h;
  h.samples = [&](const SampleBuffer& b) {
    if (!b.format || !(*b.format == AudioFormat{48000, 2, true, true}) || b.audio.data.size() != 1)
      badFormat = true;
    systemFrames += b.samples;
    float peak = 0;
    for (std::int64_t i = 0; !badFormat && i < b.samples * 2; ++i)
      peak = std::max(peak, std::fabs(b.audio.data[0][i]));
    if (peak > 0.1f) loudFrames += b.samples;
  };
  h.stoppedWithError = [&](const Error&) { ++errors; };
  auto displays = p->displays();
  ASSERT_TRUE(displays && displays->size() == 1);
  auto made = p->makeSystemStream(displays->front(), h);
  ASSERT_TRUE(made);
  std::unique_ptr<SystemStream> system = std::move(*made);
  ASSERT_TRUE(system->start());

  auto mic = p->makeMicEngine();
  ASSERT_FALSE(
      mic->installTap(4096, mic->outputFormat(), [&](const AudioBuffer& b) { micFrames += b.frames; }));
  ASSERT_TRUE(mic->start());
  EXPECT_TRUE(mic->isRunning());
  ASSERT_TRUE(Eventually([&] { return systemFrames > 24000 && micFrames > 22050; }));
  EXPECT_FALSE(badFormat);

  // Removing the tap is a barrier: once it returned, the block is never called again.
  mic->removeTap();
  const std::int64_t micAfter = micFrames;
  EXPECT_TRUE(mic->isRunning());

  // A new default output: the system stream follows it to the new sink's monitor, as the player
  // does, and only the output listener hears of it.
  ASSERT_TRUE(server_->Ctl({"set-default-sink", "headset"}));
  ASSERT_TRUE(Eventually([&] { return outputs == 1; }));
  // Were it left on the old sink's monitor, it would hear silence from now on.
  std::this_thread::sleep_for(500ms);
  const std::int64_t loudBefore = loudFrames;
  ASSERT_TRUE(Eventually([&] { return loudFrames > loudBefore + 24000; }));
  ASSERT_TRUE(server_->Ctl({"set-default-source", "voice.monitor"}));
  ASSERT_TRUE(Eventually([&] { return inputs == 1; }));
  EXPECT_EQ(outputs, 1);
  EXPECT_EQ(micFrames, micAfter);
  EXPECT_EQ(errors, 0);

  // Stopping is a barrier too; a dropped listener hears nothing more.
  ASSERT_TRUE(system->stop());
  const std::int64_t systemAfter = systemFrames;
  input.reset();
  ASSERT_TRUE(server_->Ctl({"set-default-source", "mic"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(systemFrames, systemAfter);
  EXPECT_EQ(inputs, 1);

  // A lost server is one stream error for a running stream, and a microphone that stops running.
  made = p->makeSystemStream(displays->front(), h);
  ASSERT_TRUE(made);
  system = std::move(*made);
  ASSERT_TRUE(system->start());
  server_->Kill();
  ASSERT_TRUE(Eventually([&] { return errors == 1; }));
  EXPECT_TRUE(Eventually([&] { return !mic->isRunning(); }));
  EXPECT_FALSE(mic->start());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace quillon::capturelib::platform
