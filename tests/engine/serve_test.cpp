// The engine's serve mode, driven over real pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/json/json.h"
#include "common/version/version.h"
#include "tests/engine/child.h"
#include "tests/fixtures/audio_fixture.h"
#include "tests/fixtures/session.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fixtures::TempDir;

// The engine under test, from the folder BinDir names.
std::string Engine() { return BinDir() + "/quillon-engine"; }

// The speech libraries' version text up to the whisper.cpp version, which the engine reads from
// the library it loads.
constexpr std::string_view kNativePrefix = "sherpa-onnx 2.0.3 (git 38016c6e, c-api unknown), whisper.cpp ";

// Builds a hello request with all four dirs under dir. extra_params is spliced in after dirs, so
// ,"dev":"yes" becomes one more member of params.
std::string HelloLine(const std::string& dir, int id = 1, const std::string& extra_params = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"hello","params":{"protocol":1,"app_version":"1.0.0","dirs":{"data":")" + dir +
         R"(/data","logs":")" + dir + R"(/logs","models":")" + dir + R"(/data/models","emergency":")" + dir +
         R"(/data/emergency"})" + extra_params + "}}";
}

std::string ReadFile(const std::string& path) {
  // A missing file gives "".
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string KindOf(const std::string& reply) {
  auto v = json::Parse(reply);
  // Returns "" for success and for an error without data.kind, and "unparsable" when the reply is
  // not JSON.
  if (!v) return "unparsable";
  if (const json::Value* e = v->Find("error")) {
    if (const json::Value* d = e->Find("data")) {
      if (const json::Value* k = d->Find("kind")) return k->Str();
    }
  }
  return "";
}

std::string IdOf(const std::string& reply) {
  auto v = json::Parse(reply);
  if (!v || !v->Find("id")) return "absent";
  // The id in encoded form: 2 gives "2", null gives "null"; "absent" when there is none.
  return v->Find("id")->Encode();
}

class Serve : public ::testing::Test {
 protected:
  // Replacing child_ destroys the previous Child, which kills and reaps that process if it has not
  // been waited for.
  void Start() { child_ = std::make_unique<Child>(Engine(), std::vector<std::string>{"serve"}); }
  std::string Ask(const std::string& line) {
    EXPECT_TRUE(child_->SendLine(line));
    auto r = child_->ReadLine();
    EXPECT_TRUE(r.has_value()) << "no reply to " << line.substr(0, 200);
    // "" when no reply came within ReadLine's default 10 seconds.
    return r.value_or("");
  }
  void Hello() {
    std::string r = Ask(HelloLine(dir_.path()));
    ASSERT_EQ(KindOf(r), "") << r;
  }
  std::string Log() { return ReadFile(dir_.path() + "/logs/engine.log"); }

  TempDir dir_;
  std::unique_ptr<Child> child_;
};

TEST_F(Serve, HandshakeChecks) {
  Start();
  // Before hello: requests are refused, notifications get nothing.
  EXPECT_TRUE(child_->SendLine(R"({"jsonrpc":"2.0","method":"config.get"})"));
  EXPECT_EQ(KindOf(Ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")), "handshake_required");

  const std::string d = dir_.path();
  struct Case {
    std::string name, line, kind;
  };
  // Only a hello without params is a protocol mismatch; every other malformed hello is
  // invalid_params and leaves the server waiting.
  const std::vector<Case> refused = {
      {"no params", R"({"jsonrpc":"2.0","id":2,"method":"hello"})", "protocol_mismatch"},
      {"params not an object", R"({"jsonrpc":"2.0","id":2,"method":"hello","params":[1]})", "invalid_params"},
      {"protocol as text", R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"protocol":"1"}})",
       "invalid_params"},
      {"missing dirs",
       R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"protocol":1,"app_version":"1","dirs":{"data":"/a","logs":"/b","models":"/c"}}})",
       "invalid_params"},
      {"relative logs",
       R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"protocol":1,"app_version":"1","dirs":{"data":"/a","logs":"logs","models":"/c","emergency":"/d"}}})",
       "invalid_params"},
      {"relative home",
       R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"protocol":1,"app_version":"1","dirs":{"data":"/a","logs":"/b","models":"/c","emergency":"/d","home":"~"}}})",
       "invalid_params"},
      {"blank app_version",
       R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"protocol":1,"app_version":"  ","dirs":{"data":"/a","logs":"/b","models":"/c","emergency":"/d"}}})",
       "invalid_params"},
      {"app_version of 65 bytes",
       R"({"jsonrpc":"2.0","id":2,"method":"hello","params":{"protocol":1,"app_version":")" +
           std::string(65, 'v') + R"(","dirs":{"data":"/a","logs":"/b","models":"/c","emergency":"/d"}}})",
       "invalid_params"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::string r = Ask(c.line);
    EXPECT_EQ(KindOf(r), c.kind) << r;
    // The request's id comes back in the refusal.
    EXPECT_EQ(IdOf(r), "2");
    if (c.kind == "protocol_mismatch") {
      // Absent protocol is a mismatch: the process stops with code 3 after the reply.
      EXPECT_NE(r.find(R"("data":{"kind":"protocol_mismatch","proc":"engine","protocol":1,"version":")" +
                       std::string(kVersion) + R"("})"),
                std::string::npos)
          << r;
      // The mismatch stops the engine with code 3, so a fresh one is started for the remaining
      // cases.
      EXPECT_EQ(child_->Wait(), 3);
      Start();
    }
  }
  // A refused hello leaves the server waiting for hello; "dev" of the wrong type counts as absent.
  std::string ok = Ask(HelloLine(d, 3, R"(,"dev":"yes")"));
  // Members sorted by key; the speech libraries' version text is checked on its own.
  const size_t nv = ok.find(R"("native_version":")");
  ASSERT_NE(nv, std::string::npos) << ok;
  const size_t nvEnd = ok.find('"', nv + 18);
  const std::string native = ok.substr(nv + 18, nvEnd - nv - 18);
  EXPECT_TRUE(native.starts_with(kNativePrefix)) << native;
  // Cutting from nv to nvEnd + 2 removes the member, its closing quote and the comma after it:
  // "native":true,"native_version":"X","platform" becomes "native":true,"platform".
  EXPECT_EQ(
      ok.substr(0, nv) + ok.substr(nvEnd + 2),
      R"({"jsonrpc":"2.0","id":3,"result":{"features":[],"native":true,"platform":{"arch":"amd64","os":"linux"},"proc":"engine","protocol":1,"version":")" +
          std::string(kVersion) + R"("}})");
  // A second hello is refused once the first has succeeded.
  EXPECT_EQ(KindOf(Ask(HelloLine(d, 4))), "already_initialized");
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
  EXPECT_NE(Log().find(R"("event":"engine.hello","app_version":"1.0.0","dev":false})"), std::string::npos)
      << Log();
}

// Serve mode answers hello with the speech libraries' versions without mapping the speech runtime
// or ggml's back-ends: only the worker child transcribes, only a download or an install needs the
// network, archive and digest libraries, and an idle engine stays small.
TEST_F(Serve, IdleEngineMapsNoSpeechLibrary) {
  Start();
  const std::string r = Ask(HelloLine(dir_.path()));
  // Here the version text must name the whisper.cpp version 1.9.1 in full.
  EXPECT_NE(r.find(R"("native_version":")" + std::string(kNativePrefix) + R"(1.9.1")"), std::string::npos)
      << r;
  EXPECT_EQ(KindOf(Ask(R"({"jsonrpc":"2.0","id":2,"method":"jobs.list","params":{}})")), "");
  // /proc/<pid>/maps lists every file the process has mapped, so a library never loaded cannot
  // appear there.
  const std::string maps = ReadFile("/proc/" + std::to_string(child_->Pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib :
       {"libonnxruntime", "libsherpa-onnx", "libggml-cpu", "libcurl", "libarchive", "libcrypto"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
}

TEST_F(Serve, ProtocolTwoStopsWithCodeThree) {
  Start();
  // Protocol 2 gets the full mismatch error and then the engine exits with code 3.
  std::string r = Ask(R"({"jsonrpc":"2.0","id":9,"method":"hello","params":{"protocol":2}})");
  EXPECT_EQ(
      r,
      R"({"jsonrpc":"2.0","id":9,"error":{"code":1000,"message":"The application and its helper use different protocol versions.","data":{"kind":"protocol_mismatch","proc":"engine","protocol":1,"version":"0.3.0"}}})");
  EXPECT_EQ(child_->Wait(), 3);
}

TEST_F(Serve, MalformedLinesAndIds) {
  Start();
  Hello();
  struct Case {
    std::string line, kind, id;
  };
  const std::vector<Case> cases = {
      {"[]", "invalid_request", "null"},
      {"{", "parse_error", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"p\xc3\"}", "parse_error", "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "invalid_request", "null"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", "invalid_request",
       "null"},  // role 0: integers only
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", "invalid_request", "3"},
      {R"({"jsonrpc":"2.0","id":4,"result":{},"error":{"code":1,"message":"x","data":{}}})",
       "invalid_request", "4"},
      {R"({"jsonrpc":"2.0","id":5,"method":"no.such"})", "method_not_found", "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"debug.stacks"})", "method_not_found", "6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"job.updated"})", "method_not_found", "7"},
      {R"({"jsonrpc":"2.0","id":8,"method":"capture.start"})", "method_not_found", "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"llm.startup_check"})", "not_implemented", "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":"summary.start","params":{}})", "not_implemented", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string r = Ask(c.line);
    EXPECT_EQ(KindOf(r), c.kind) << r;
    EXPECT_EQ(IdOf(r), c.id) << r;
  }
  // Deeply nested input is handled without exhausting the stack: 10,000 levels are allowed, one more
  // is a syntax error.
  for (int depth : {9'999, 10'000}) {
    // The outer request object adds one level, so 9,999 brackets make 10,000 levels and are
    // accepted, while 10,000 brackets make 10,001 and fail.
    std::string params = std::string(depth, '[') + std::string(depth, ']');
    std::string r = Ask(R"({"jsonrpc":"2.0","id":12,"method":"ping","params":)" + params + "}");
    EXPECT_EQ(KindOf(r), depth < 10'000 ? "" : "parse_error") << depth;
  }
  // Blank lines, responses and notifications are never answered: the next reply is the ping's.
  child_->Send(
      " \t \r\n\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n");
  std::string pong = Ask(R"({"jsonrpc":"2.0","id":11,"method":"ping"})");
  EXPECT_NE(pong.find(R"({"jsonrpc":"2.0","id":11,"result":{"uptime_ms":)"), std::string::npos) << pong;
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
  std::string log = Log();
  // Lengths 2 and 1 match the first two cases, "[]" and "{", sent one after the other.
  EXPECT_NE(log.find(R"("event":"protocol.bad_line","len":2,"run":1})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("event":"protocol.bad_line","len":1,"run":2})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("event":"protocol.unknown_response"})"), std::string::npos) << log;
}

TEST_F(Serve, LineLimitIsExactlyOneMebibyte) {
  Start();
  Hello();
  // A ping whose padding brings the line to exactly 1,048,576 bytes.
  const std::string head = R"({"jsonrpc":"2.0","id":21,"method":"ping","pad":")";
  const std::string tail = R"("})";
  // The padding is 1,048,576 minus the head and tail sizes, so the line without its "\n" is
  // exactly 1 MiB.
  const std::string exact = head + std::string(1'048'576 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 1'048'576u);
  std::string r = Ask(exact);
  EXPECT_EQ(IdOf(r), "21");
  EXPECT_EQ(KindOf(r), "");
  // The same line ended by CRLF counts one byte more and is too long; the next line reads normally.
  child_->Send(exact + "\r\n");
  r = child_->ReadLine().value_or("");
  EXPECT_EQ(
      r,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The message is too long.","data":{"kind":"line_too_long"}}})");
  std::string longer = exact;
  // One extra byte after the head gives a second line of 1,048,577 bytes, logged as run 2.
  longer.insert(head.size(), "b");
  r = Ask(longer);
  EXPECT_EQ(KindOf(r), "line_too_long");
  // After two oversized lines the reader still answers a normal request.
  r = Ask(R"({"jsonrpc":"2.0","id":22,"method":"ping"})");
  EXPECT_EQ(IdOf(r), "22");
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
  EXPECT_NE(Log().find(R"("event":"protocol.line_too_long","len":1048577,"run":1})"), std::string::npos);
  EXPECT_NE(Log().find(R"("event":"protocol.line_too_long","len":1048577,"run":2})"), std::string::npos);
}

TEST_F(Serve, ShutdownRefusesLaterRequestsAndExitsZero) {
  Start();
  Hello();
  // Both lines in one write: the second is read before the process stops.
  child_->Send(
      "{\"jsonrpc\":\"2.0\",\"id\":30,\"method\":\"shutdown\"}\n{\"jsonrpc\":\"2.0\",\"id\":31,\"method\":"
      "\"ping\"}\n");
  EXPECT_EQ(child_->ReadLine(), R"({"jsonrpc":"2.0","id":30,"result":{}})");
  std::string r = child_->ReadLine().value_or("");
  EXPECT_EQ(KindOf(r), "shutting_down");
  EXPECT_EQ(IdOf(r), "31");
  // Shutdown alone ends the process with code 0 within 3 seconds; input is left open.
  EXPECT_EQ(child_->Wait(3s), 0);  // without closing stdin
  std::string log = Log();
  auto stopping = log.find(R"("event":"protocol.stopping","reason":"stop")");
  auto exit = log.find(R"("event":"engine.exit","code":0)");
  EXPECT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(exit, std::string::npos) << log;
  // The stop must be logged before the exit line.
  EXPECT_LT(stopping, exit);
}

TEST_F(Serve, EndOfInputAndSignalsStopCleanly) {
  // Closing input and SIGTERM must each give code 0 within 2.5 seconds and log their own reason.
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal);
    TempDir d;
    Child c(Engine(), {"serve"});
    ASSERT_TRUE(c.SendLine(HelloLine(d.path())));
    // Waiting for the hello reply makes sure the handshake is done, and the logs folder is set up,
    // before the stop.
    ASSERT_TRUE(c.ReadLine());
    auto t0 = std::chrono::steady_clock::now();
    if (by_signal) {
      c.Signal(SIGTERM);
    } else {
      c.CloseStdin();
    }
    EXPECT_EQ(c.Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    std::string log = ReadFile(d.path() + "/logs/engine.log");
    EXPECT_NE(log.find(by_signal ? R"("reason":"signal")" : R"("reason":"stdin_closed")"), std::string::npos)
        << log;
  }
}

TEST_F(Serve, LogFileFormatAndRotation) {
  Start();
  Hello();
  // Each bad line costs one warn line of about 110 bytes; 60,000 of them pass the 5 MiB limit.
  std::string batch;
  // Each batch is 1,000 bad lines. All 1,000 replies are read before the next write, so the
  // engine's output pipe never fills.
  for (int i = 0; i < 1000; ++i) batch += "x\n";
  // 60 batches make 60,000 warn lines of about 110 bytes, about 6,600,000 bytes, which is more
  // than the 5,242,880-byte limit, so the log rotates.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(child_->Send(batch));
    for (int j = 0; j < 1000; ++j) ASSERT_TRUE(child_->ReadLine());
  }
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
  const std::string logs = dir_.path() + "/logs/";
  ASSERT_TRUE(fs::exists(logs + "engine.log.1"));
  // Rotation must produce engine.log.1 but not get as far as engine.log.3.
  EXPECT_FALSE(fs::exists(logs + "engine.log.3"));
  for (const char* name : {"engine.log", "engine.log.1"}) {
    struct stat st {};
    ASSERT_EQ(stat((logs + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_LE(st.st_size, 5'242'880);
  }
  // Every line is one JSON object whose head comes in order.
  std::istringstream in(ReadFile(logs + "engine.log.1") + ReadFile(logs + "engine.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    ASSERT_GE(v->Members().size(), 4u);
    EXPECT_EQ(v->Members()[0].key, "ts");
    EXPECT_EQ(v->Members()[1].key, "level");
    EXPECT_EQ(v->Members()[2].key, "proc");
    EXPECT_EQ(v->Members()[3].key, "event");
    // The timestamp is 24 characters long, with milliseconds and a trailing Z.
    EXPECT_EQ(v->Members()[0].value.Str().size(), 24u);  // 2006-01-02T15:04:05.000Z
  }
  // More than 20,000 lines must survive across the two files.
  EXPECT_GT(n, 20'000);
  struct stat dst {};
  ASSERT_EQ(stat(logs.c_str(), &dst), 0);
  // The logs folder is 0700, and each log file 0600.
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST_F(Serve, HandlerParametersAndErrors) {
  Start();
  const std::string d = dir_.path();
  // Before hello every handler is refused alike.
  EXPECT_EQ(KindOf(Ask(R"({"jsonrpc":"2.0","id":1,"method":"models.status"})")), "handshake_required");
  // The settings name the recordings folder from the start, so the job manager holds it as soon as
  // it has started.
  const std::string rec = d + "/rec";
  std::filesystem::create_directories(d + "/data");
  // The settings are written before hello, so the recordings folder is known from the engine's
  // start.
  std::ofstream(d + "/data/config.json") << R"({"recordings_dir": ")" << rec << R"("})";
  // Empty options give a session with no audio, which later fails session.recorded with no_audio.
  fixtures::MakeSession(rec, "silent-session", {});
  Hello();
  std::filesystem::create_directories(d + "/old");
  // A folder holding .menubar.log is refused as a recordings folder by both config.set and
  // recordings.validate_dir.
  std::ofstream(d + "/old/.menubar.log") << "";
  // 64 hex characters, the length of a SHA-256 digest in hex.
  const std::string sha(64, 'a');
  // A catalog entry for silero-vad of 10 bytes; models.status reports its size below as
  // download_bytes.
  const std::string vad =
      R"({"name":"silero-vad","version":"2","kind":"file","urls":["https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx"],"sha256":")" +
      sha + R"(","size":10,"files":[{"path":"silero_vad.onnx","sha256":")" + sha + R"(","size":10}]})";
  struct Case {
    std::string method, params;
    // A leading "!" only checks that the kind differs, which allows outcomes that depend on the
    // machine.
    std::string kind;    // "": success; "!k": anything but k
    std::string result;  // the whole result when given
  };
  // Limits traced: "/" plus 4,096 bytes is a 4,097-byte path and is refused, while 4,096 bytes
  // passes the check; a 65-byte session id is refused, while 64 passes and is then not found.
  // Params that are not needed, such as [1] for config.get, are ignored.
  const std::vector<Case> cases = {
      {"config.get", "[1]", "", ""},
      {"config.set", "{}", "invalid_params", ""},
      {"config.set", R"({"changes":null})", "invalid_params", ""},
      {"config.set", R"({"changes":[1]})", "invalid_params", ""},
      {"config.set", "[1]", "invalid_params", ""},
      {"config.set", R"({"changes":{"transcription":{"language":"de"}}})", "invalid_value", ""},
      {"config.set", R"({"changes":{"recordings_dir":")" + d + R"(/old"}})", "forbidden_recordings_dir", ""},
      // An empty change set reaches the settings store, which has nothing to change.
      {"config.set", R"({"changes":{}})", "invalid_value", ""},
      {"config.set", R"({"changes":{"recordings_dir":")" + rec + R"("}})", "", ""},
      {"recordings.validate_dir", "{}", "invalid_params", ""},
      {"recordings.validate_dir", R"({"path":""})", "invalid_params", ""},
      {"recordings.validate_dir", R"({"path":7})", "invalid_params", ""},
      {"recordings.validate_dir", R"({"path":"/)" + std::string(4096, 'p') + R"("})", "invalid_params", ""},
      {"recordings.validate_dir", R"({"path":"/)" + std::string(4095, 'p') + R"("})", "!invalid_params", ""},
      {"recordings.validate_dir", R"({"path":")" + d + R"(/old"})", "forbidden_recordings_dir", ""},
      {"recordings.validate_dir", R"({"path":")" + rec + R"(/../rec"})", "", R"({"path":")" + rec + R"("})"},
      {"session.recorded", "{}", "invalid_params", ""},
      {"session.recorded", R"({"session_id":".hidden"})", "invalid_params", ""},
      {"session.recorded", R"({"session_id":"a/b"})", "invalid_params", ""},
      {"session.recorded", R"({"session_id":"a b"})", "invalid_params", ""},
      {"session.recorded", R"({"session_id":"caf\u00e9"})", "invalid_params", ""},
      {"session.recorded", R"({"session_id":")" + std::string(65, 's') + R"("})", "invalid_params", ""},
      {"session.recorded", R"({"session_id":")" + std::string(64, 's') + R"("})", "session_not_found", ""},
      {"session.recorded", R"({"session_id":"silent-session"})", "no_audio", ""},
      {"session.retry", R"({"session_id":1})", "invalid_params", ""},
      {"session.retry", R"({"session_id":"absent"})", "session_not_found", ""},
      {"session.retry", R"({"session_id":"silent-session"})", "job_not_failed", ""},
      {"jobs.list", "[1]", "", R"({"jobs":[]})"},
      {"models.download", R"({"names":")" + std::string(3, 'x') + R"("})", "invalid_params", ""},
      {"models.download", R"({"names":[")" + std::string(65, 'x') + R"("]})", "invalid_params", ""},
      {"models.download", R"({"names":["no-such-model"]})", "invalid_params", ""},
      {"models.cancel", "[1]", "", "{}"},
      {"models.use_catalog", R"({"serial":-1})", "invalid_params", ""},
      {"models.use_catalog", R"({"serial":"1"})", "invalid_params", ""},
      {"models.use_catalog", R"({"serial":3,"models":[{"name":"no-such-model"}]})", "invalid_params", ""},
      {"models.use_catalog", "{}", "", R"({"applied":[]})"},
      {"models.use_catalog", R"({"serial":4,"models":[)" + vad + "]}", "", R"({"applied":["silero-vad"]})"},
      {"summary.start", "{}", "not_implemented", ""},
      {"keys.verify", "{}", "not_implemented", ""},
      {"summaries.recent", "{}", "not_implemented", ""},
      {"llm.startup_check", "{}", "not_implemented", ""},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.substr(0, 120));
    // id is incremented before the request is built, so the exact result check below uses the same
    // id.
    const std::string r = Ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" +
                              c.method + R"(","params":)" + c.params + "}");
    if (c.kind.starts_with("!")) {
      EXPECT_NE(KindOf(r), c.kind.substr(1)) << r.substr(0, 300);
    } else {
      EXPECT_EQ(KindOf(r), c.kind) << r.substr(0, 300);
    }
    if (!c.result.empty()) {
      // When a result is given, the whole reply must match it exactly.
      EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + c.result + "}");
    }
  }

  // The shapes of the results.
  std::string r = Ask(R"({"jsonrpc":"2.0","id":200,"method":"config.get"})");
  EXPECT_NE(r.find(R"("choices":{"oci_regions":[],"summary_models":[]}})"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("recordings_dir":")" + rec + "\""), std::string::npos) << r;
  r = Ask(R"({"jsonrpc":"2.0","id":201,"method":"models.status"})");
  // silero-vad shows catalog version "2" and the catalog's 10 bytes, so the catalog applied
  // earlier is in use.
  EXPECT_NE(
      r.find(
          R"({"name":"silero-vad","version":"2","present":false,"state":"missing","license":"MIT","size_bytes":0,"download_bytes":10})"),
      std::string::npos)
      << r;
  EXPECT_EQ(r.find("parakeet"), std::string::npos) << r;  // optional and missing: not listed
  EXPECT_NE(r.find(R"(],"downloading":false}})"), std::string::npos) << r;

  // Temporary files of interrupted writes, old enough to be stale, are removed by the doctor.
  const std::string stale = rec + "/silent-session/.brindle/.job.json.0123456789ab.tmp";
  // The temporary file is made one hour old, so the doctor counts it as stale.
  std::ofstream(stale) << "{";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(stale, old);
  auto doctor = json::Parse(Ask(R"({"jsonrpc":"2.0","id":202,"method":"doctor.run","params":null})"));
  ASSERT_TRUE(doctor);
  const json::Value& res = *doctor->Find("result");
  std::vector<std::string> ids;
  for (const json::Value& c : res.Find("checks")->Items()) ids.push_back(c.Find("id")->Str());
  // With the settings naming a recordings folder, doctor.run includes recordings_dir, unlike the
  // command-line doctor, and adds summaries and cleanup.
  EXPECT_EQ(ids, (std::vector<std::string>{"macos", "engine", "recorder", "recordings_dir", "model_vad",
                                           "model_segmentation", "model_speakers", "model_whisper",
                                           "summaries", "cleanup"}));
  EXPECT_FALSE(res.Find("ok")->AsBool());  // no models
  EXPECT_EQ(res.Find("checks")->Items()[1].Encode(), R"({"id":"engine","ok":true,"detail":"version 0.3.0"})");
  EXPECT_EQ(res.Find("checks")->Items()[3].Encode(),
            R"({"id":"recordings_dir","ok":true,"detail":"writable"})");
  EXPECT_EQ(res.Find("checks")->Items()[8].Encode(),
            R"({"id":"summaries","ok":true,"detail":"not included in this build"})");
  EXPECT_EQ(res.Find("checks")->Items()[9].Encode(),
            R"({"id":"cleanup","ok":true,"detail":"removed 1 orphan temporary files"})");
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The one session with no audio is counted under the state "none".
  EXPECT_EQ(res.Find("usage")->Find("sessions")->Int64(), 1);
  EXPECT_EQ(res.Find("usage")->Find("states")->Encode(), R"({"none":1})");
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
  const std::string log = Log();
  // The catalog naming no-such-model is logged as refused. The call without members is logged with
  // serial -1 and 0 entries, and the silero-vad catalog with serial 4.
  EXPECT_NE(log.find(R"("event":"models.catalog_refused","entries":1})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("event":"models.catalog_used","serial":-1,"entries":0,"applied":0})"),
            std::string::npos);
  EXPECT_NE(log.find(R"("event":"models.catalog_used","serial":4,"entries":1,"applied":1})"),
            std::string::npos);
}

// Two recordings that hold no audio: one a failing disk lost before its first flush (both tracks
// 0 bytes), one whose capture was killed while starting (tracks with only their header). The
// next engine queues both at its first scan; each fails as "no_audio" at its first attempt, with no
// retry, and both stay listed as failed for the person to see.
TEST_F(Serve, SessionsWithoutAudioAreQueuedAndFailOnce) {
  const std::string d = dir_.path();
  const std::string rec = d + "/rec";
  std::filesystem::create_directories(d + "/data");
  std::ofstream(d + "/data/config.json") << R"({"recordings_dir": ")" << rec << R"("})";
  const std::vector<std::string> ids{"2024-06-01T10-00-00", "2024-06-02T10-00-00"};
  // A capture track cut where its description ends keeps only its header and no samples.
  fixtures::AudioFile header = fixtures::MakeCaptureTrack(std::vector<float>(1600, 0.25f));
  header.CutAt(header.description_end);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Both sessions are left marked as recording, as after an interrupted capture.
    const std::string s = fixtures::MakeSession(rec, ids[i], {.meta = R"({"state": "recording"})"});
    std::filesystem::create_directories(s + "/audio");
    for (const char* t : {"mic", "system"}) {
      // The first session's tracks are 0 bytes long, the second's are header only.
      ASSERT_TRUE(fixtures::WriteFile(fixtures::TrackFile(s, t), i == 0 ? "" : header.bytes));
    }
  }
  Start();
  ASSERT_TRUE(child_->SendLine(HelloLine(d)));
  std::map<std::string, std::string> settled;
  bool answered = false;
  // The hello reply and the job.settled notifications may come in any order; the loop ends only
  // when it has the reply and both settlements.
  while (!answered || settled.size() < ids.size()) {
    auto line = child_->ReadLine(60s);
    ASSERT_TRUE(line) << "settled " << settled.size();
    auto v = json::Parse(*line);
    ASSERT_TRUE(v) << *line;
    if (v->Find("id") != nullptr) {
      EXPECT_EQ(KindOf(*line), "") << *line;
      answered = true;
    } else if (v->Find("method")->Str() == "job.settled") {
      const json::Value& p = *v->Find("params");
      // emplace returns false for a session seen before, which reports a duplicate notification.
      EXPECT_TRUE(settled.emplace(p.Find("session_id")->Str(), p.Encode()).second)
          << "settled twice: " << *line;
    }
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(
        settled[id],
        R"({"session_id":")" + id +
            R"(","outcome":"failed","attempts":1,"max_attempts":3,"last_error_kind":"no_audio","last_error":"This session has no recorded audio."})");
    auto job = json::Parse(ReadFile(rec + "/" + id + "/.brindle/job.json"));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Find("state")->Str(), "failed");
    const std::string log = ReadFile(rec + "/" + id + "/.brindle/logs/transcribe.log");
    // Each session's own log must record the queueing, the first attempt and why it failed.
    for (const char* line :
         {"] Session queued\n", "] Processing attempt 1/3\n", "] The session has no readable audio tracks\n",
          "] Attempt failed: This session has no recorded audio.\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
  }
  auto list = json::Parse(Ask(R"({"jsonrpc":"2.0","id":2,"method":"jobs.list"})"));
  ASSERT_TRUE(list);
  std::vector<std::string> listed;
  for (const json::Value& j : list->Find("result")->Find("jobs")->Items()) {
    listed.push_back(j.Find("session_id")->Str() + " " + j.Find("state")->Str() + " " +
                     j.Find("progress")->Find("detail")->Str());
  }
  // Both sessions stay listed as failed, with the failure message as their progress detail.
  EXPECT_EQ(listed, (std::vector<std::string>{ids[0] + " failed This session has no recorded audio.",
                                              ids[1] + " failed This session has no recorded audio."}));
  child_->CloseStdin();
  EXPECT_EQ(child_->Wait(), 0);
}

// The speech libraries are opened when needed, so an install without them still starts, says so
// in its version text, and answers hello.
TEST(EngineCommandLine, StartsWithoutTheSpeechLibraries) {
  TempDir dir;
  fs::create_directories(dir.path() + "/bin");
  const std::string exe = dir.path() + "/bin/quillon-engine";
  // The binary copied alone into another bin folder does not find the speech libraries.
  fs::copy_file(Engine(), exe);
  const std::string unknown = "sherpa-onnx unknown (git unknown, c-api unknown), whisper.cpp unknown";
  {
    Child c(exe, {"--version"});
    // Without the libraries, the version text ends with "unknown" in place of every version.
    EXPECT_TRUE(c.ReadAll().ends_with("\nprotocol 1\n" + unknown + "\n"));
    EXPECT_EQ(c.Wait(), 0);
  }
  Child c(exe, {"serve"});
  ASSERT_TRUE(c.SendLine(HelloLine(dir.path())));
  const std::optional<std::string> r = c.ReadLine();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find(R"("native_version":")" + unknown + R"(")"), std::string::npos) << *r;
  c.CloseStdin();
  EXPECT_EQ(c.Wait(), 0);
}

TEST(EngineCommandLine, VersionAndUsage) {
  {
    Child c(Engine(), {"--version"});
    const std::string text = c.ReadAll();
    EXPECT_TRUE(text.starts_with("quillon-engine 0.3.0\nprotocol 1\n" + std::string(kNativePrefix))) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
    // The version text is exactly three lines: the engine, the protocol and the speech libraries.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(c.Wait(), 0);
  }
  {
    Child c(Engine(), {"serve", "extra"});
    // An extra argument to serve writes nothing on standard output, exits 2 and prints usage on
    // stderr.
    EXPECT_EQ(c.ReadAll(), "");  // nothing on the protocol output
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_EQ(c.Stderr(), "usage: quillon-engine serve\n");
  }
}

}  // namespace
}  // namespace quillon::testing
