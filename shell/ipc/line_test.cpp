// The connection against a child played by the test over two pipes.
#include "shell/ipc/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/process/process.h"
#include "shell/ipc/envelope.h"

namespace quillon::ipc {
namespace {

using namespace std::chrono_literals;

// Records every callback under one mutex and wakes `wait`, so the test thread can wait for the
// reader thread, the request threads or the closing thread to reach a state. The vectors are
// public; tests read them once a `wait` has seen the state they expect.
class Recorder : public RpcHandler {
 public:
  // The answer to each child request. A test replaces it before the child sends any request. It
  // runs outside `mu_`, so an answer that blocks (as in AtMostSixteenChildRequestsAtOnce) does not
  // stop other callbacks from being recorded.
  std::function<RpcResult(const std::string&, const json::Value&)> answer =
      [](const std::string&, const json::Value&) { return RpcResult(json::Value::Object()); };

  void on_notification(const std::string& method, const json::Value& params) override {
    std::lock_guard lock(mu_);
    notifications.push_back(method + " " + params.Encode());
    cv_.notify_all();
  }
  // The method is recorded and waiters are woken before the answer runs, so a test can see that a
  // request arrived while its answer is still blocked.
  RpcResult on_request(const std::string& method, const json::Value& params) override {
    {
      std::lock_guard lock(mu_);
      requests.push_back(method);
      cv_.notify_all();
    }
    return answer(method, params);
  }
  void on_line_discarded(std::uint64_t len, std::uint32_t consecutive) override {
    std::lock_guard lock(mu_);
    discarded.emplace_back(len, consecutive);
    cv_.notify_all();
  }
  void on_closed(CloseReason reason) override {
    std::lock_guard lock(mu_);
    closed.push_back(reason);
    cv_.notify_all();
  }
  // Waits until `pred` holds (under the lock).
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    // `wait_for` with a predicate returns the predicate's last value: true once it held, false
    // when `limit` passed first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

  std::vector<std::string> notifications, requests;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> discarded;
  std::vector<CloseReason> closed;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// The test's side of the pipes: what the shell writes, and what the "child" sends back.
class Line : public ::testing::Test {
 protected:
  // Pipe `in` carries what the shell writes: `connect` owns `in[1]`, and the test reads `in[0]`.
  // Pipe `out` carries what the child sends: the test writes `out[1]`, and the reader owns
  // `out[0]`. SIGPIPE is ignored so that a write to a pipe with no reader fails with an error
  // instead of ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    child_in_ = in[0];
    child_out_ = out[1];
    handler_ = std::make_shared<Recorder>();
    conn_ = line::connect(in[1], out[0], handler_);
  }
  void TearDown() override {
    // Only the first close counts, so a test that already closed or lost the connection is not
    // reported a second time. Closing `child_out_` afterwards lets the reader see the end of
    // output and stop.
    line::close(*conn_, CloseReason::Local);
    if (child_out_ >= 0) ::close(child_out_);
    if (child_in_ >= 0) ::close(child_in_);
  }

  void send(std::string_view bytes) { ASSERT_TRUE(process::WriteAll(child_out_, bytes)); }
  void end_output() {
    ::close(child_out_);
    child_out_ = -1;
  }
  // The next line the shell wrote (with its "\n"), or "" after the limit.
  std::string next_line(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{child_in_, POLLIN, 0};
      // A poll that timed out or was interrupted loops back to recompute `left`, which returns ""
      // once the limit has passed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(child_in_, tmp, sizeof tmp);
      // A read of 0 means the writer closed the child's stdin; `next_line` then returns "", which
      // CloseIsReportedOnceAndEndsWaitingRequests relies on.
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // A request running on its own thread.
  std::future<RpcResult> ask(std::string method, json::Value params = json::Value::Object(),
                             std::chrono::nanoseconds limit = 5s) {
    // `launch::async` forces a thread of its own, so the request can block while the test plays
    // the child. The lambda captures `method` and `params` by value, so they outlive the call.
    return std::async(std::launch::async, [this, method, params, limit] {
      return envelope::send_request(*conn_, method, params, limit);
    });
  }
  std::size_t discarded_count() {
    std::size_t n = 0;
    // The predicate is true at once. The wait serves only to read `discarded.size()` under the
    // handler's lock.
    handler_->wait([&] {
      n = handler_->discarded.size();
      return true;
    });
    return n;
  }

  int child_in_ = -1, child_out_ = -1;
  std::string buf_;
  std::shared_ptr<Recorder> handler_;
  std::shared_ptr<RpcConnection> conn_;
};

TEST_F(Line, RequestBytesIdsAndReplies) {
  json::Value params = json::Value::Object(
      {{"b", json::Value::Int(1)},
       {"a",
        json::Value::Object({{"d", json::Value::Array({json::Value::Double(1.5), json::Value::Double(NAN),
                                                       json::Value::String("x\xE2\x80\xA8<\x01\"")})},
                             {"c", json::Value::Null()}})}});
  auto first = ask("doctor.run", params);
  EXPECT_EQ(
      next_line(),
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"doctor.run\",\"params\":{\"a\":{\"c\":null,\"d\":[1.5,null,"
      "\"x\xE2\x80\xA8<\\u0001\\\"\"]},\"b\":1}}\n");
  send("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  auto r = first.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Encode(), R"({"ok":true})");

  // Each request takes the next id, also one refused as too large. The overhead of a request
  // line for method "m" and params {"s": text} is 43 bytes with its newline.
  const std::string overhead = R"({"id":2,"jsonrpc":"2.0","method":"m","params":{"s":""}})";
  // `overhead` is 42 bytes without its newline, so `fits` = kMaxLineOut − 43. A request with
  // `fits` z's is then 42 + fits bytes plus the newline, exactly kMaxLineOut. The refused request
  // uses id 2; `exact` gets id 3, which has the same width, so the arithmetic still holds.
  const std::size_t fits = kMaxLineOut - overhead.size() - 1;
  auto big = [](std::size_t n) {
    return json::Value::Object({{"s", json::Value::String(std::string(n, 'z'))}});
  };
  // Called on this thread rather than through `ask`: it is refused without writing anything, so no
  // line has to be read.
  auto too_large = envelope::send_request(*conn_, "m", big(fits + 1), 1s);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(rpc_error_of(too_large.error()).name(), "too_large");
  auto exact = ask("m", big(fits));
  std::string sent = next_line();
  EXPECT_EQ(sent.size(), kMaxLineOut);
  EXPECT_TRUE(sent.starts_with("{\"id\":3,")) << sent.substr(0, 20);
  send("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":null}\r\n");
  r = exact.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsNull());
}

TEST_F(Line, ErrorRepliesAndUnusableResponses) {
  struct Case {
    // The four cases show the fallbacks. A missing or non-integer code becomes -32603. A missing
    // or non-string kind becomes "unknown". A missing or non-string message becomes "".
    std::string reply;  // for request id 1 + index
    std::int64_t code;
    std::string kind, message;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", -32603, "unknown", "m"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":6003,"data":{"kind":5}}})", 6003, "unknown", ""},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1000,"message":"x","data":{"kind":"protocol_mismatch"}}})",
       1000, "protocol_mismatch", "x"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":1.5,"message":7,"data":null}})", -32603, "unknown", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto f = ask("x");
    // Waits for the request line to go out before the child answers it.
    next_line();
    send(cases[i].reply + "\n");
    auto r = f.get();
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(rpc_error_of(r.error()).name(), "rpc_error");
    EXPECT_EQ(rpc_error_of(r.error()).error.Code, cases[i].code) << i;
    EXPECT_EQ(rpc_error_of(r.error()).error.Kind, cases[i].kind) << i;
    EXPECT_EQ(rpc_error_of(r.error()).error.Message, cases[i].message) << i;
  }
  // Unusable replies leave request 5 waiting; the usable one completes it.
  auto f = ask("x");
  next_line();
  // Five unusable replies, in order: a string id, both result and error, neither of them, an error
  // that is not an object, and a non-integer id. Each is discarded, which is why five discards are
  // expected at the end.
  send(R"({"jsonrpc":"2.0","id":"5","result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":5,"result":{},"error":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":5})"
       "\n"
       R"({"jsonrpc":"2.0","id":5,"error":"no"})"
       "\n"
       R"({"jsonrpc":"2.0","id":5.0,"result":{}})"
       "\n");
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  send(R"({"jsonrpc":"2.0","id":5,"result":[]})"
       "\n");
  EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(discarded_count(), 5u);
}

TEST_F(Line, TimeoutThenLateReplyIsDroppedAndCountsAsUsable) {
  send("garbage\n");
  ASSERT_TRUE(handler_->wait([&] { return handler_->discarded.size() == 1; }));
  // After the timeout, the request's slot is removed from `pending`, so the later reply to id 1
  // finds no one waiting.
  auto r = envelope::send_request(*conn_, "ping", json::Value::Object(), 50ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rpc_error_of(r.error()).name(), "timeout");
  EXPECT_TRUE(conn_->pending.empty());
  send(R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"
       "garbage\n");
  // The late reply reset the count: the next unusable line is the first in a row again.
  ASSERT_TRUE(handler_->wait([&] { return handler_->discarded.size() == 2; }));
  EXPECT_EQ(handler_->discarded[1].second, 1u);
}

// `notification(total)` builds a line of exactly `total` bytes. The 5 MiB line is discarded with
// its full length and counts as the second in a row. "last" is a usable line, so the unterminated
// 12-byte rest at the end of output is again the first in a row. A notification without params
// reaches the handler as {}.
TEST_F(Line, LinesAreFramedAndBounded) {
  // Exactly 1 MiB before the newline is processed; one byte more is discarded with its length.
  const std::string head = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  const std::string tail = "\"}}";
  auto notification = [&](std::size_t total) {
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  send(notification(kMaxLineIn) + "\n");
  send(notification(kMaxLineIn + 1) + "\n");
  send(std::string(5 * 1024 * 1024, 'x') + "\n");
  send("\r\n\n   \n\t\f\n");  // blank lines: ignored
  send(R"({"jsonrpc":"2.0","method":"last"})"
       "\r\n");
  send("unterminated");
  end_output();
  ASSERT_TRUE(handler_->wait([&] { return !handler_->closed.empty(); }));
  ASSERT_EQ(handler_->notifications.size(), 2u);
  const std::size_t filler = kMaxLineIn - head.size() - tail.size();
  EXPECT_EQ(handler_->notifications[0], "n {\"p\":\"" + std::string(filler, 'p') + "\"}");
  EXPECT_EQ(handler_->notifications[1], "last {}");
  std::vector<std::pair<std::uint64_t, std::uint32_t>> want = {
      {kMaxLineIn + 1, 1}, {5 * 1024 * 1024, 2}, {12, 1}};
  EXPECT_EQ(handler_->discarded, want);
  EXPECT_EQ(handler_->closed, std::vector<CloseReason>{CloseReason::Eof});
}

// The fuzz target reads with a lower limit: a line up to it is read, a longer one is discarded with
// its length as under the real limit (a carriage return counts), and reading goes on after it.
TEST(ReadLoop, ALowerLineLimitIsKeptExactly) {
  const std::string head = R"({"jsonrpc":"2.0","method":"n","params":{"p":")";
  // Here the limit is 64. The second copy ends in "\r\n", so its carriage return makes 65 bytes
  // and the line is discarded as {65, 1}. Reading then continues to "last".
  const std::string at_limit = head + std::string(64 - head.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(at_limit.size(), 64u);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_TRUE(process::WriteAll(
      out[1], at_limit + "\n" + at_limit + "\r\n" + R"({"jsonrpc":"2.0","method":"last"})" + "\n"));
  ::close(out[1]);
  auto handler = std::make_shared<Recorder>();
  // `read_loop` runs on the test thread and returns at the end of output. The connection came from
  // neither `connect` nor a writer, yet `on_closed` still reports Eof.
  line::read_loop(std::make_shared<RpcConnection>(handler), out[0], 64);  // closes out[0]
  EXPECT_EQ(
      handler->notifications,
      (std::vector<std::string>{"n {\"p\":\"" + std::string(64 - head.size() - 3, 'p') + "\"}", "last {}"}));
  EXPECT_EQ(handler->discarded, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{65, 1}}));
  EXPECT_EQ(handler->closed, std::vector<CloseReason>{CloseReason::Eof});
}

TEST_F(Line, UnusableLinesInARowCloseTheConnection) {
  const std::vector<std::string> bad = {
      "not json",
      "[1]",
      "\xFF{}",
      R"({"jsonrpc":"2.0 ","method":"n"})",
      R"({"jsonrpc":2.0,"method":"n"})",
      R"({"method":"n"})",
      R"({"jsonrpc":"2.0","method":5})",
      R"({"jsonrpc":"2.0","method":"n","params":[1]})",
      R"({"jsonrpc":"2.0","method":"n","params":"x"})",
  };
  // Nineteen unusable lines stay below kMaxUnusable (20). The notification with null params is
  // usable and resets the count to zero, so 38 discards in all still leave the connection open.
  std::string nineteen;
  for (int i = 0; i < 19; ++i) nineteen += bad[i % bad.size()] + "\n";
  send(nineteen);
  send(R"({"jsonrpc":"2.0","method":"n","params":null})"
       "\n");
  send(nineteen);
  ASSERT_TRUE(handler_->wait([&] { return handler_->discarded.size() == 38; }));
  EXPECT_TRUE(handler_->closed.empty());
  EXPECT_EQ(handler_->notifications, std::vector<std::string>{"n {}"});
  // This line is the 20th in a row after the reset, which closes the connection as
  // TooManyUnusable. Entries 19 to 38 therefore carry the counts 1 to 20.
  send("x\n");
  ASSERT_TRUE(handler_->wait([&] { return !handler_->closed.empty(); }));
  EXPECT_EQ(handler_->closed, std::vector<CloseReason>{CloseReason::TooManyUnusable});
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(handler_->discarded[19 + i].second, i + 1);
  // Requests now fail at once.
  auto r = envelope::request(*conn_, "ping", json::Value::Object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rpc_error_of(r.error()).name(), "closed");
}

TEST_F(Line, ChildRequestIds) {
  // The handler's data carries "kind":"old", yet the line sent carries the error's own kind
  // "not_implemented", with the data keys sorted.
  handler_->answer = [](const std::string& method, const json::Value& params) -> RpcResult {
    if (method == "ui.ask_retry") {
      return Fail(RpcError::remote(protocol::Error{1001,
                                                   "Not here.",
                                                   "not_implemented",
                                                   {{"z", json::Value::Int(1)},
                                                    {"kind", json::Value::String("old")},
                                                    {"a", json::Value::String("s")}}}));
    }
    return json::Value::Object({{"echo", params}});
  };
  send(R"({"jsonrpc":"2.0","id":"e1","method":"keys.need","params":{"provider":"openai"}})"
       "\n");
  EXPECT_EQ(next_line(), R"({"id":"e1","jsonrpc":"2.0","result":{"echo":{"provider":"openai"}}})"
                         "\n");
  send(R"({"jsonrpc":"2.0","id":"e123456789012345678","method":"ui.ask_retry"})"
       "\n");
  EXPECT_EQ(next_line(),
            R"({"error":{"code":1001,"data":{"a":"s","kind":"not_implemented","z":1},"message":"Not here."},)"
            R"("id":"e123456789012345678","jsonrpc":"2.0"})"
            "\n");
  // Rejected ids: "e" with no digits, "e" followed by 19 digits, upper case "E", a trailing
  // letter, a number, and null. The 18-digit id above was accepted. Each rejected request is
  // answered invalid_request with a null id, counted as discarded, and never reaches the handler,
  // which is why only 2 requests were recorded.
  for (const char* id : {R"("e")", R"("e1234567890123456789")", R"("E1")", R"("e1a")", "1", "null"}) {
    send(std::string(R"({"jsonrpc":"2.0","id":)") + id +
         R"(,"method":"keys.need"})"
         "\n");
    EXPECT_EQ(next_line(),
              R"({"error":{"code":-32600,"data":{"kind":"invalid_request"},"message":"Invalid request."},)"
              R"("id":null,"jsonrpc":"2.0"})"
              "\n")
        << id;
  }
  EXPECT_TRUE(handler_->wait([&] { return handler_->discarded.size() == 6; }));
  EXPECT_EQ(handler_->requests.size(), 2u);
}

TEST_F(Line, AtMostSixteenChildRequestsAtOnce) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int released = 0;
  // Each answer blocks until the test releases one slot through `released`, so the first 16 child
  // requests stay in flight.
  handler_->answer = [&](const std::string&, const json::Value&) -> RpcResult {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return released > 0; });
    --released;
    return json::Value::Object();
  };
  for (int i = 1; i <= 17; ++i) {
    send(R"({"jsonrpc":"2.0","id":"e)" + std::to_string(i) +
         R"(","method":"ui.ask_choice"})"
         "\n");
  }
  // The 17th request is refused by the reader at once, with no thread of its own. Because every
  // answer is still blocked, its refusal is the first line written.
  EXPECT_EQ(
      next_line(),
      R"({"error":{"code":-32603,"data":{"kind":"internal_error"},"message":"Too many requests at once."},)"
      R"("id":"e17","jsonrpc":"2.0"})"
      "\n");
  ASSERT_TRUE(handler_->wait([&] { return handler_->requests.size() == 16; }));
  {
    std::lock_guard lock(gate_mu);
    released = 1;
  }
  gate_cv.notify_all();
  std::string answered = next_line();
  EXPECT_TRUE(answered.find("\"result\":{}") != std::string::npos) << answered;
  // One slot is free again (once the answering thread has ended): the next request is served.
  for (int i = 0; i < 500 && conn_->requests_in_flight.load() != 15; ++i) std::this_thread::sleep_for(1ms);
  send(R"({"jsonrpc":"2.0","id":"e18","method":"ui.ask_choice"})"
       "\n");
  ASSERT_TRUE(handler_->wait([&] { return handler_->requests.size() == 17; }));
  {
    std::lock_guard lock(gate_mu);
    // Releases 16: the 15 requests still blocked from the first round plus e18.
    released = 16;
  }
  gate_cv.notify_all();
  for (int i = 0; i < 16; ++i) EXPECT_NE(next_line(), "");
}

TEST_F(Line, CloseIsReportedOnceAndEndsWaitingRequests) {
  auto waiting = ask("capture.stop");
  next_line();
  line::close(*conn_, CloseReason::Local);
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rpc_error_of(r.error()).name(), "closed");
  // The writer closed the child's stdin once the queue was done.
  EXPECT_EQ(next_line(1s), "");
  // The reader still delivers until the child's stdout ends; that end closes nothing again.
  send(R"({"jsonrpc":"2.0","method":"capture.stopped"})"
       "\n");
  end_output();
  ASSERT_TRUE(handler_->wait([&] { return handler_->notifications.size() == 1; }));
  // Gives a second `on_closed`, if one came from the end of output, time to show up before the
  // check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler_->closed, std::vector<CloseReason>{CloseReason::Local});
  r = envelope::request(*conn_, "ping", json::Value::Object());
  EXPECT_EQ(rpc_error_of(r.error()).name(), "closed");
}

TEST_F(Line, ChildExitEndsAWaitingRequestAsClosed) {
  auto waiting = ask("ping", json::Value::Object(), 30s);
  next_line();
  end_output();
  // The end of the child's stdout closes the connection as Eof. The waiting request then ends as
  // closed well before its 30 s limit.
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rpc_error_of(r.error()).name(), "closed");
  ASSERT_TRUE(handler_->wait([&] { return !handler_->closed.empty(); }));
  EXPECT_EQ(handler_->closed, std::vector<CloseReason>{CloseReason::Eof});
}

TEST_F(Line, WriteFailureClosesTheConnection) {
  ::close(child_in_);
  child_in_ = -1;
  auto r = envelope::send_request(*conn_, "ping", json::Value::Object(), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rpc_error_of(r.error()).name(), "closed");
  ASSERT_TRUE(handler_->wait([&] { return !handler_->closed.empty(); }));
  EXPECT_EQ(handler_->closed, std::vector<CloseReason>{CloseReason::WriteError});
}

TEST(Envelope, DefaultTimeouts) {
  // Each method's default timeout in seconds. A method not in the table ("no.such") gets the same
  // 5 s as "hello".
  const std::vector<std::pair<std::string, int>> table = {
      {"ping", 30},        {"shutdown", 2},        {"doctor.run", 30},   {"llm.startup_check", 30},
      {"keys.verify", 45}, {"capture.start", 120}, {"capture.stop", 10}, {"hello", 5},
      {"config.get", 5},   {"keys.need", 5},       {"no.such", 5}};
  for (const auto& [method, seconds] : table) {
    EXPECT_EQ(envelope::default_timeout(method).count(), seconds) << method;
  }
}

}  // namespace
}  // namespace quillon::ipc
