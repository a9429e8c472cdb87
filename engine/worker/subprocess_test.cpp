// The parent's side against a stand-in child that misbehaves on request: the outcome of every way
// a child can end, the wire checks, cancellation, the child's environment and the log events.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>

#include "common/json/json.h"
#include "engine/worker/worker.h"

namespace quillon::worker {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// As in every program of this system: writing the request to a child that is gone is an error
// value, never the end of this process.
const bool kNoSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

class SubprocessTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.Exe = QUILLON_FAKE_CHILD;
    o.Dirs = {{"models", "/m"}, {"data", "/d"}};
    o.StopGrace = 200ms;
    o.Log = logx::New("engine", logx::WithWriter([this](std::string_view l) {
                        std::lock_guard lock(mu);
                        logLines.emplace_back(l);
                      }));
    return o;
  }
  // The fake child reads its behaviour from the session folder's name.
  jobs::Request request(const std::string& how, std::string outDir = {}) {
    store::Session s;
    s.Dir = "/rec/" + how;
    s.ID = how;
    return jobs::Request{s, {}, 1, 3, std::move(outDir)};
  }
  quillon::Result<jobs::Result> run(const std::string& how, const Context& ctx = Context::Background(),
                                    std::optional<Options> o = std::nullopt, std::string outDir = {}) {
    return New(o ? *o : options())
        ->Run(ctx, request(how, std::move(outDir)), [this](const jobs::Progress& p) {
          std::lock_guard lock(mu);
          progress.push_back(p);
          if (onProgress) onProgress();
        });
  }
  // The log events, by name, with their fields.
  std::vector<json::Value> events(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<json::Value> out;
    for (const std::string& l : logLines) {
      auto v = json::Parse(l);
      if (v && v->Find("event")->Str() == name) out.push_back(*v);
    }
    return out;
  }
  static std::pair<std::string, std::string> failure(const quillon::Result<jobs::Result>& r) {
    EXPECT_FALSE(r);
    if (r) return {};
    const auto c = jobs::classify(r.error());
    return {c.Kind, c.Message};
  }

  std::mutex mu;
  std::vector<std::string> logLines;
  std::vector<jobs::Progress> progress;
  std::function<void()> onProgress;
};

const std::pair<std::string, std::string> kUnreadable{
    "internal_error", "The transcription process answered in an unreadable way."};
const std::pair<std::string, std::string> kCrashed{"engine_crashed",
                                                   "The transcription process stopped unexpectedly."};
const std::pair<std::string, std::string> kNotStarted{"internal_error",
                                                      "The transcription process could not be started."};

TEST_F(SubprocessTest, ResultAndProgressOfAGoodChild) {
  auto r = run("ok");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], (jobs::Progress{"loading_models", 0.05, "Reading the audio", true}));
  auto exit = events("worker.exit");
  ASSERT_EQ(exit.size(), 1u);
  EXPECT_EQ(exit[0].Find("exit_code")->Int64(), 0);
  EXPECT_EQ(exit[0].Find("signal")->Int64(), 0);
  EXPECT_TRUE(exit[0].Find("had_result")->AsBool());
  EXPECT_EQ(exit[0].Find("stderr_bytes")->Int64(), 0);
  EXPECT_NE(exit[0].Find("elapsed_ms"), nullptr);
}

TEST_F(SubprocessTest, TheChildGetsExactlyItsEnvironmentFolderAndDescriptors) {
  for (const std::string tmp : {"", "/data/tmp"}) {
    Options o = options();
    o.TmpDir = tmp;
    auto r = run("env", Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::string> want = {"PATH=/usr/bin:/bin", "LANG=en_US.UTF-8"};
    if (!tmp.empty()) want.push_back("TMPDIR=" + tmp);
    want.insert(want.end(), {"cwd=/", "fds=0,1,2,"});
    ASSERT_EQ(r->Warnings.size(), want.size() + 1);
    EXPECT_EQ(std::vector<std::string>(r->Warnings.begin(), r->Warnings.end() - 1), want);
  }
}

TEST_F(SubprocessTest, RequestSizeLimit) {
  // Grow out_dir until the encoded request is exactly 65,535 bytes, then one more.
  const Request probe{1, "/rec/env", {}, 1, 3, "/", {{"data", "/d"}, {"models", "/m"}}, pipeline::Settings{}};
  const std::size_t base = encodeRequest(probe)->size();
  const std::string fits = "/" + std::string(65'535 - base, 'o');
  auto r = run("env", Context::Background(), std::nullopt, fits);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Warnings.back(), "request=65535");
  EXPECT_EQ(failure(run("env", Context::Background(), std::nullopt, fits + "o")), kNotStarted);
  EXPECT_EQ(events("worker.exit").size(), 1u);  // the second child never started
}

TEST_F(SubprocessTest, ChildrenThatEndWithoutAResult) {
  EXPECT_EQ(failure(run("exit0")), kUnreadable);
  EXPECT_TRUE(events("worker.crashed").empty());

  EXPECT_EQ(failure(run("exit1")), kCrashed);
  auto crashed = events("worker.crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].Find("exit_code")->Int64(), 1);

  EXPECT_EQ(failure(run("segv")), kCrashed);
  crashed = events("worker.crashed");
  ASSERT_EQ(crashed.size(), 2u);
  EXPECT_EQ(crashed[1].Find("exit_code")->Int64(), -1);
  EXPECT_EQ(crashed[1].Find("signal")->Int64(), 11);

  Options missing = options();
  missing.Exe = "/nonexistent/quillon-engine";
  EXPECT_EQ(failure(run("ok", Context::Background(), missing)), kNotStarted);
  auto failed = events("worker.start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Find("err_type")->Str(), "errno");
}

TEST_F(SubprocessTest, ResultLinesAndBrokenLines) {
  struct Case {
    std::string line;
    std::pair<std::string, std::string> want;
    std::string logged;  // warning event, if any
  } cases[] = {
      {R"({"t":"result","kind":"no_audio","message":"This session has no recorded audio."})",
       {"no_audio", "This session has no recorded audio."},
       ""},
      {R"({"t":"result","kind":"canceled","message":"The attempt was stopped."})", kCrashed, ""},
      {R"({"t":"progress","ok":true})", kUnreadable, "worker.malformed_line"},
      {R"({"t":"result","kind":"x","colour":1})", kUnreadable, "worker.malformed_line"},
      {"garbage", kUnreadable, "worker.malformed_line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    logLines.clear();
    EXPECT_EQ(failure(run("emit", Context::Background(), std::nullopt, c.line)), c.want);
    if (!c.logged.empty()) {
      auto ev = events(c.logged);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].Find("bytes")->Int64(), static_cast<std::int64_t>(c.line.size()));
    }
  }
  // A line too long is not even read whole; the child, still running, is killed at once.
  const auto began = SteadyClock::now();
  EXPECT_EQ(failure(run("huge")), kUnreadable);
  EXPECT_LT(SteadyClock::now() - began, 5s);
  auto ev = events("worker.line_too_long");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Find("bytes")->Int64(), 70'000);
  EXPECT_EQ(events("worker.exit").back().Find("signal")->Int64(), 9);
}

TEST_F(SubprocessTest, StandardErrorIsCountedAndNeverBlocks) {
  Options o = options();
  o.StderrCap = 1000;
  auto r = run("stderr", Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(events("worker.exit")[0].Find("stderr_bytes")->Int64(), 50 * 4096);
}

TEST_F(SubprocessTest, Cancellation) {
  // Cancelled before the start: nothing starts.
  auto [done, cancelDone] = Context::WithCancel(Context::Background());
  cancelDone();
  auto r = run("ok", done);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_TRUE(events("worker.exit").empty());

  // Each child below has set up its signal handling when it sends its first progress line; the
  // cancellation comes then.
  const auto cancelOnProgress = [this](const std::string& how) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    progress.clear();
    onProgress = [cancel = cancel] { cancel(); };
    auto r = run(how, ctx);
    onProgress = nullptr;
    return r;
  };

  // A child that ignores SIGTERM is killed StopGrace later.
  const auto began = SteadyClock::now();
  r = cancelOnProgress("stubborn");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_GE(SteadyClock::now() - began, 200ms);
  EXPECT_EQ(events("worker.exit").back().Find("signal")->Int64(), 9);

  // A successful result that still comes wins; a failed one does not.
  r = cancelOnProgress("lateok");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"late"});
  r = cancelOnProgress("latefail");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));

  // Progress read after the cancellation (the child keeps talking until it is killed) is not
  // passed on.
  r = cancelOnProgress("chatty");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(progress.size(), 1u);
}

}  // namespace
}  // namespace quillon::worker
