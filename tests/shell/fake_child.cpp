// A stand-in for quillon-engine and quillon-capture in the shell's tests. It is started through a
// link in a test's folder and reads what to do from scenario.json in that folder; it records what
// it was given and what it received there too:
//   start-<n>    its arguments, environment, open descriptors, pid and start time (the nth start)
//   in-<n>.log   every line it read, and markers: "#eof <ms>" at the end of its input, "#term <ms>"
//                for an ignored SIGTERM (times on the monotonic clock, in milliseconds)
// Without an argument it serves like the capture program, with "serve" like the engine, with
// "--doctor" or "--request <which>" it answers like a permission probe.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/io/io.h"
#include "common/json/json.h"
#include "tests/shell/fake.h"

extern char** environ;

namespace {

using quillon::json::Value;
namespace json = quillon::json;

// Descriptor of this instance's in-<n>.log; -1 until main opens it. mark and serve append to it.
int g_log = -1;

long long mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds folded into ms: tv_sec 12 with tv_nsec 345678901 gives 12345.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put(int fd, std::string_view s) { (void)quillon::io::WriteAll(fd, s); }

void mark(const char* what) {
  char buf[64];
  // Formats into a fixed stack buffer and writes it with a single call, because it also runs
  // inside the SIGTERM handler.
  int n = snprintf(buf, sizeof buf, "#%s %lld\n", what, mono_ms());
  if (n > 0) put(g_log, std::string_view(buf, static_cast<std::size_t>(n)));
}

// Installed only when the scenario sets "ignore_term": the signal is logged as a "#term" marker
// instead of ending the process.
void on_term(int) { mark("term"); }

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void hang() {
  // pause returns after each handled signal and the loop waits again, so only an unhandled signal
  // ends the process.
  for (;;) ::pause();
}

// One instance's behaviour: every decision reads a key from inst_, the scenario object chosen for
// this start, and proc_ is the default "proc" reported in hello.
class Fake {
 public:
  Fake(std::string proc, Value inst) : proc_(std::move(proc)), inst_(std::move(inst)) {}

  std::string str(std::string_view key, std::string def = "") const {
    const Value* v = inst_.FindExact(key);
    return v != nullptr && v->IsString() ? v->Str() : def;
  }
  // A missing key or one that Int64 yields nothing for gives `def`.
  long long num(std::string_view key, long long def = 0) const {
    const Value* v = inst_.FindExact(key);
    return v != nullptr && v->Int64() ? *v->Int64() : def;
  }
  const Value* get(std::string_view key) const { return inst_.FindExact(key); }
  // Two-level lookup: member("replies", m) is inst_["replies"][m], or null when "replies" is not
  // an object.
  const Value* member(std::string_view key, std::string_view name) const {
    const Value* v = get(key);
    return v != nullptr && v->IsObject() ? v->FindExact(name) : nullptr;
  }

  void send(const std::string& line) { put(1, line + "\n"); }
  void reply(const Value& id, const std::string& result_json) {
    // result_json goes in as raw JSON text, so callers pass encoded objects such as "{}".
    send(R"({"jsonrpc":"2.0","id":)" + id.Encode() + R"(,"result":)" + result_json + "}");
  }
  void reply_error(const Value& id, int code, const std::string& kind, const std::string& message) {
    send(R"({"jsonrpc":"2.0","id":)" + id.Encode() + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"(","data":{"kind":")" + kind + R"("}}})");
  }
  // Raw lines of a list member, sent as they are.
  void send_lines(std::string_view key) {
    // Each array item is sent as its own line.
    if (const Value* list = get(key); list != nullptr && list->IsArray()) {
      for (const Value& l : list->Items()) send(l.Str());
    }
  }
  [[noreturn]] void exit_after(std::string_view key) {
    // For key "stop_exit" this reads "stop_exit_delay_ms" and "stop_exit_code"; with neither set
    // it exits 0 at once.
    sleep_ms(num(std::string(key) + "_delay_ms"));
    std::_Exit(static_cast<int>(num(std::string(key) + "_code")));
  }

  void hello(const Value& id) {
    const std::string how = str("hello", "ok");
    const std::string proc = str("proc", proc_);
    const Value* f = get("features");
    const std::string features = f != nullptr ? f->Encode() : "[]";
    // "silent" sends no reply but keeps serving, so the shell's hello times out.
    if (how == "silent") return;
    if (how == "exit") std::_Exit(1);
    if (how == "mismatch") {
      reply_error(id, 1000, "protocol_mismatch",
                  "The application and its helper use different protocol versions.");
      // Exits with code 3 after the error unless "stay_after_mismatch" is present.
      if (!get("stay_after_mismatch")) std::_Exit(3);
      return;
    }
    std::string r;
    if (how == "float") r = R"({"protocol":1.0,"proc":")" + proc + R"(","version":"9.9.9"})";
    if (how == "no_proc") r = R"({"protocol":1,"version":"9.9.9"})";
    if (how == "no_version") r = R"({"protocol":1,"proc":")" + proc + R"("})";
    // Any other "hello" value, "ok" included, gets the full reply with platform and the scenario's
    // "features" ("[]" when absent).
    if (r.empty()) {
      r = R"({"protocol":1,"proc":")" + proc +
          R"(","version":"9.9.9","platform":{"os":"linux","arch":"amd64"},"features":)" + features + "}";
    }
    reply(id, r);
    send_lines("after_hello");
    if (get("exit_after_hello_code")) exit_after("exit_after_hello");
  }

  void serve() {
    // Scripted stderr output comes first, before any input is read; each entry's text is written
    // "repeat" times, once by default.
    if (const Value* lines = get("stderr"); lines != nullptr && lines->IsArray()) {
      for (const Value& l : lines->Items()) {
        const Value* text = l.FindExact("text");
        const Value* times = l.FindExact("repeat");
        for (long long i = 0; i < (times ? *times->Int64() : 1); ++i) put(2, text->Str());
      }
    }
    std::string buf, line;
    char tmp[65536];
    for (;;) {
      const auto n = quillon::io::Read(0, tmp, sizeof tmp);
      // A read error or end of input both end the loop.
      if (!n || *n == 0) break;
      buf.append(tmp, *n);
      // Only complete lines are taken; a partial tail stays in buf for the next read. Each line is
      // logged before it is handled, so it is recorded even if handling exits the process.
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        put(g_log, line + "\n");
        handle(line);
      }
    }
    mark("eof");
    // With "on_eof":"ignore" the process outlives its input, so the shell has to signal it.
    if (str("on_eof") == "ignore") hang();
    sleep_ms(num("eof_exit_delay_ms"));
    std::_Exit(static_cast<int>(num("eof_code")));
  }

  void handle(const std::string& line) {
    auto msg = json::Parse(line);
    if (!msg || !msg->IsObject()) return;
    const Value* method = msg->FindExact("method");
    const Value* id = msg->FindExact("id");
    // Messages lacking either a method or an id (notifications and responses) get no answer.
    if (method == nullptr || id == nullptr) return;  // a response to one of our requests, or noise
    const std::string m = method->Str();
    // Fixed order: hello, ping and shutdown first, then "exit_on", "errors", "replies", the
    // built-in capture and config answers, and an echo of the method name last.
    if (m == "hello") return hello(*id);
    if (m == "ping") {
      const std::string how = str("ping", "answer");
      if (how == "answer") reply(*id, "{}");
      if (how == "error") reply_error(*id, -32603, "internal_error", "No.");
      return;
    }
    if (m == "shutdown") {
      if (str("shutdown", "exit") == "ignore") return;
      reply(*id, "{}");
      std::_Exit(0);
    }
    // Scripted answers by method: "replies" {method: result} (then the lines of "after:<method>"),
    // "errors" {method: {kind, message}}, "exit_on" a method without answering.
    if (str("exit_on") == m) std::_Exit(1);
    // A scripted error wins over a scripted reply for the same method.
    if (const Value* e = member("errors", m)) {
      const Value* kind = e->FindExact("kind");
      const Value* message = e->FindExact("message");
      reply_error(*id, 1001, kind != nullptr ? kind->Str() : "internal_error",
                  message != nullptr ? message->Str() : "");
      return;
    }
    if (const Value* r = member("replies", m)) {
      reply(*id, r->Encode());
      send_lines("after:" + m);
      return;
    }
    if (m == "capture.start") {
      sleep_ms(num("start_delay_ms"));
      reply(*id, str("start_reply", R"({"session_id":"2024-01-01T10-00-00"})"));
      send_lines("after_start");
      if (get("exit_after_start_code")) exit_after("exit_after_start");
      return;
    }
    if (m == "capture.stop") {
      reply(*id, "{}");
      send(
          R"({"jsonrpc":"2.0","method":"capture.stopped","params":{"reason":"user","session_id":"2024-01-01T10-00-00"}})");
      if (str("on_stop") == "stay") return;
      // Unless "on_stop" is "stay", the process exits with stop_exit_code after
      // stop_exit_delay_ms.
      exit_after("stop_exit");
    }
    if (m == "config.get") {
      reply(*id, str("config_reply", R"({"config":{}})"));
      return;
    }
    // Unscripted methods get {"method": name}, letting a test see which call arrived.
    reply(*id, R"({"method":")" + m + "\"}");
  }

  // Probe mode for "--doctor" and "--request": optional delay and output, then exit with
  // "probe_code", or with "probe_after":"hang" drain stdin to its end, mark "eof" and wait for a
  // signal.
  void probe() {
    sleep_ms(num("probe_delay_ms"));
    if (get("probe_invalid_utf8")) put(1, "\xff\xfe\n");
    if (const Value* lines = get("probe_output"); lines != nullptr && lines->IsArray()) {
      // Lines are written as given, with no newline added, unlike send.
      for (const Value& l : lines->Items()) put(1, l.Str());
    }
    if (str("probe_after") == "hang") {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      mark("eof");
      hang();
    }
    std::_Exit(static_cast<int>(num("probe_code")));
  }

 private:
  std::string proc_;
  Value inst_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self(argv[0]);
  const std::string dir = self.parent_path().string();
  // Before anything opens a descriptor of its own: what the shell left open.
  std::string fds = "[";
  // Descriptors 0 to 4095 are tested with F_GETFD before this process opens any, so the list holds
  // only what the parent left open.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) fds += (fds.size() > 1 ? "," : "") + std::to_string(fd);
  }
  fds += "]";

  // Claims the next free start number: O_EXCL fails with EEXIST when another instance took it, so
  // concurrent instances get distinct n. With start-1 and start-2 present this one becomes 3.
  int n = 1;
  for (;; ++n) {
    int fd =
        ::open((dir + "/start-" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string rec = "{\"argv\":[";
      // Arguments from index 1, each encoded as a JSON string, so the program name is left out.
      for (int i = 1; i < argc; ++i) rec += (i > 1 ? "," : "") + Value::String(argv[i]).Encode();
      rec += "],\"env\":[";
      for (char** e = environ; *e != nullptr; ++e)
        rec += (e != environ ? "," : "") + Value::String(*e).Encode();
      rec += "],\"fds\":" + fds + ",\"pid\":" + std::to_string(::getpid()) +
             ",\"mono_ms\":" + std::to_string(mono_ms()) + "}";
      put(fd, rec);
      ::close(fd);
      break;
    }
    // Any error other than an existing file ends the process with 99 and no record.
    if (errno != EEXIST) return 99;
  }
  g_log = ::open((dir + "/in-" + std::to_string(n) + ".log").c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  Value inst = Value::Object();
  // A missing or non-object scenario leaves inst as an empty object, so every key takes its
  // default.
  if (auto scenario = json::Parse(quillon::testing::read_text(dir + "/scenario.json"));
      scenario && scenario->IsObject()) {
    inst = *scenario;
    if (const Value* list = scenario->FindExact("instances");
        list != nullptr && list->IsArray() && !list->Items().empty()) {
      const auto& items = list->Items();
      // Picks item n-1, clamped to the last: with two items, the third start uses the second.
      inst = items[std::min<std::size_t>(static_cast<std::size_t>(n - 1), items.size() - 1)];
    }
  }
  Fake fake(argc > 1 && std::string_view(argv[1]) == "serve" ? "engine" : "capture", inst);
  if (fake.get("ignore_term")) ::signal(SIGTERM, on_term);
  if (argc > 1 && (std::string_view(argv[1]) == "--doctor" || std::string_view(argv[1]) == "--request")) {
    // probe ends the process on every path, so serve runs only for other arguments.
    fake.probe();
  }
  fake.serve();
}
