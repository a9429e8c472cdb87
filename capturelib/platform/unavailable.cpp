// The default platform of the library users install until the PulseAudio platform exists: it knows
// the process and runs the library's queues, but there is no audio system behind it. Permissions
// read as not granted (screen audio missing, microphone not determined), requests change nothing,
// and anything that would capture fails with one clear text.
#include <chrono>

#include "capturelib/platform/dispatch.h"
#include "capturelib/platform/platform.h"

namespace quillon::capturelib::platform {
namespace {

constexpr const char* kNoAudio = "No audio system is available on this machine";

class NoEngine final : public MicEngine {
 public:
  AudioFormat inputFormat() override { return {}; }
  AudioFormat outputFormat() override { return {}; }
  std::optional<std::string> installTap(std::int64_t, const AudioFormat&, TapBlock) override {
    return std::string(kNoAudio);
  }
  void removeTap() override {}
  Status start() override { return Fail(kNoAudio); }
  void stop() override {}
  bool isRunning() override { return false; }
  std::unique_ptr<Subscription> observeConfigurationChanges(std::function<void()>) override {
    return nullptr;
  }
};

class Unavailable final : public Platform {
 public:
  bool screenCaptureAllowed() override { return false; }
  bool requestScreenCapture() override { return false; }
  int microphoneAuthorization() override { return kMicNotDetermined; }
  void requestMicrophoneAccess() override {}

  double uptime() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  std::optional<std::string> bundleIdentifier() override { return std::nullopt; }
  std::vector<std::string> arguments() override { return ProcessArguments(); }

  Result<std::vector<Display>> displays() override { return Fail(kNoAudio); }
  Result<std::unique_ptr<SystemStream>> makeSystemStream(const Display&, StreamHandlers) override {
    return Fail(kNoAudio);
  }
  std::unique_ptr<MicEngine> makeMicEngine() override { return std::make_unique<NoEngine>(); }

  std::unique_ptr<Subscription> listenDefaultDevice(DeviceKind, std::function<void()>) override {
    return nullptr;
  }
  std::unique_ptr<Subscription> observeScreen(ScreenNotice, std::function<void()>) override {
    return nullptr;
  }

  MainQueue& mainQueue() override { return main_; }
  Queue& globalQueue() override { return global_; }
  void runBlocking(std::function<void()> body) override { RunOnTaskThread(std::move(body)); }
  std::unique_ptr<Lock> makeLock() override { return MakeMutexLock(); }

 private:
  ThreadQueue main_{"capture-main"};
  ThreadQueue global_{"capture-global"};
};

}  // namespace

std::shared_ptr<Platform> MakeDefault() { return std::make_shared<Unavailable>(); }

}  // namespace quillon::capturelib::platform
