// The C interface: one recording at a time, its start and stop turned into blocking calls and
// serialised with the library lock, which a running system-audio restart also holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "capturelib/brindle_capture.h"
#include "capturelib/permissions.h"
#include "capturelib/platform/platform.h"
#include "capturelib/recorder.h"
#include "capturelib/watchdog.h"

namespace quillon::capturelib {
namespace {

// The caller's callback for one recording. Closing it waits for calls in progress, so that no line
// reaches the caller after the call that ended the recording has returned.
class LogSink {
 public:
  explicit LogSink(bn_log_fn fn) : fn_(fn) {}

  void write(const std::string& line, bool tellWatchdog) {
    std::shared_ptr<TrackWatchdog> wd;
    {
      std::shared_lock lk(mu_);
      if (closed_) return;
      if (fn_ != nullptr) fn_(line.c_str());
      if (tellWatchdog && line.starts_with("Stream error")) wd = watchdog_.lock();
    }
    // Outside the sink's lock: the watchdog logs while it holds its own.
    if (wd) wd->systemStreamStopped();
  }
  void link(const std::shared_ptr<TrackWatchdog>& wd) {
    std::unique_lock lk(mu_);
    watchdog_ = wd;
  }
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
  }

 private:
  std::shared_mutex mu_;
  bn_log_fn fn_;
  bool closed_ = false;
  std::weak_ptr<TrackWatchdog> watchdog_;
};

// Process-wide and never destroyed: library threads may outlive static destruction at exit.
struct Library {
  std::mutex bindMu;
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<platform::Lock> lock;
  // Under lock:
  std::shared_ptr<Recorder> current;
  std::shared_ptr<TrackWatchdog> watchdog;
  std::shared_ptr<LogSink> sink;
};

Library& Lib() {
  static Library* lib = new Library;
  return *lib;
}

struct Bound {
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<platform::Lock> lock;
};

// The platform of this call and its library lock; a platform installed meanwhile (only tests do
// that, between recordings) gets a lock of its own.
Bound Bind() {
  Library& lib = Lib();
  auto p = platform::CurrentShared();
  std::lock_guard lk(lib.bindMu);
  if (lib.platform != p) {
    lib.platform = p;
    lib.lock = std::shared_ptr<platform::Lock>(p->makeLock());
  }
  return {lib.platform, lib.lock};
}

// A call of the C interface, as the platform sees it.
class Call {
 public:
  explicit Call(std::shared_ptr<platform::Platform> p) : p_(std::move(p)) { p_->enterCall(); }
  ~Call() { p_->leaveCall(); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  platform::Platform* operator->() const { return p_.get(); }

 private:
  std::shared_ptr<platform::Platform> p_;
};

class Held {
 public:
  explicit Held(platform::Lock& l) : l_(l) { l_.lock(); }
  ~Held() { l_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  platform::Lock& l_;
};

std::int32_t StartCode(const Error& err) {
  if (const RecorderError* e = As<RecorderError>(err)) {
    switch (e->kind) {
      case RecorderError::Case::noDisplay:
        return BN_START_NO_DISPLAY;
      case RecorderError::Case::micFormatUnavailable:
        return BN_START_MIC_FORMAT_UNAVAILABLE;
      case RecorderError::Case::screenPermissionRequired:
        return BN_START_SCREEN_PERMISSION_REQUIRED;
    }
  }
  return BN_START_FAILED;
}

std::int32_t CaptureStart(const char* sessionDir, bn_log_fn fn) {
  if (sessionDir == nullptr) return BN_START_FAILED;
  Bound b = Bind();
  Call call(b.platform);
  Library& lib = Lib();
  Held held(*b.lock);
  if (lib.current) return BN_START_ALREADY_RECORDING;

  auto sink = std::make_shared<LogSink>(fn);
  auto recorder =
      Recorder::create(b.platform, sessionDir, [sink](const std::string& line) { sink->write(line, true); });
  Status started;
  b.platform->runBlocking([&] { started = recorder->start(); });
  if (!started) {
    recorder->markFailed(started.error());
    sink->close();
    return StartCode(started.error());
  }
  lib.current = recorder;
  auto watchdog = TrackWatchdog::create(
      b.platform, recorder, [sink](const std::string& line) { sink->write(line, false); }, b.lock,
      [](const Recorder* r) { return Lib().current.get() == r; });
  sink->link(watchdog);
  lib.watchdog = watchdog;
  lib.sink = sink;
  watchdog->start();
  return BN_START_OK;
}

std::int32_t CaptureStop() {
  Bound b = Bind();
  Call call(b.platform);
  Library& lib = Lib();
  Held held(*b.lock);
  if (!lib.current) return 1;
  std::shared_ptr<Recorder> recorder = std::move(lib.current);
  if (lib.watchdog) lib.watchdog->stop();
  lib.watchdog.reset();
  Status stopped;
  b.platform->runBlocking([&] { stopped = recorder->stop(); });
  if (lib.sink) lib.sink->close();
  lib.sink.reset();
  return stopped ? 0 : 2;
}

std::int32_t AddWarning(const char* text) {
  Bound b = Bind();
  Call call(b.platform);
  Library& lib = Lib();
  Held held(*b.lock);
  if (!lib.current || text == nullptr) return 1;
  lib.current->appendWarning(text);
  return 0;
}

char* PermissionStatus() {
  std::string line;
  try {
    line = permissionLine(platform::Current());
  } catch (...) {
    line = "screen_audio=missing microphone=unknown identity=none";
  }
  if (char* out = ::strdup(line.c_str())) return out;
  // The caller frees what it gets, so there is no static text to fall back on.
  std::fputs("libbrindle_capture: out of memory for the permission line\n", stderr);
  std::abort();
}

std::int32_t RequestMicrophone() {
  Call p(platform::CurrentShared());
  const int status = p->microphoneAuthorization();
  if (status == platform::kMicNotDetermined) p->runBlocking([&] { p->requestMicrophoneAccess(); });
  return p->microphoneAuthorization() == platform::kMicAuthorized ? 1 : 0;
}

std::int32_t RequestScreen() {
  Call p(platform::CurrentShared());
  if (p->screenCaptureAllowed()) return 1;
  return p->requestScreenCapture() ? 1 : 0;
}

}  // namespace
}  // namespace quillon::capturelib

// Nothing thrown inside the library crosses into the caller.
extern "C" {

int32_t bn_capture_start(const char* session_dir, bn_log_fn log) {
  try {
    return quillon::capturelib::CaptureStart(session_dir, log);
  } catch (...) {
    return BN_START_FAILED;
  }
}

int32_t bn_capture_stop(void) {
  try {
    return quillon::capturelib::CaptureStop();
  } catch (...) {
    return 2;
  }
}

int32_t bn_capture_add_warning(const char* text) {
  try {
    return quillon::capturelib::AddWarning(text);
  } catch (...) {
    return 1;
  }
}

char* bn_permission_status(void) { return quillon::capturelib::PermissionStatus(); }

int32_t bn_request_microphone(void) {
  try {
    return quillon::capturelib::RequestMicrophone();
  } catch (...) {
    return 0;
  }
}

int32_t bn_request_screen(void) {
  try {
    return quillon::capturelib::RequestScreen();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
