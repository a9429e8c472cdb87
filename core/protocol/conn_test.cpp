/*
 * Tests the protocol Server and Writer end to end. ServerHarness runs a Server on a thread over
 * two pipes, feeds it lines, reads its output through LineSink and captures its log. The tests
 * cover handshake order and how handler failures map to wire errors. They also cover the
 * 64-handler limit with the answers given at cancelation, notifications racing the end of Run, a
 * writer blocked past the server's destruction, and coalescing of job progress while output is
 * blocked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/protocol/server.h"

namespace quillon::protocol {
namespace {

using namespace std::chrono_literals;

// Reads "\n"-terminated lines from a descriptor with a timeout.
class LineSink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  // Buffers partial reads across calls. Returns nullopt at the deadline, at end of file or on a
  // read error. A poll timeout or interruption loops back to the deadline check.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[65536];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// A server running in this process over two pipes, with its log captured.
class ServerHarness {
 public:
  // The test writes at in_[1] and the server reads in_[0]; the server writes out_[1] and LineSink
  // reads out_[0]. Handlers from setup are registered before HandleStubs. Run's exit code lands in
  // code_ when the runner thread ends.
  explicit ServerHarness(std::function<void(Server&)> setup = {}) {
    // As in the programs: a line written after the reading end is gone fails with EPIPE, which the
    // writer handles, instead of ending the test binary.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
    ServerConfig cfg;
    cfg.Proc = "engine";
    cfg.Version = "0.3.0";
    cfg.RequiredDirs = {"logs"};
    cfg.Log = logx::New("engine", logx::WithWriter([this](std::string_view line) {
                          std::lock_guard lock(mu_);
                          log_.emplace_back(line);
                        }));
    srv_ = std::make_unique<Server>(std::move(cfg));
    srv_->Handle("ping", srv_->PingHandler());
    srv_->Handle("shutdown", srv_->ShutdownHandler());
    if (setup) setup(*srv_);
    srv_->HandleStubs();
    src_ = std::make_unique<FdSource>(in_[0]);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { code_ = srv_->Run(ctx, *src_, out_[1]); });
    sink_ = std::make_unique<LineSink>(out_[0]);
  }
  // Closing input ends Run, so the join returns; the descriptors are closed only after that.
  ~ServerHarness() {
    CloseInput();
    if (runner_.joinable()) runner_.join();
    close(in_[0]);
    CloseOutputReader();
    close(out_[1]);
  }
  // Once Wait has returned.
  void DestroyServer() { srv_.reset(); }
  // Setting the end to -1 keeps the destructor from closing it a second time.
  void CloseOutputReader() {
    if (out_[0] >= 0) close(out_[0]);
    out_[0] = -1;
  }
  // A 4096-byte pipe fills after a few lines, so the server's writes block while nothing reads.
  void ShrinkOutput() { ASSERT_GT(fcntl(out_[1], F_SETPIPE_SZ, 4096), 0); }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  std::optional<std::string> Next(std::chrono::milliseconds t = 5s) { return sink_->Next(t); }
  // The server requires this handshake before other methods; the reply must carry a result.
  void Hello() {
    Send(
        R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"protocol":1,"app_version":"1.0","dirs":{"logs":"/tmp"}}})");
    auto r = Next();
    ASSERT_TRUE(r);
    ASSERT_NE(r->find("\"result\""), std::string::npos) << *r;
  }
  void CloseInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  // Joins the runner, so call it at most once; the destructor's joinable check then skips its own
  // join.
  int Wait() {
    runner_.join();
    return code_;
  }
  void Cancel() { cancel_(); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Logged(std::string_view fragment) {
    for (const auto& l : Log()) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  Server& srv() { return *srv_; }

 private:
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<FdSource> src_;
  std::unique_ptr<LineSink> sink_;
  std::thread runner_;
  CancelFunc cancel_;
  int code_ = -1;
};

// Before hello, a request with an id is refused with handshake_required. The notification sent
// next gets nothing, which Hello shows by reading its own result as the next line.
TEST(Server, HandlerFailuresBecomeInternalErrors) {
  ServerHarness h([](Server& s) {
    s.Handle("config.get", [](const Context&, const Request&) -> Result<json::Value> {
      return Fail("secret path /home/x");
    });
    s.Handle("config.set",
             [](const Context&, const Request&) -> Result<json::Value> { throw std::runtime_error("boom"); });
    s.Handle("jobs.list", [](const Context&, const Request&) -> Result<json::Value> {
      return Fail(quillon::Error::Wrap("jobs", Make(KindSessionNotFound)));
    });
    s.Handle("debug.dump",
             [](const Context&, const Request&) -> Result<json::Value> { return json::Value(); });
  });
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"config.get"})");
  EXPECT_EQ(
      h.Next(),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":1002,"message":"The handshake (hello) must come first.","data":{"kind":"handshake_required"}}})");
  h.Send(R"({"jsonrpc":"2.0","method":"config.get"})");  // a notification: never answered
  h.Hello();
  const std::string internal =
      R"("error":{"code":-32603,"message":"Internal error.","data":{"kind":"internal_error"}})";
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"config.get"})");
  // A plain error and a thrown exception both become internal_error, while a wrapped protocol
  // error keeps its kind.
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":2,)" + internal + "}");
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"config.set"})");
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":3,)" + internal + "}");
  h.Send(R"({"jsonrpc":"2.0","id":4,"method":"jobs.list"})");
  auto r = h.Next();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find(R"("kind":"session_not_found")"), std::string::npos) << *r;
  h.Send(R"({"jsonrpc":"2.0","id":5,"method":"debug.dump"})");
  EXPECT_EQ(
      h.Next(),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"The method does not exist.","data":{"kind":"method_not_found"}}})");
  h.Send(R"({"jsonrpc":"2.0","id":6,"method":"hello","params":{}})");
  r = h.Next();
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("already_initialized"), std::string::npos);
  h.CloseInput();
  EXPECT_EQ(h.Wait(), 0);

  EXPECT_TRUE(h.Logged(R"("event":"protocol.handler_error","method":"config.get","err_type":"error")"));
  EXPECT_TRUE(h.Logged(R"("event":"protocol.handler_panic","panic_type":"std::runtime_error")"));
  EXPECT_TRUE(h.Logged(R"("event":"protocol.stopping","reason":"stdin_closed")"));
  // The plain error's message never reaches the log; the handler error is logged by type only.
  for (const auto& line : h.Log()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// 70 requests have handlers that block until cancelation. 64 take slots, and the 65th blocks the
// reading thread in the slot wait, so the other five requests and the ping stay unread.
TEST(Server, AtMostSixtyFourHandlersAndShutdownAnswersTheRest) {
  std::atomic<int> running{0}, peak{0};
  ServerHarness h([&](Server& s) {
    s.Handle("jobs.list", [&](const Context& ctx, const Request&) -> Result<json::Value> {
      int now = ++running;
      int p = peak.load();
      // A lock-free maximum: retries until peak holds at least now.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      ctx.Wait();  // until the server stops
      --running;
      return Fail(Make(KindCanceled));
    });
  });
  h.Hello();
  for (int i = 0; i < 70; ++i)
    h.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) + R"(,"method":"jobs.list"})");
  // Inline methods wait behind the full slots too: input is back-pressured.
  h.Send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  // Starting 64 threads can take a while on a loaded machine; once they run, no 65th may follow.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       running.load() < 64 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peak.load(), 64);
  // No reply may appear while every handler is blocked.
  EXPECT_FALSE(h.Next(100ms).has_value());
  h.Cancel();
  int canceled = 0, shutting_down = 0;
  // 64 handler replies plus 7 refusals make 71 lines in all.
  for (int i = 0; i < 71; ++i) {
    auto r = h.Next();
    ASSERT_TRUE(r) << i;
    canceled += r->find(R"("kind":"canceled")") != std::string::npos;
    shutting_down += r->find(R"("kind":"shutting_down")") != std::string::npos;
  }
  EXPECT_EQ(canceled, 64);
  EXPECT_EQ(shutting_down, 7);  // 6 waiting for a slot, then the ping refused by the gate
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_TRUE(h.Logged(R"("reason":"signal")"));
}

// Threads other than the handlers' (a recorder's watchers) notify through the server: while it
// runs the lines go out; from the moment Run leaves they are refused, never handed to the
// connection Run is taking down.
TEST(Server, NotificationsFromOtherThreadsAcrossTheEnd) {
  Server* srv = nullptr;
  ServerHarness h([&](Server& s) { srv = &s; });
  h.Hello();
  ASSERT_TRUE(srv->Notify("capture.warning", json::Value::Object({{"text", json::Value::String("one")}})));
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","method":"capture.warning","params":{"text":"one"}})");
  std::atomic<bool> done{false};
  // sent counts the Notify calls that succeeded; waiting for ten makes sure the notifier is
  // running when input closes.
  std::atomic<int> sent{0};
  std::thread notifier([&] {
    while (!done) sent += srv->Notify("capture.warning", std::nullopt).has_value();
  });
  while (sent.load() < 10) std::this_thread::yield();
  h.CloseInput();
  EXPECT_EQ(h.Wait(), 0);
  // After Run has returned, Notify fails with ErrWriterClosed instead of writing.
  auto late = srv->Notify("capture.stopped", std::nullopt);
  done = true;
  notifier.join();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrWriterClosed));
}

// A reader that stops reading leaves the writer blocked past the end of Run and of the server:
// when the write finally fails, nothing of the server may be touched.
TEST(Server, OutputBlockedPastTheEnd) {
  Server* srv = nullptr;
  ServerHarness h([&](Server& s) { srv = &s; });
  // 100 lines of over 200 bytes each overflow the shrunken pipe, so Run ends with lines still
  // queued and logs flush_incomplete.
  h.ShrinkOutput();
  h.Hello();
  const std::string text(200, 'w');
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(srv->Notify("capture.warning", json::Value::Object({{"text", json::Value::String(text)}})));
  h.CloseInput();
  EXPECT_EQ(h.Wait(), 0);
  EXPECT_TRUE(h.Logged("protocol.flush_incomplete"));
  h.DestroyServer();
  // SIGPIPE is ignored, so the write fails with EPIPE; the disarmed callback must not log
  // protocol.write_failed.
  h.CloseOutputReader();  // the blocked write fails now
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(h.Logged("protocol.write_failed"));
}

TEST(Writer, JobProgressMergesWhileOutputIsBlocked) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  // Fill the pipe so that the writer's first line blocks.
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler(4096, 'z');
  while (write(p[1], filler.data(), filler.size()) > 0) {
  }
  // Back in blocking mode, the writer's write waits instead of failing with EAGAIN.
  ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);

  // Run is never called on this Conn, so only its writer is exercised.
  FdSource never(-1);
  ConnConfig cfg;
  auto conn = std::make_unique<Conn>(never, p[1], std::move(cfg));
  auto progress = [](const std::string& s, int n) {
    return json::Value::Object({{"session_id", json::Value::String(s)}, {"n", json::Value::Int(n)}});
  };
  // The writer pops this plain notification and blocks writing it, so every later line stays
  // queued.
  ASSERT_TRUE(conn->Notify("models.progress", json::Value::Object()));
  std::this_thread::sleep_for(50ms);  // the writer takes it and blocks
  // Traced: updates A1 to A10 merge into one line carrying 10, and B1 is appended. Settled A11
  // freezes A, so A12 is a new line that A13 and then A14 replace in place. The settled line
  // without a session comes after it and freezes nothing, which leaves six lines.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(conn->Notify("job.updated", progress("A", i)));
  ASSERT_TRUE(conn->Notify("job.updated", progress("B", 1)));
  ASSERT_TRUE(conn->Notify("job.settled", progress("A", 11)));
  ASSERT_TRUE(conn->Notify("job.updated", progress("A", 12)));
  ASSERT_TRUE(conn->Notify("job.updated", progress("A", 13)));
  ASSERT_TRUE(conn->Notify("job.settled", json::Value::Object()));  // no session: closes nothing
  ASSERT_TRUE(conn->Notify("job.updated", progress("A", 14)));
  // kMaxLine bytes plus the envelope exceed the limit, so the line is refused before it is queued.
  EXPECT_FALSE(conn->Notify("job.updated", json::Value::String(std::string(kMaxLine, 'x'))));

  // The first line read carries the filler in front of it.
  LineSink sink(p[0]);
  std::vector<std::string> lines;
  while (auto l = sink.Next(500ms)) lines.push_back(*l);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("models.progress"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("session_id":"A","n":10)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("session_id":"B","n":1)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"(job.settled","params":{"session_id":"A","n":11)"), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find(R"("session_id":"A","n":14)"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","method":"job.settled","params":{}})");
  // The sink drained the pipe, so every line has been written and Flush reports success.
  EXPECT_TRUE(conn->Flush(1s));
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace quillon::protocol
