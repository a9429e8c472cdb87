// What runs beside a recording: the classification of the library's lines into warnings, the disk
// and permission checks, and the stop before system sleep.
#include <array>
#include <atomic>
#include <set>

#include "capture/internal.h"
#include "core/protocol/kinds.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;

// One row of the line classifier: a line that starts with `prefix` is an event of `kind`.
struct Prefix {
  std::string_view prefix;
  std::string_view kind;
};

// The first matching row wins.
constexpr std::array<Prefix, 13> kEventPrefixes{{
    {"Warning: Microphone unavailable", "mic_unavailable"},
    {"Brindle: microphone access is not authorized", "mic_denied"},
    {"Could not reattach the microphone", "mic_lost"},
    {"Microphone write error", "write_error"},
    {"System audio write error", "write_error"},
    {"Stream error", "stream_stopped"},
    {"Default audio device changed: input", "device_changed"},
    {"Microphone stalled", "mic_restarted"},
    {"System audio could not be restarted", "system_lost"},
    {"System audio restarted", "system_back"},
    {"Permission revoked: microphone", "mic_revoked"},
    {"Permission revoked: screen", "screen_revoked"},
    {"Microphone silent", "mic_silent"},
}};

struct Text {
  std::string_view kind;
  std::string_view text;
};

// Twelve rows, one for each distinct kind in kEventPrefixes, where write_error comes from two
// prefixes. A kind without a row gets an empty text.
constexpr std::array<Text, 12> kWarningTexts{{
    {"mic_unavailable", "Microphone not available; recording the system audio only."},
    {"mic_denied", "Microphone access is off; the microphone track may be silent."},
    {"mic_lost",
     "The microphone was lost after a device change; only the system audio is recorded from now on."},
    {"write_error", "Some audio could not be written to the disk."},
    {"stream_stopped", "The system audio stopped; Quillon is trying to restart it."},
    {"device_changed", "The microphone changed: the Quillon menu shows which one is recording."},
    {"mic_restarted",
     "The microphone stopped after a device change; Quillon restarted it and filled the gap with silence."},
    {"system_lost",
     "The system audio is still not available; Quillon keeps trying, and only the microphone is recorded "
     "meanwhile."},
    {"system_back",
     "The system audio is being recorded again; the time it was missing was filled with silence."},
    {"mic_revoked",
     "Microphone access was turned off on this computer; only the system audio is recorded from now on."},
    {"screen_revoked",
     "System Audio Recording was turned off on this computer; only the microphone is recorded from now on."},
    {"mic_silent",
     "The microphone records only silence. Check that it is not muted and that it works in the desktop's "
     "sound "
     "settings, under Input."},
}};

// A repeated device_changed that comes sooner than this after the last reported one is dropped.
constexpr auto kDeviceRepeat = 10s;
// Disk checks run every kDiskSlow, and every kDiskFast once free space falls under kLowBytes.
constexpr auto kDiskSlow = 30s;
constexpr auto kDiskFast = 5s;
constexpr auto kPermissionEvery = 5s;
// How long sleepStop waits for the stop before it returns without it.
constexpr auto kSleepWait = 20s;

}  // namespace

// Scans the rows in table order. A line that matches no prefix gives an empty kind, which
// watchEvents ignores; "System audio write error: ..." gives write_error.
std::string_view eventKind(std::string_view line) {
  for (const Prefix& p : kEventPrefixes) {
    if (line.starts_with(p.prefix)) return p.kind;
  }
  return {};
}

std::string_view warningText(std::string_view kind) {
  for (const Text& t : kWarningTexts) {
    if (t.kind == kind) return t.text;
  }
  return {};
}

// Never blocks the caller: when kEventCapacity lines are already queued, the line is dropped and
// false is returned.
bool Recorder::Watch::Offer(std::string line) {
  {
    std::lock_guard lock(mu);
    if (events.size() >= kEventCapacity) return false;
    events.push_back(std::move(line));
  }
  cv.notify_all();
  return true;
}

// Sets a flag that ends the current or next kickable Wait early; it stays set until such a Wait
// consumes it.
void Recorder::Watch::Kick() {
  {
    std::lock_guard lock(mu);
    kick = true;
  }
  cv.notify_all();
}

// Ends every NextEvent and Wait on this Watch, now and later, because nothing here clears quit.
void Recorder::Watch::Quit() {
  {
    std::lock_guard lock(mu);
    quit = true;
  }
  cv.notify_all();
}

// Blocks until a line is queued or Quit is called. Quit wins over queued lines, which are then
// left unread.
bool Recorder::Watch::NextEvent(std::string& line) {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return quit || !events.empty(); });
  if (quit) return false;
  line = std::move(events.front());
  events.pop_front();
  return true;
}

// Returns true after `d` on the injected clock, or earlier when it is kickable and kicked; false
// means Quit. The timer holds only a weak pointer, so it never keeps the Watch alive.
bool Recorder::Watch::Wait(store::Clock& clock, store::Duration d, bool kickable) {
  // The flag outlives this wait: the timer may fire after it returned.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock.After(d);
  timer->OnFire([self = weak_from_this(), fired] {
    auto w = self.lock();
    if (!w) return;
    {
      std::lock_guard lock(w->mu);
      *fired = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return quit || *fired || (kickable && kick); });
  if (quit) return false;
  // Only kickable waits clear the kick, so a non-kickable wait leaves it for the next kickable
  // one.
  if (kickable) kick = false;
  return true;
}

// Consumes queued lines until Quit. Each kind is reported once per recording, except
// device_changed: it is reported again once at least kDeviceRepeat has passed since its last
// report. Those repeats are logged and notified but not added to meta.json.
void Recorder::watchEvents(std::shared_ptr<Watch> w) {
  std::set<std::string, std::less<>> seen;
  std::optional<store::Time> lastDevice;
  std::string line;
  while (w->NextEvent(line)) {
    const std::string_view kind = eventKind(line);
    const bool repeatDevice = kind == "device_changed" && seen.contains(kind);
    if (repeatDevice && lastDevice && cfg_.Clock->Now() - *lastDevice < kDeviceRepeat) continue;
    if (kind.empty() || (seen.contains(kind) && !repeatDevice)) {
      // Every write error, new or repeated, asks watchDisk for an early check.
      if (kind == "write_error") w->Kick();
      continue;
    }
    if (kind == "device_changed") lastDevice = cfg_.Clock->Now();
    seen.emplace(kind);

    const std::string text(warningText(kind));
    bool add = false;
    {
      // The phase check is the gate that keeps warnings out once a stop has begun. The library
      // call below stays outside the mutex: it waits for the library's own lock, which a system
      // audio restart may hold for as long as the restart hangs, and no stop may wait for that.
      std::lock_guard lock(mu_);
      if (phase_ == Phase::recording) {
        cfg_.Log->Warn("capture.event", {logx::Session(sess_ ? sess_->ID : ""), logx::Kind(kind)});
        cfg_.Notify("capture.warning", json::Value::Object({{"text", json::Value::String(text)}}));
        // mic_unavailable is logged and notified but not added to the recording's warnings.
        add = kind != "mic_unavailable" && !repeatDevice;
      }
    }
    if (add) cfg_.Source->AddWarning(text);
    if (kind == "write_error") w->Kick();
  }
}

// Checks free space in `folder` until Quit; a failed check is logged and retried after the same
// interval. Below kStopBytes it spawns one stop and ends the loop, so it never spawns a second
// one.
void Recorder::watchDisk(std::string folder, std::shared_ptr<Watch> w) {
  store::Duration interval = kDiskSlow;
  while (w->Wait(*cfg_.Clock, interval, true)) {
    auto free = cfg_.FreeBytes(folder);
    if (!free) {
      cfg_.Log->Warn("capture.disk_check_failed", {logx::ErrType(free.error())});
      continue;
    }
    if (*free < kStopBytes) {
      cfg_.Log->Warn("capture.disk_low",
                     {logx::Int("free_mb", static_cast<std::int64_t>(*free / 1'000'000))});
      spawn("cap-stop",
            [this] { stop(protocol::KindDiskLow.Name, "Recording stopped: the disk is almost full."); });
      return;
    }
    interval = *free < kLowBytes ? store::Duration(kDiskFast) : store::Duration(kDiskSlow);
  }
}

// Polls every kPermissionEvery and cannot be kicked. A permission counts as lost after two polls
// in a row without it, and any poll that finds it authorized resets its count.
void Recorder::watchPermissions(std::shared_ptr<Watch> w) {
  int micMisses = 0, screenMisses = 0;
  bool micReported = false, screenReported = false;
  while (w->Wait(*cfg_.Clock, kPermissionEvery, false)) {
    const Perms p = cfg_.Source->Permissions();
    micMisses = p.Microphone != "authorized" ? micMisses + 1 : 0;
    screenMisses = !p.Screen ? screenMisses + 1 : 0;
    // When both are lost, the recording is stopped instead of warned about. For example, if the
    // mic is missing at polls 1–3 and the screen at polls 2–3, the mic is reported at poll 2 and
    // the stop is spawned at poll 3.
    if (micMisses >= 2 && screenMisses >= 2) {
      cfg_.Log->Warn("capture.permissions_revoked");
      spawn("cap-stop", [this] {
        stop("permission_revoked",
             "Recording stopped: Quillon's permissions were turned off on this computer.");
      });
      return;
    }
    // Goes through the event queue, which turns the line into the mic_revoked or screen_revoked
    // warning. If the queue is full, the line is dropped but still marked as reported.
    if (micMisses >= 2 && !micReported) {
      (void)w->Offer("Permission revoked: microphone");
      micReported = true;
    }
    if (screenMisses >= 2 && !screenReported) {
      (void)w->Offer("Permission revoked: screen");
      screenReported = true;
    }
  }
}

// Runs the stop on another thread and blocks for up to kSleepWait. On timeout it logs and returns
// while the stop keeps running.
void Recorder::sleepStop() {
  // Read before waiting: after the wait, nothing here may need the recorder's mutex.
  const std::string id = SessionID();
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  // wake(false) only wakes the waiter, for the timer, while wake(true) also records the finished
  // stop. `ended` is shared, so callbacks that come after this returns still reach live state.
  auto wake = [ended](bool done) {
    {
      std::lock_guard lock(ended->mu);
      if (done) ended->done = true;
    }
    ended->cv.notify_all();
  };
  spawn("cap-sleep-stop", [this, wake] {
    stop("system_sleep", "Recording stopped: the computer went to sleep.");
    wake(true);
  });
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto timer = cfg_.Clock->After(kSleepWait);
  timer->OnFire([fired, wake] {
    *fired = true;
    wake(false);
  });
  std::unique_lock lock(ended->mu);
  ended->cv.wait(lock, [&] { return ended->done || fired->load(); });
  // done is checked first, so a stop that finishes just as the timer fires is not logged as a
  // timeout.
  if (!ended->done) cfg_.Log->Warn("capture.sleep_close_timeout", {logx::Session(id)});
}

}  // namespace quillon::capture
