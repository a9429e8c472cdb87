#pragma once
// The engine supervisor: one "engine-supervisor" thread that keeps exactly one `quillon-engine
// serve` running for the shell's whole life. It completes hello, pings the engine, restarts it
// after a crash with a growing back-off (250 ms x 2^(n-1)), gives up after five crashes within a
// minute, waits for a restart request after a protocol mismatch, and shuts the engine down in
// order. Every other part of the shell reaches the engine through an EngineHandle.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/thread/channel.h"
#include "shell/eventlog/eventlog.h"
#include "shell/ipc/line.h"
#include "shell/supervisor/child.h"
#include "shell/supervisor/state.h"

namespace quillon::supervisor {

// Implemented by the application: published states and engine notifications become orchestrator
// events, and the engine's own requests are served.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  // On the supervisor thread, for every publication.
  virtual void state_changed(const EngineState& state) = 0;
  // On the connection's reader thread.
  virtual void notification(const std::string& method, const json::Value& params) = 0;
  // On an "ipc-request" thread.
  virtual ipc::RpcResult request(const std::string& method, const json::Value& params) = 0;
};

// The request-only view of a new engine that the ready hook gets.
class EngineClient {
 public:
  virtual ~EngineClient() = default;
  // With the method's default reply timeout.
  virtual ipc::RpcResult request(std::string_view method, const json::Value& params) = 0;
};

struct EngineSupervisorConfig {
  std::string engine_path;
  Dirs dirs;
  std::string app_version;
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds shutdown_request_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds exit_wait = std::chrono::seconds(3);
  std::uint32_t max_crashes = 5;
  std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(250);
  std::chrono::nanoseconds crash_window = std::chrono::seconds(60);
  // Runs on the supervisor thread with the new engine before Ready is published.
  std::function<void(EngineClient&)> ready_hook;
  bool dev = false;
};

// A message on the supervisor's control channel.
struct SupervisorEvent {
  enum class Kind : std::uint8_t { ConnectionClosed, PingTimeout, Restart, Shutdown, Exited };
  Kind kind = Kind::Restart;
  ipc::CloseReason reason = ipc::CloseReason::Local;  // ConnectionClosed
  std::uint64_t generation = 0;                       // ConnectionClosed, PingTimeout
  std::shared_ptr<std::promise<void>> ack;            // Shutdown
};

// The supervisor's part that the EngineHandle shares.
struct SupervisorShared {
  Channel<SupervisorEvent> control;
  std::mutex state_mu;
  std::condition_variable state_cv;
  EngineState state;
  std::shared_ptr<ipc::RpcConnection> connection;  // present only while Ready
  std::mutex join_mu;
  std::optional<std::thread> thread;
};

// Set once by setup, right after the supervisor was started; until then request, restart and
// shutdown wait for it.
class EngineHandle {
 public:
  void set(std::shared_ptr<SupervisorShared> shared);
  // Waits for a usable engine and its reply within the method's one default timeout; Closed at
  // once while there is no engine to wait for (GaveUp, Mismatch, Stopping, Stopped).
  ipc::RpcResult request(std::string_view method, const json::Value& params);
  void restart();
  // Asks for the shutdown, waits at most 30 s for it, then for the supervisor thread to end.
  void shutdown();
  // The current engine's features while Ready; never waits.
  std::optional<std::vector<std::string>> features() const;

 private:
  std::shared_ptr<SupervisorShared> wait_set();
  std::shared_ptr<SupervisorShared> get() const;
  mutable std::mutex mu_;
  std::shared_ptr<SupervisorShared> shared_;
};

namespace engine {

// Starts the "engine-supervisor" thread. A thread that cannot be started leaves the state Starting.
std::shared_ptr<SupervisorShared> spawn_engine_supervisor(EngineSupervisorConfig config,
                                                          std::shared_ptr<EngineListener> listener,
                                                          std::shared_ptr<eventlog::EventLog> log,
                                                          std::shared_ptr<eventlog::HelperLog> stderr_log);

ipc::RpcResult handle_request(SupervisorShared& shared, std::string_view method, const json::Value& params);
void restart(SupervisorShared& shared);
void shutdown(SupervisorShared& shared);
std::optional<std::vector<std::string>> features(SupervisorShared& shared);

}  // namespace engine
}  // namespace quillon::supervisor
