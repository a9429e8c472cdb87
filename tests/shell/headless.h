#pragma once
// Drives a shell program built over the headless desktop: starts it with a record file and a
// control socket in a folder of the test's, sends control lines (shell/host/headless/control.h)
// and waits for the calls the program makes on its desktop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/io/io.h"
#include "common/json/json.h"
#include "common/process/process.h"

namespace quillon::testing {

class HeadlessShell {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    // Added to the test's own environment, after it (a later entry wins).
    std::vector<std::string> env;
    // Holds "calls.jsonl" and "control.sock"; must exist.
    std::string dir;
  };
  static Result<std::unique_ptr<HeadlessShell>> Start(Options options);
  // Kills a program still running.
  ~HeadlessShell();

  // One control object; the program's reply ({"ok", "result"} or {"ok", "error"}). Connects on
  // first use, waiting for the program's socket within `limit`.
  Result<json::Value> send(const std::string& line,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // send, and the reply's result when ok; the reply's error text as an error otherwise.
  Result<json::Value> act(const std::string& line,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Every line of the record file so far.
  std::vector<json::Value> records() const;
  // The index of the first record at or after `from` for which `pred` holds, waiting `limit`.
  std::optional<std::size_t> wait_record(const std::function<bool(const json::Value&)>& pred,
                                         std::size_t from = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The first record after `from` whose "call" (or "event") is `name`.
  std::optional<json::Value> wait_call(const std::string& name, std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<json::Value> wait_event(const std::string& name, std::size_t from = 0,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  process::Process& process() { return *process_; }
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& record_path() const { return record_; }
  const std::string& control_path() const { return control_; }

 private:
  HeadlessShell() = default;
  std::unique_ptr<process::Process> process_;
  std::string record_, control_;
  io::Fd conn_;
  std::string pending_;  // bytes read past the last reply
};

}  // namespace quillon::testing
