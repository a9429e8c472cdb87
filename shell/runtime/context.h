// What every orchestrator worker thread receives: one record, built once by setup and shared by
// reference count between the loop and the workers it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/eventlog/eventlog.h"
#include "shell/orchestrator/channel.h"
#include "shell/orchestrator/services.h"
#include "shell/permissions/permissions.h"
#include "shell/supervisor/capture.h"
#include "shell/supervisor/engine.h"

namespace quillon::keys {
// The provider keys' shared record; defined by the keys module.
struct KeysState;
}  // namespace quillon::keys

namespace quillon::orchestrator {

// A value shared between threads; the lock is held only to copy, store or take it, never across
// a request, a wait or a dialog.
template <class T>
class Slot {
 public:
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Stores `value` and hands back what was there.
  T store(T value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
    return value;
  }
  // Leaves the slot empty.
  T take() { return store(T{}); }
  // Runs `f` on the value under the lock; `f` must not wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Present only in builds with an update endpoint; read by the update and catalog workers.
struct UpdateGroup {
  std::string data_dir;
  std::shared_ptr<Updater> updater;
  // Wall-clock seconds since the Unix epoch.
  std::function<std::int64_t()> clock;
};

// Turns one capture program's notifications and its exit into events, until the program is no
// longer the current one: an exit carries no session id, so a dropped program's late exit would
// otherwise end the recording that runs now.
class CaptureListener : public supervisor::CaptureEvents {
 public:
  explicit CaptureListener(EventSender events) : events_(std::move(events)) {}
  void notification(const std::string& method, const json::Value& params) override;
  void exited(const supervisor::CaptureExit& exit) override;
  // Nothing more is posted after this returns.
  void detach();

 private:
  EventSender events_;
  std::mutex mu_;
  bool detached_ = false;
};

// The capture program of one recording.
struct CurrentCapture {
  std::shared_ptr<supervisor::CaptureSession> session;
  std::shared_ptr<CaptureListener> listener;
  // What capture.start answered: the session's id, or an empty text when the start failed; none
  // while it is pending, so that no drop takes a program that is still starting.
  std::optional<std::string> session_id;
};

struct WorkerContext {
  EventSender events;
  std::optional<UpdateGroup> update;
  std::shared_ptr<orchestrator::ShellHost> host;
  std::shared_ptr<supervisor::EngineHandle> engine;
  supervisor::CaptureLauncher capture_launcher;
  std::shared_ptr<eventlog::EventLog> log;
  std::shared_ptr<keys::KeysState> keys;
  // The permission probe and the cached first-run flags.
  std::shared_ptr<permissions::FirstRunState> permissions;

  // The capture program of the recording in progress, or of the last one not dropped yet.
  Slot<std::optional<CurrentCapture>> current_capture;
  // The recordings folder of the last successful config.get.
  Slot<std::optional<std::string>> recordings_dir;
  // The verified update archive, between its download and its installation.
  Slot<std::optional<std::string>> downloaded_update;

  // Set by the first worker that ends the process (quit, reopen, an installed update); every later
  // one finds it set and leaves the ending to the first.
  std::atomic<bool> ending{false};

  // The pause between two hand-overs of a recorded session to an engine that cannot be reached.
  std::chrono::nanoseconds hand_over_pause = std::chrono::seconds(1);
};

}  // namespace quillon::orchestrator
