#pragma once
// The capture program under test: installed with a capture library into a temporary bin/ +
// lib/quillon/ layout, spoken to over real pipes; and the test build over the simulated library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "core/store/store.h"
#include "tests/engine/child.h"

namespace quillon::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::uint32_t ModeOf(const std::string& path) {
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

inline std::string Quote(const std::string& s) {
  std::string out;
  json::AppendString(out, s, false);
  return out;
}

inline std::string HelloParams(const std::string& logs, const std::string& home = "") {
  std::string dirs = "\"logs\":" + Quote(logs);
  if (!home.empty()) dirs += ",\"home\":" + Quote(home);
  return R"({"protocol":1,"app_version":"1.0.0","dirs":{)" + dirs + "}}";
}

inline std::string StartParams(const std::string& dir, const std::string& options = "{}") {
  return "{\"recordings_dir\":" + Quote(dir) + ",\"options\":" + options + "}";
}

// The member at `path` inside `v`, compact, or "(absent)"; Str gives a string member's text.
inline const json::Value* Member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    cur = cur->IsObject() ? cur->Find(key) : nullptr;
    if (cur == nullptr) return nullptr;
  }
  return cur;
}
inline std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* m = Member(v, path);
  return m ? m->Encode() : "(absent)";
}
inline std::string Str(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* m = Member(v, path);
  return m == nullptr ? "(absent)" : m->IsString() ? m->Str() : m->Encode();
}

// One running program and the conversation with it.
class Capture {
 public:
  Capture(const std::string& exe, const std::vector<std::string>& env = {},
          const std::vector<std::string>& args = {})
      : child_((IgnoreSigpipe(), exe), args, env) {}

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
        EXPECT_EQ(At(*v, {"id"}), std::to_string(id));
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
        if (Str(notes_[i], {"method"}) == method) {
          json::Value p = notes_[i].Find("params") ? *notes_[i].Find("params") : json::Value();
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
  // A program that died must fail the test, not end it through a write to its closed input.
  static bool IgnoreSigpipe() { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }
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

inline std::string KindOf(const json::Value& response) {
  return response.Find("error") == nullptr ? "" : Str(response, {"error", "data", "kind"});
}

inline std::string MessageOf(const json::Value& response) {
  return response.Find("error") == nullptr ? "" : Str(response, {"error", "message"});
}

#ifdef CAPTURE_SIM_EXE  // only the tests built with the simulated program
// The test build of the program over the simulated library: a scenario for the library
// (QUILLON_CAPTURE_SIM_SCENARIO) and a control folder for the program's platform
// (QUILLON_CAPTURE_SIM).
class SimCapture : public ::testing::Test {
 protected:
  std::string Sim() const { return work_.path() + "/sim"; }
  std::string Logs() const { return work_.path() + "/logs"; }
  std::string Recordings() const { return work_.path() + "/rec"; }
  std::string Dir(const std::string& id) const { return Recordings() + "/" + id; }
  std::string Rec(const std::string& id, const std::string& name) const {
    return Dir(id) + "/.brindle/recording/" + name;
  }

  // Starts the program and says hello. `scenario` is the library's, `platform` the program's
  // platform.json; `free` the free space the volumes report.
  // `file_limit` runs the program with that limit on the size of the files it writes.
  void Launch(const std::string& scenario = "{}", const std::string& platform = "{}",
              const std::string& free = "10000000000", std::optional<int> file_limit = std::nullopt) {
    WriteFile(work_.path() + "/scenario.json", scenario);
    WriteFile(Sim() + "/platform.json", platform);
    SetFree(free);
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "QUILLON_CAPTURE_SIM=" + Sim(),
        "QUILLON_CAPTURE_SIM_SCENARIO=" + work_.path() + "/scenario.json",
    };
    if (file_limit) {
      // A write past the limit then fails with an error instead of ending the program (the
      // ignored signal is inherited).
      ::signal(SIGXFSZ, SIG_IGN);
      c_ = std::make_unique<Capture>(
          "/usr/bin/prlimit", env,
          std::vector<std::string>{"--fsize=" + std::to_string(*file_limit), "--", inst_.Exe()});
    } else {
      c_ = std::make_unique<Capture>(inst_.Exe(), env);
    }
    c_->Hello(Logs(), work_.path() + "/home");
  }
  void SetFree(const std::string& bytes) {
    // Replaced in one step: the program may read it at any moment.
    WriteFile(Sim() + "/free_bytes.tmp", bytes);
    fs::rename(Sim() + "/free_bytes.tmp", Sim() + "/free_bytes");
  }
  std::string Start(const std::string& options = "{}") {
    auto r = c_->Call("capture.start", StartParams(Recordings(), options));
    EXPECT_EQ(r.Find("error"), nullptr) << r.Encode();
    const json::Value* res = r.Find("result");
    return res ? Str(*res, {"session_id"}) : "";
  }
  // The capture.stopped params, after which the program ends with 0.
  json::Value Stopped() {
    auto p = c_->Note("capture.stopped");
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(c_->child().Wait(), 0);
    return p.value_or(json::Value());
  }
  store::Meta Meta(const std::string& id) {
    auto s = store::Open(std::make_shared<store::OSFS>(), Dir(id));
    EXPECT_TRUE(s);
    auto m = s->Meta();
    EXPECT_TRUE(m && !m->absent);
    return m ? m->meta : store::Meta{};
  }
  bool LockHeld(const std::string& id) {
    auto s = store::Open(std::make_shared<store::OSFS>(), Dir(id));
    return s && s->CaptureLockHeld().value_or(false);
  }
  std::vector<std::string> Journal() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(Sim() + "/power.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Log() { return ReadFile(Logs() + "/capture.log"); }

  Install inst_{CAPTURE_SIM_EXE, std::string(CAPTURE_SIM_LIB)};
  TempDir work_;
  std::unique_ptr<Capture> c_;
};
#endif  // CAPTURE_SIM_EXE

}  // namespace quillon::testing
