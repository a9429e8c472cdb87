/*
 * Drives a shell program under test. Start hands it two environment entries naming a record file
 * and a control socket in the test's folder. send connects on first use and writes one JSON line
 * per request. Bytes read past a reply stay in pending_, so replies are taken in the order the
 * requests went out. act turns a reply's ok, result and error fields into a Result. wait_record
 * and its wrappers reread the whole record file every 10 ms until a match or the deadline.
 */
#include "tests/shell/headless.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "shell/host/headless/headless.h"

extern char** environ;

namespace quillon::testing {

using Clock = std::chrono::steady_clock;
using json::Value;

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::Start(Options options) {
  auto shell = std::unique_ptr<HeadlessShell>(new HeadlessShell());
  shell->record_ = options.dir + "/calls.jsonl";
  shell->control_ = options.dir + "/control.sock";
  process::Command cmd;
  cmd.Program = options.program;
  cmd.Args = options.args;
  // These two entries come before the test's own and, like them, displace inherited entries of the
  // same name in the loop below.
  options.env.insert(options.env.begin(), {std::string(host::headless::kRecordEnv) + "=" + shell->record_,
                                           std::string(host::headless::kControlEnv) + "=" + shell->control_});
  // getenv finds the first entry of a name: an inherited one the test replaces must go, or the
  // program would use the test's own HOME and write into the user's real home folder.
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
  for (char** e = environ; *e != nullptr; ++e) {
    const bool replaced =
        std::ranges::any_of(options.env, [&](const std::string& o) { return name_of(o) == name_of(*e); });
    if (!replaced) cmd.Env.emplace_back(*e);
  }
  for (std::string& e : options.env) cmd.Env.push_back(std::move(e));
  // The program's stderr goes to the test's own descriptor 2.
  cmd.Stderr = process::Io::From(2);
  auto p = process::Start(cmd);
  if (!p) return Fail(p.error());
  shell->process_ = std::move(*p);
  return shell;
}

HeadlessShell::~HeadlessShell() {
  // A program still running is given 2 seconds by Terminate.
  if (process_) process_->Terminate(std::chrono::seconds(2));
}

Result<Value> HeadlessShell::send(const std::string& line, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Retries until the program has created its socket. Each pass checks the deadline and whether
  // the program has ended, so a crashed program fails fast instead of waiting out `limit`.
  while (!conn_.Valid()) {
    io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is copied into sun_path, which truncates a path longer than that field.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", control_.c_str());
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      conn_ = std::move(fd);
      break;
    }
    if (Clock::now() > deadline) return Fail(Error("the program's control socket did not answer"));
    if (process_->TryWait()) return Fail(Error("the program has ended"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (auto st = io::WriteAll(conn_.Get(), line + "\n"); !st) return Fail(st.error());
  for (;;) {
    // A reply already buffered by an earlier read is returned before reading more.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return json::Parse(reply);
    }
    // The time left is recomputed on each pass, so connecting and every read share one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{conn_.Get(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return Fail(Error("no reply to " + line));
    char buf[4096];
    auto n = io::Read(conn_.Get(), buf, sizeof(buf));
    // End of stream closes conn_, so the next send connects afresh.
    if (!n || *n == 0) {
      conn_.Close();
      return Fail(Error("the control channel closed"));
    }
    pending_.append(buf, *n);
  }
}

Result<Value> HeadlessShell::act(const std::string& line, std::chrono::milliseconds limit) {
  auto reply = send(line, limit);
  if (!reply) return Fail(reply.error());
  const Value* ok = reply->FindExact("ok");
  // A reply with no "ok", or "ok" false, becomes an error: the "error" text if present, else the
  // whole encoded reply.
  if (ok == nullptr || !ok->AsBool()) {
    const Value* e = reply->FindExact("error");
    return Fail(Error(e ? e->Str() : reply->Encode()));
  }
  const Value* r = reply->FindExact("result");
  // An ok reply without "result" yields null.
  return r ? *r : Value::Null();
}

std::vector<Value> HeadlessShell::records() const {
  std::vector<Value> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    // Lines that do not parse, such as a line still being written, are skipped.
    if (auto v = json::Parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::size_t> HeadlessShell::wait_record(const std::function<bool(const Value&)>& pred,
                                                      std::size_t from,
                                                      std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto all = records();
    // `from` lets a test skip records it has already matched; the returned index is the next
    // search's start.
    for (std::size_t i = from; i < all.size(); ++i) {
      if (pred(all[i])) return i;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
std::optional<Value> named(const HeadlessShell& s, const char* key, const std::string& name, std::size_t from,
                           std::chrono::milliseconds limit) {
  auto i = s.wait_record(
      [&](const Value& v) {
        const Value* c = v.FindExact(key);
        return c != nullptr && c->Str() == name;
      },
      from, limit);
  if (!i) return std::nullopt;
  // Rereads the file and takes the record at the matched index.
  return s.records()[*i];
}
}  // namespace

std::optional<Value> HeadlessShell::wait_call(const std::string& name, std::size_t from,
                                              std::chrono::milliseconds limit) const {
  return named(*this, "call", name, from, limit);
}

std::optional<Value> HeadlessShell::wait_event(const std::string& name, std::size_t from,
                                               std::chrono::milliseconds limit) const {
  return named(*this, "event", name, from, limit);
}

std::optional<process::ExitStatus> HeadlessShell::wait_exit(std::chrono::milliseconds limit) {
  return process_->WaitFor(limit);
}

}  // namespace quillon::testing
