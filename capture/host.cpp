// The capture library bound by name at run time, and the Source and Power services over it and the
// platform.
#include "capture/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/dl/dl.h"
#include "common/process/process.h"
#include "common/thread/thread.h"
#include "core/protocol/kinds.h"
#include "core/store/path.h"

namespace quillon::capture {
namespace {

using LogCallback = void (*)(const char*);

// The library's C interface.
struct Library {
  int (*start)(const char*, LogCallback) = nullptr;  // bn_capture_start
  int (*stop)() = nullptr;                           // bn_capture_stop
  int (*warn)(const char*) = nullptr;                // bn_capture_add_warning
  char* (*perm)() = nullptr;                         // bn_permission_status
  int (*request_mic)() = nullptr;                    // bn_request_microphone
  int (*request_screen)() = nullptr;                 // bn_request_screen
};

// Opens the library and binds every entry point. A library that lacks one stays open, unused.
Status Load(const std::string& path, Library& lib) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Fail("capture: the recording library could not be loaded");
  dl::Binder bind(h, "capture: the recording library");
  bind.Bind(lib.start, "bn_capture_start")
      .Bind(lib.stop, "bn_capture_stop")
      .Bind(lib.warn, "bn_capture_add_warning")
      .Bind(lib.perm, "bn_permission_status")
      .Bind(lib.request_mic, "bn_request_microphone")
      .Bind(lib.request_screen, "bn_request_screen");
  return bind.Check();
}

// The log function of the running start. The library's callback carries no context of its own, so
// the function is process-wide; it is swapped atomically, never under a lock a library thread
// could wait for. Empty: lines are dropped.
std::atomic<std::shared_ptr<const LogFunc>> g_log;

extern "C" void bn_log_trampoline(const char* line) {
  std::shared_ptr<const LogFunc> f = g_log.load();
  if (f && *f && line != nullptr) (*f)(std::string_view(line));
}

// A function that acts on its first call only.
std::function<void()> Once(std::function<void()> fn) {
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)] { std::call_once(*flag, fn); };
}

constexpr std::string_view kNotLoadedLine =
    "screen_audio=missing microphone=unknown identity=none (recording library not loaded)";

struct Binding {
  Library lib;
  std::optional<Error> loadErr;
  std::shared_ptr<platform::Platform> platform;

  std::pair<std::string, bool> Permissions() const {
    if (loadErr) return {std::string(kNotLoadedLine), false};
    char* raw = lib.perm();
    std::string copy = raw != nullptr ? std::string(raw) : std::string();
    std::free(raw);
    return permissionLine(copy);
  }
};

class NativeSource final : public Source {
 public:
  explicit NativeSource(std::shared_ptr<Binding> b) : b_(std::move(b)) {}

  // Not under the source's mutex: the library orders it with a start or stop in progress.
  void AddWarning(const std::string& text) override {
    if (!b_->loadErr) (void)b_->lib.warn(text.c_str());
  }

  Perms Permissions() override { return ParsePermissions(b_->Permissions().first); }

  Status Ready() override {
    if (b_->loadErr) return Fail(*b_->loadErr);
    return {};
  }

  Status Start(const std::string& dir, LogFunc log) override {
    std::lock_guard lock(mu_);
    if (b_->loadErr) return Fail(*b_->loadErr);
    auto f = std::make_shared<const LogFunc>(std::move(log));
    g_log.store(f);
    switch (b_->lib.start(dir.c_str(), bn_log_trampoline)) {
      case 0:
        if (b_->Permissions().first.find("microphone=authorized") == std::string::npos)
          (*f)("Brindle: microphone access is not authorized");
        return {};
      case 1:
        return Fail(MakeStartError(std::string(protocol::KindAlreadyRecording.Name)));
      case 3:
        return Fail(MakeStartError(std::string(protocol::KindScreenPermissionRequired.Name)));
      case 4:
        return Fail(MakeStartError(std::string(protocol::KindNoDisplay.Name)));
      default:
        return Fail(MakeStartError("start_failed"));
    }
  }

  Status Stop() override {
    std::lock_guard lock(mu_);
    if (b_->loadErr) return {};
    const int rc = b_->lib.stop();
    // The library may log until its stop has returned.
    g_log.store(nullptr);
    if (rc == 2) return Fail(Error("capture: meta.json could not be written at the stop"));
    return {};
  }

 private:
  std::shared_ptr<Binding> b_;
  std::mutex mu_;  // held across a library start and across a library stop
};

// The sleep handler of the recording being watched, and whether a sleep notice is being handled:
// an unwatch that comes meanwhile waits until the notice was acknowledged.
struct PowerWatch {
  std::mutex mu;
  std::function<void()> handler;
  bool inSleep = false;
  bool unwatchPending = false;
  std::vector<std::thread> tasks;
};

class NativePower final : public Power {
 public:
  explicit NativePower(std::shared_ptr<platform::Platform> p) : p_(std::move(p)) {}
  ~NativePower() override {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(w_->mu);
      tasks.swap(w_->tasks);
    }
    for (std::thread& t : tasks) t.join();
  }

  std::function<void()> PreventIdleSleep() override {
    const bool idle = p_->PreventIdleSleep();
    const bool display = p_->PreventDisplaySleep();
    return Once([p = p_, idle, display] {
      if (idle) p->AllowIdleSleep();
      if (display) p->AllowDisplaySleep();
    });
  }

  std::function<void()> WatchSleep(std::function<void()> handler) override {
    auto p = p_;
    auto w = w_;
    // The platform keeps the callback: it must not keep the platform.
    std::weak_ptr<platform::Platform> weak = p;
    if (!p->WatchPower([weak, w](std::uint64_t id) {
          if (auto p = weak.lock()) WillSleep(p, w, id);
        }))
      return [] {};
    {
      std::lock_guard lock(w->mu);
      w->handler = std::move(handler);
      w->unwatchPending = false;
    }
    return Once([p, w] {
      bool now;
      {
        std::lock_guard lock(w->mu);
        w->handler = nullptr;
        w->unwatchPending = w->inSleep;
        now = !w->inSleep;
      }
      if (now) p->UnwatchPower();
    });
  }

 private:
  // On the main loop's thread: hand the notice to a task so the loop keeps running while the
  // recording stops.
  static void WillSleep(const std::shared_ptr<platform::Platform>& p, const std::shared_ptr<PowerWatch>& w,
                        std::uint64_t id) {
    std::lock_guard lock(w->mu);
    std::function<void()> handler = w->handler;
    w->inSleep = true;
    w->tasks.push_back(NamedThread("cap-sleep", [p, w, id, handler = std::move(handler)] {
      if (handler) handler();
      p->AllowPowerChange(id);
      bool pending;
      {
        std::lock_guard lock(w->mu);
        pending = w->unwatchPending;
        w->inSleep = false;
        w->unwatchPending = false;
      }
      if (pending) p->UnwatchPower();
    }));
  }

  std::shared_ptr<platform::Platform> p_;
  std::shared_ptr<PowerWatch> w_ = std::make_shared<PowerWatch>();
};

class NativeHost final : public Host {
 public:
  explicit NativeHost(std::shared_ptr<Binding> b)
      : b_(std::move(b)),
        src_(std::make_shared<NativeSource>(b_)),
        power_(std::make_shared<NativePower>(b_->platform)) {}

  std::pair<std::string, bool> Permissions() override { return b_->Permissions(); }

  std::pair<std::string, bool> Request(std::string_view which) override {
    if (!b_->loadErr) {
      // Only the system's question matters here; the answer is read back from the permission line.
      if (which == "screen") (void)b_->lib.request_screen();
      if (which == "microphone") (void)b_->lib.request_mic();
    }
    return Permissions();
  }

  void RunMain() override { b_->platform->RunMain(); }
  void StopMain() override { b_->platform->StopMain(); }
  std::shared_ptr<capture::Source> Source() override { return src_; }
  std::shared_ptr<capture::Power> Power() override { return power_; }

 private:
  std::shared_ptr<Binding> b_;
  std::shared_ptr<NativeSource> src_;
  std::shared_ptr<NativePower> power_;
};

}  // namespace

Result<std::string> libraryPath() {
  auto self = process::SelfExecutable();
  if (!self) return Fail(Error("cannot find executable path"));
  std::string exe = std::move(*self);
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    std::free(real);
  }
  // Not cleaned: the folder of the executable, then up and into the library folder.
  return store::DirPath(exe) + "/../lib/quillon/libbrindle_capture.so";
}

std::unique_ptr<Host> NewHostFrom(Result<std::string> library, std::shared_ptr<platform::Platform> platform) {
  auto b = std::make_shared<Binding>();
  b->platform = std::move(platform);
  if (!library) {
    b->loadErr = library.error();
  } else if (auto st = Load(*library, b->lib); !st) {
    b->loadErr = st.error();
  }
  return std::make_unique<NativeHost>(std::move(b));
}

std::unique_ptr<Host> NewHost(std::shared_ptr<platform::Platform> platform) {
  return NewHostFrom(libraryPath(), std::move(platform));
}

}  // namespace quillon::capture
