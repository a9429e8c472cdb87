#pragma once
// A program under test, started with pipes on its standard input, output and error.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/tempdir.h"

namespace quillon::testing {

using fixtures::TempDir;

class Child {
 public:
  // Starts `exe` with `args` and exactly the environment `env`.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Send(const std::string& bytes);
  bool SendLine(const std::string& line) { return Send(line + "\n"); }
  // The next line of standard output (without "\n"), or nullopt at the end or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything on standard output until it closes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void CloseStdin();
  void Signal(int sig);
  int Pid() const { return pid_; }
  // The exit code (or 128 + signal), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Stderr();

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
  std::optional<int> status_;
};

// The folder of the programs under test (QUILLON_BIN_DIR, set by the test runner).
std::string BinDir();

}  // namespace quillon::testing
