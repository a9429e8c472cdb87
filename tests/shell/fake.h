#pragma once
// The shell's integration tests: a folder holding a link to the fake child program under the name
// the shell starts, the scenario it follows and the records it leaves; and a reader of shell.log.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "shell/supervisor/capture.h"
#include "tests/engine/child.h"

namespace quillon::testing {

class FakeDir {
 public:
  // A folder with `name` linked to the fake program beside the test binary.
  explicit FakeDir(const std::string& name);
  // The program path to give the shell.
  const std::string& program() const { return program_; }
  const std::string& path() const { return dir_.path(); }
  void scenario(const std::string& json_text) const;
  // How many times the fake has been started so far.
  int starts() const;
  // The record of the nth start (1-based).
  json::Value start(int n) const;
  // The lines the nth instance read, and its markers.
  std::vector<std::string> input(int n) const;
  // The monotonic time (ms) of the first marker `what` ("eof", "term") of instance n, if any.
  std::optional<long long> marker(int n, const std::string& what) const;

 private:
  TempDir dir_;
  std::string program_;
};

// One line of shell.log.
struct LogEvent {
  std::string level, event;
  json::Value line;
  std::string field(const std::string& key) const;  // the field's JSON text; "" when absent
};
std::vector<LogEvent> read_events(const std::string& shell_log);
// Names of the events, in order, leaving out those not starting with `prefix`.
std::vector<std::string> event_names(const std::string& shell_log, const std::string& prefix = "");

// What a capture program reported, kept for the test to look at.
class RecordedCaptureEvents : public supervisor::CaptureEvents {
 public:
  void notification(const std::string& method, const json::Value& params) override;
  void exited(const supervisor::CaptureExit& exit) override;
  // "<method> <params as JSON>" each.
  std::vector<std::string> notifications();
  std::vector<supervisor::CaptureExit> exits();

 private:
  std::mutex mu_;
  std::vector<std::string> notifications_;
  std::vector<supervisor::CaptureExit> exits_;
};

// The whole file; "" when it cannot be read.
std::string read_text(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);

// Polls `pred` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
long long mono_ms();
bool pid_alive(int pid);

}  // namespace quillon::testing
