/*
 * Helpers for the shell's integration tests. FakeDir makes a temporary folder holding a symlink to
 * the fake child program under the name the shell will start. It writes the scenario that program
 * reads and reads back the start-<n> and in-<n>.log files each instance leaves. read_events and
 * event_names parse shell.log one JSON line at a time. RecordedCaptureEvents gathers capture
 * notifications and exits under one mutex, so a test thread can read them while another thread
 * adds to them. FakeDir::start and eventually poll every 10 ms because those files appear while
 * the test runs.
 */
#include "tests/shell/fake.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/signal.h"

namespace quillon::testing {
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // getline drops each '\n' and a trailing newline adds no empty element, so "a\nb\n" gives {"a",
  // "b"}.
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

void RecordedCaptureEvents::notification(const std::string& method, const json::Value& params) {
  std::lock_guard lock(mu_);
  // The method and the encoded params are joined by one space, the form that notifications() hands
  // back.
  notifications_.push_back(method + " " + params.Encode());
}

void RecordedCaptureEvents::exited(const supervisor::CaptureExit& exit) {
  std::lock_guard lock(mu_);
  exits_.push_back(exit);
}

std::vector<std::string> RecordedCaptureEvents::notifications() {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can iterate it while new events keep
  // arriving.
  return notifications_;
}

std::vector<supervisor::CaptureExit> RecordedCaptureEvents::exits() {
  std::lock_guard lock(mu_);
  return exits_;
}

FakeDir::FakeDir(const std::string& name) {
  // /proc/self/exe resolves to the running test binary; the fake is expected as "shell_fake_child"
  // in that same directory.
  const auto fake = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "shell_fake_child";
  program_ = dir_.path() + "/" + name;
  std::filesystem::create_symlink(fake, program_);
}

void FakeDir::scenario(const std::string& json_text) const {
  // Writing a temporary file and renaming it in the same folder means a fake starting meanwhile
  // reads either the old scenario or the whole new one, never a partial file.
  std::ofstream(path() + "/scenario.json.tmp") << json_text;
  std::filesystem::rename(path() + "/scenario.json.tmp", path() + "/scenario.json");
}

int FakeDir::starts() const {
  int n = 0;
  while (std::filesystem::exists(path() + "/start-" + std::to_string(n + 1))) ++n;
  return n;
}

json::Value FakeDir::start(int n) const {
  // The record is written in one piece right after the file is created: wait for it.
  for (int i = 0; i < 500; ++i) {
    // The file can exist while still empty, and parsing fails until the record is complete; after
    // 500 tries of 10 ms (about 5 s) an empty Value is returned.
    if (auto v = json::Parse(read_text(path() + "/start-" + std::to_string(n)))) return *v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::vector<std::string> FakeDir::input(int n) const {
  return lines_of(read_text(path() + "/in-" + std::to_string(n) + ".log"));
}

std::optional<long long> FakeDir::marker(int n, const std::string& what) const {
  for (const std::string& l : input(n)) {
    // For "#eof 12345" and what "eof", substr skips '#', the name and the space (3 + 2 = 5
    // characters) and stoll reads 12345; the first matching line wins.
    if (l.starts_with("#" + what + " ")) return std::stoll(l.substr(what.size() + 2));
  }
  return std::nullopt;
}

std::string LogEvent::field(const std::string& key) const {
  const json::Value* v = line.FindExact(key);
  // Encode returns JSON text, so a string field comes back with its quotes.
  return v != nullptr ? v->Encode() : "";
}

std::vector<LogEvent> read_events(const std::string& shell_log) {
  std::vector<LogEvent> out;
  for (const std::string& l : lines_of(read_text(shell_log))) {
    auto v = json::Parse(l);
    // Lines that are not JSON are skipped.
    if (!v) continue;
    out.push_back(LogEvent{v->FindExact("level")->Str(), v->FindExact("event")->Str(), *v});
  }
  return out;
}

std::vector<std::string> event_names(const std::string& shell_log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const LogEvent& e : read_events(shell_log)) {
    if (e.event.starts_with(prefix)) out.push_back(e.event);
  }
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate is tested before the deadline check, so it runs at least once even with a zero
    // limit.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

long long mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool pid_alive(int pid) { return fixtures::Signal(pid, 0) == 0; }

}  // namespace quillon::testing
