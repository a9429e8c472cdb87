#pragma once
// The capture launcher: one `quillon-capture` per recording. It starts the program, watches it on a
// "capture-watch" thread until it exits (and, while it records, that its tracks grow), completes hello and
// hands back a CaptureSession through which the recording is started, stopped and, when needed, the program
// terminated. The program's notifications and its one exit report go to the caller's CaptureEvents; every
// request the program sends is refused.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error/expected_compat.h"
#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/ipc/line.h"
#include "shell/supervisor/child.h"
#include "shell/supervisor/state.h"

namespace quillon::supervisor {

// How a capture program ended.
struct CaptureExit {
  std::optional<int> code;  // its exit status; none when a signal ended it
  bool stopping = false;    // the shell had already asked it to stop
};

// Implemented by the caller (the orchestrator).
class CaptureEvents {
 public:
  virtual ~CaptureEvents() = default;
  // On the connection's reader thread.
  virtual void notification(const std::string& method, const json::Value& params) = 0;
  // Exactly once per launched program, from its watcher, after the connection was closed.
  virtual void exited(const CaptureExit& exit) = 0;
};

// The child shared by the session and its watcher.
struct WatchedChild {
  std::mutex mu;
  ChildProcess child;
};

// The recording's tracks as the watcher follows them. A program that is stopped (not dead) keeps
// its connection and answers nothing; the only sign is that its tracks stop growing.
struct TrackWatch {
  std::mutex mu;
  std::string folder;  // the session folder, once capture.start has answered
  bool ended = false;  // capture.stopped came: the program writes no more
};

// How long the tracks may stand still during a recording before the person is told, and the text
// they are told, as a capture.warning of the program itself.
inline constexpr std::chrono::seconds kTracksStallLimit{5};
inline constexpr std::string_view kTracksStalled =
    "Nothing has been recorded for the last few seconds: the recorder is not responding. Stop the "
    "recording and start a new one.";

class CaptureSession {
 public:
  CaptureSession(std::shared_ptr<ipc::RpcConnection> connection, std::shared_ptr<WatchedChild> child,
                 std::shared_ptr<std::atomic<bool>> stopping, std::shared_ptr<std::atomic<bool>> exited,
                 std::shared_ptr<eventlog::EventLog> log, std::shared_ptr<TrackWatch> tracks = nullptr);

  // capture.start {recordings_dir, options} (120 s): the new session's id. A reply without a text
  // session_id counts as a lost connection (Closed).
  Result<std::string> start(const std::string& recordings_dir, const json::Value& options);
  // capture.stop {} (10 s); any result counts as success.
  Status stop();
  // Waits up to `timeout` for the program to exit, then SIGTERM and, 1 s later, SIGKILL.
  void wait_exit(std::chrono::nanoseconds timeout);
  // Closes the program's standard input (its signal to finish the recording), then wait_exit.
  void terminate(std::chrono::nanoseconds timeout);
  // Nothing once the program has exited.
  std::optional<pid_t> pid();

 private:
  std::shared_ptr<ipc::RpcConnection> connection_;
  std::shared_ptr<WatchedChild> child_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::shared_ptr<std::atomic<bool>> exited_;
  std::shared_ptr<eventlog::EventLog> log_;
  std::shared_ptr<TrackWatch> tracks_;
};

struct CaptureLauncher {
  std::string capture_path;
  Dirs dirs;
  std::string app_version;
  bool dev = false;
  std::shared_ptr<eventlog::EventLog> event_log;
  std::shared_ptr<eventlog::HelperLog> capture_stderr_log;

  // A running program that answered hello as "capture", or the text for the user.
  Result<std::shared_ptr<CaptureSession>> launch(std::shared_ptr<CaptureEvents> events) const;
};

inline constexpr std::string_view kCouldNotStart = "Quillon could not start its recording component.";

}  // namespace quillon::supervisor
