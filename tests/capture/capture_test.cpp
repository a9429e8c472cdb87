// quillon-capture over real pipes, installed in a temporary bin/ + lib/quillon/ layout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json/json.h"
#include "tests/engine/child.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

[[maybe_unused]] void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The program (and, when given, a capture library) copied into <root>/bin and <root>/lib/quillon,
// where the program looks for its library.
class Install {
 public:
  Install(const std::string& exe, const std::optional<std::string>& library) {
    fs::create_directories(dir_.path() + "/bin");
    fs::copy_file(exe, Exe());
    if (library) {
      fs::create_directories(dir_.path() + "/lib/quillon");
      fs::copy_file(*library, dir_.path() + "/lib/quillon/libbrindle_capture.so");
    }
  }
  std::string Exe() const { return dir_.path() + "/bin/quillon-capture"; }
  std::string Root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::string Quote(const std::string& s) {
  std::string out;
  json::AppendString(out, s, false);
  return out;
}

std::string HelloParams(const std::string& logs, const std::string& home = "") {
  std::string dirs = "\"logs\":" + Quote(logs);
  if (!home.empty()) dirs += ",\"home\":" + Quote(home);
  return R"({"protocol":1,"app_version":"1.0.0","dirs":{)" + dirs + "}}";
}

std::string StartParams(const std::string& dir, const std::string& options = "{}") {
  return "{\"recordings_dir\":" + Quote(dir) + ",\"options\":" + options + "}";
}

// One running program and the conversation with it.
class Capture {
 public:
  Capture(const std::string& exe, const std::vector<std::string>& env = {},
          const std::vector<std::string>& args = {})
      : child_(exe, args, env) {}

  // Sends a request and returns its response; notifications that come first are kept.
  json::Value Call(const std::string& method, const std::string& params = "") {
    const int id = next_id_++;
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    line += "}";
    EXPECT_TRUE(child_.SendLine(line));
    for (;;) {
      auto v = Next(30s);
      if (!v) {
        ADD_FAILURE() << "no response to " << method;
        return json::Value();
      }
      if (v->Find("method") == nullptr) {
        EXPECT_EQ(v->Find("id")->Encode(), std::to_string(id));
        return *v;
      }
      notes_.push_back(*v);
    }
  }
  // The first notification of `method` (kept or read now), as its params.
  std::optional<json::Value> Note(const std::string& method, std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t i = 0; i < notes_.size(); ++i) {
        if (notes_[i].Find("method")->Str() == method) {
          json::Value p = *notes_[i].Find("params");
          notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(i));
          return p;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto v = Next(left);
      if (!v) return std::nullopt;
      if (v->Find("method") == nullptr) {
        ADD_FAILURE() << "unexpected response " << v->Encode();
        continue;
      }
      notes_.push_back(*v);
    }
  }
  // Every line still to come until the output closes.
  std::vector<json::Value> Rest() {
    std::vector<json::Value> out = std::move(notes_);
    while (auto v = Next(10s)) out.push_back(*v);
    return out;
  }
  void Hello(const std::string& logs, const std::string& home = "") {
    auto r = Call("hello", HelloParams(logs, home));
    ASSERT_EQ(r.Find("error"), nullptr) << r.Encode();
  }
  Child& child() { return child_; }

 private:
  std::optional<json::Value> Next(std::chrono::milliseconds timeout) {
    auto line = child_.ReadLine(timeout);
    if (!line) return std::nullopt;
    auto v = json::Parse(*line);
    EXPECT_TRUE(v && v->IsObject()) << *line;
    if (!v) return std::nullopt;
    return *v;
  }

  Child child_;
  int next_id_ = 1;
  std::vector<json::Value> notes_;
};

std::string KindOf(const json::Value& response) {
  const json::Value* e = response.Find("error");
  if (e == nullptr) return "";
  return e->Find("data")->Find("kind")->Str();
}

std::string MessageOf(const json::Value& response) {
  const json::Value* e = response.Find("error");
  return e == nullptr ? "" : e->Find("message")->Str();
}

const std::string kNotLoaded =
    "screen_audio=missing microphone=unknown identity=none (recording library not loaded)\n";

TEST(CaptureProgramTest, CommandLine) {
  Install inst(CAPTURE_EXE, std::nullopt);
  {
    Child c(inst.Exe(), {"--version"});
    EXPECT_EQ(c.ReadAll(), "quillon-capture 0.3.0\nprotocol 1\n");
    EXPECT_EQ(c.Wait(), 0);
  }
  const std::vector<std::vector<std::string>> wrong = {
      {"--request"}, {"--request", "camera"},  {"--request", "Screen"}, {"--doctor", "now"}, {"--help"},
      {"serve"},     {"--version", "--doctor"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Child c(inst.Exe(), args);
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_EQ(c.Stderr(), "usage: quillon-capture [--version | --doctor | --request microphone|screen]\n");
  }
  // Without the library the probes answer a fixed line and fail.
  {
    Child c(inst.Exe(), {"--doctor"});
    EXPECT_EQ(c.ReadAll(), kNotLoaded);
    EXPECT_EQ(c.Wait(), 1);
  }
  {
    Child c(inst.Exe(), {"--request", "screen"});
    EXPECT_EQ(c.ReadLine(), kNotLoaded.substr(0, kNotLoaded.size() - 1));
    // A screen request waits for the user until standard input ends.
    EXPECT_EQ(c.Wait(200ms), std::nullopt);
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 1);
  }
}

TEST(CaptureProgramTest, HandshakeAndRefusals) {
  Install inst(CAPTURE_EXE, std::nullopt);
  TempDir dir;
  const std::string logs = dir.path() + "/logs";
  Capture c(inst.Exe());
  EXPECT_EQ(KindOf(c.Call("capture.start", StartParams(dir.path()))), "handshake_required");
  EXPECT_EQ(KindOf(c.Call("ping")), "handshake_required");
  EXPECT_EQ(KindOf(c.Call("hello", R"({"protocol":1,"app_version":"1","dirs":{"logs":"logs"}})")),
            "invalid_params");
  EXPECT_EQ(KindOf(c.Call("hello", R"({"protocol":1,"app_version":"1","dirs":{}})")), "invalid_params");
  auto hello = c.Call("hello", HelloParams(logs));
  EXPECT_EQ(hello.Find("result")->Encode(),
            R"({"platform":{"arch":"amd64","os":"linux"},"proc":"capture","protocol":1,"version":"0.3.0"})");
  EXPECT_EQ(KindOf(c.Call("hello", HelloParams(logs))), "already_initialized");
  for (const char* m :
       {"ping", "shutdown", "config.get", "session.recorded", "debug.crash", "capture.started"}) {
    auto r = c.Call(m);
    EXPECT_EQ(KindOf(r), "method_not_found") << m;
    EXPECT_EQ(MessageOf(r), "The method does not exist.");
  }
  const std::string ok_dir = dir.path() + "/rec";
  const std::vector<std::string> invalid = {
      "",
      "null",
      "[]",
      R"({"recordings_dir":)" + Quote(ok_dir) + "}",
      StartParams(ok_dir, "null"),
      StartParams(""),
      StartParams("/" + std::string(4096, 'a')),
      StartParams(ok_dir, R"({"language":"EN"})"),
      StartParams(ok_dir, R"({"language":"de"})"),
      StartParams(ok_dir, R"({"num_speakers":0})"),
      StartParams(ok_dir, R"({"num_speakers":21})"),
      StartParams(ok_dir, R"({"num_speakers":"2"})"),
      StartParams(ok_dir, R"({"diarize_system":"yes"})"),
      R"({"recordings_dir":5,"options":{}})",
  };
  for (const std::string& p : invalid) {
    auto r = c.Call("capture.start", p);
    EXPECT_EQ(KindOf(r), "invalid_params") << p;
    EXPECT_EQ(MessageOf(r), "The parameters are not valid.") << p;
  }
  // Valid parameters meet the missing library.
  for (const std::string& options :
       {std::string("{}"), std::string(R"({"language":"auto","num_speakers":20,"diarize_system":false})"),
        std::string(R"({"language":null,"num_speakers":null})")}) {
    auto r = c.Call("capture.start", StartParams(ok_dir, options));
    EXPECT_EQ(KindOf(r), "internal_error") << options;
    EXPECT_EQ(MessageOf(r), "Quillon's recording component is not available. Reinstall Quillon.");
  }
  EXPECT_FALSE(fs::exists(ok_dir));
  // A stop with nothing recorded ends the program.
  auto stop = c.Call("capture.stop");
  EXPECT_EQ(stop.Find("result")->Encode(), "{}");
  auto rest = c.Rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Encode(), R"({"jsonrpc":"2.0","method":"capture.stopped","params":{"reason":"user"}})");
  EXPECT_EQ(c.child().Wait(), 0);
  const std::string log = ReadFile(logs + "/capture.log");
  EXPECT_NE(log.find("\"event\":\"capture.hello\""), std::string::npos);
  EXPECT_NE(log.find("\"event\":\"capture.source_unavailable\""), std::string::npos);
  EXPECT_EQ(ModeOf(logs + "/capture.log"), 0600u);
}

TEST(CaptureProgramTest, EndsOnMismatchSignalAndEndOfInput) {
  Install inst(CAPTURE_EXE, std::nullopt);
  TempDir dir;
  {
    Capture c(inst.Exe());
    auto r = c.Call("hello", R"({"protocol":2,"app_version":"1","dirs":{"logs":"/tmp"}})");
    EXPECT_EQ(KindOf(r), "protocol_mismatch");
    EXPECT_EQ(c.child().Wait(), 3);
  }
  for (int sig : {SIGTERM, SIGINT}) {
    Capture c(inst.Exe());
    c.Hello(dir.path() + "/logs");
    c.child().Signal(sig);
    EXPECT_TRUE(c.Rest().empty());
    EXPECT_EQ(c.child().Wait(), 0);
  }
  Capture c(inst.Exe());
  c.child().CloseStdin();
  EXPECT_TRUE(c.Rest().empty());
  EXPECT_EQ(c.child().Wait(), 0);
}

}  // namespace
}  // namespace quillon::testing
