#pragma once
// The audio platform under the capture library: everything the recorder and the track watchdog
// need of the operating system, and nothing else. Two kinds of implementation stand behind it: the
// ones users record with (the stand-in that says no audio system is available, and later
// PulseAudio with logind), and the simulated one that only the test build of the library contains.
//
// Threads. Every callback the library registers here arrives on a thread of the platform: sample
// buffers on the stream's own serial context, microphone buffers on the tap's thread, notices on
// the main queue. Stopping a stream, removing a tap and dropping a subscription are barriers: once
// the call has returned, the callback it ended is not running and never runs again (a subscription
// dropped from inside its own callback only promises that no later call comes).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace quillon::capturelib::platform {

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  bool float32 = true;  // 32-bit float samples; the recorder converts nothing else
  bool interleaved = false;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// Audio handed to a callback. The pointers are valid only during the call.
struct AudioBuffer {
  AudioFormat format;
  std::int64_t frames = 0;
  // Non-interleaved: one pointer per channel; interleaved: one pointer to frames x channels
  // samples. Empty when the samples are not 32-bit float.
  std::span<const float* const> data;
};

// One buffer of the system-audio stream as the platform describes it.
struct SampleBuffer {
  std::int64_t samples = 0;
  std::optional<AudioFormat> format;  // none: the platform could not describe the buffer
  int copyStatus = 0;                 // not 0: the samples could not be taken out of the buffer
  AudioBuffer audio;                  // the samples, when there is a format and copyStatus is 0
};

// A registration that ends when it is destroyed (a barrier, see above).
class Subscription {
 public:
  virtual ~Subscription() = default;
};

// Work scheduled for later; cancelling keeps it from starting and does not interrupt it.
class WorkItem {
 public:
  virtual ~WorkItem() = default;
  virtual void cancel() = 0;
};

// A serial queue. Delays are in seconds of the uptime clock.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void async(std::function<void()> fn) = 0;
  virtual std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> fn) = 0;
};

// The queue the watchdog, the device and screen notices and the microphone rebuilds run on.
class MainQueue : public Queue {
 public:
  // Runs fn on the main queue and returns when it has run; directly when already there.
  virtual void sync(std::function<void()> fn) = 0;
  virtual bool isCurrent() = 0;
  // A timer on the main queue: first after `first` seconds, then every `interval` seconds.
  virtual std::shared_ptr<WorkItem> timer(double first, double interval, std::function<void()> fn) = 0;
};

// The library-wide lock of the C interface. A platform lock, not a plain mutex, because the
// simulated platform has to know which of its threads wait (its clock moves only when all do).
class Lock {
 public:
  virtual ~Lock() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// The system-audio stream of one display (created with audio on and no screen output). Dropping
// a stream that still runs ends it like stop.
class SystemStream {
 public:
  virtual ~SystemStream() = default;
  // Starts the capture and returns when it runs, or why it could not start.
  virtual Status start() = 0;
  // Stops the capture: a barrier for both handlers. Its error is only informative, and a stop
  // asked for here is not reported through stoppedWithError.
  virtual Status stop() = 0;
};

struct StreamHandlers {
  std::function<void(const SampleBuffer&)> samples;  // on the stream's serial context
  // The stream ended by itself (the audio server went away, the display is gone); any thread.
  std::function<void(const Error&)> stoppedWithError;
};

struct Display {
  std::string id;
};

// The microphone's audio engine: an input node with its formats of bus 0 and one tap on it.
class MicEngine {
 public:
  using TapBlock = std::function<void(const AudioBuffer&)>;

  virtual ~MicEngine() = default;
  // The hardware side of the input node and the side the tap sees.
  virtual AudioFormat inputFormat() = 0;
  virtual AudioFormat outputFormat() = 0;
  // Installs the tap; none when installed, else the platform's reason for refusing it.
  virtual std::optional<std::string> installTap(std::int64_t bufferFrames, const AudioFormat& format,
                                                TapBlock block) = 0;
  // A barrier for the tap block.
  virtual void removeTap() = 0;
  virtual Status start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() = 0;
  // The engine's configuration changed (device or format); delivered on the main queue.
  virtual std::unique_ptr<Subscription> observeConfigurationChanges(std::function<void()> fn) = 0;
};

// Microphone authorisation in the platform's numbering: 0 not determined, 1 restricted, 2 denied,
// 3 authorized; other values are possible and mean unknown.
inline constexpr int kMicAuthorized = 3;
inline constexpr int kMicNotDetermined = 0;

enum class DeviceKind { Input, Output };
enum class ScreenNotice { ScreensDidWake, ScreenUnlocked, ScreensaverStopped };

class Platform {
 public:
  virtual ~Platform() = default;

  // Permissions. Nothing but the two requests ever prompts the user.
  virtual bool screenCaptureAllowed() = 0;
  virtual bool requestScreenCapture() = 0;
  virtual int microphoneAuthorization() = 0;
  // Whether the service that grants both tracks answers at all; read only when a permission is
  // missing, so that "nothing there" is told apart from "not allowed".
  virtual bool soundServerReachable() { return true; }
  // Asks the user and returns once they answered; the answer is read back through
  // microphoneAuthorization.
  virtual void requestMicrophoneAccess() = 0;

  // Process information.
  virtual double uptime() = 0;  // seconds of a monotonic clock
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual std::optional<std::string> bundleIdentifier() = 0;
  virtual std::vector<std::string> arguments() = 0;

  // Capture.
  virtual Result<std::vector<Display>> displays() = 0;
  virtual Result<std::unique_ptr<SystemStream>> makeSystemStream(const Display& display,
                                                                 StreamHandlers handlers) = 0;
  virtual std::unique_ptr<MicEngine> makeMicEngine() = 0;

  // Notices, delivered on the main queue. None when the registration failed.
  virtual std::unique_ptr<Subscription> listenDefaultDevice(DeviceKind kind, std::function<void()> fn) = 0;
  virtual std::unique_ptr<Subscription> observeScreen(ScreenNotice notice, std::function<void()> fn) = 0;

  // Execution.
  virtual MainQueue& mainQueue() = 0;
  virtual Queue& globalQueue() = 0;
  // Runs body as a task of its own and blocks the caller until it is done.
  virtual void runBlocking(std::function<void()> body) = 0;
  virtual std::unique_ptr<Lock> makeLock() = 0;
  // Bracket each call of the C interface on the caller's thread. The simulated platform counts
  // that thread as working in between, so that its clock does not move while the library serves
  // a caller; the others need nothing here.
  virtual void enterCall() {}
  virtual void leaveCall() {}
};

// The platform the library records with: the one installed, else the default of this build of the
// library (made on first use).
Platform& Current();
std::shared_ptr<Platform> CurrentShared();
// Replaces the platform for the whole process; only while nothing records.
void Install(std::shared_ptr<Platform> platform);
// The default of this build; each build of the library links exactly one definition.
std::shared_ptr<Platform> MakeDefault();

}  // namespace quillon::capturelib::platform
