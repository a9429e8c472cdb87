// The child's side in this process: the request over a pipe, a scripted pipeline, the lines it
// writes and the codes it returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/process/process.h"
#include "core/store/test_util.h"
#include "engine/worker/worker.h"
#include "tests/fixtures/session.h"

namespace quillon::worker {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

// A pipeline whose Run is the test's function.
class Scripted final : public jobs::Pipeline {
 public:
  using Fn = std::function<quillon::Result<jobs::Result>(const Context&, const jobs::Request&,
                                                         const jobs::ProgressFunc&)>;
  explicit Scripted(Fn fn) : fn_(std::move(fn)) {}
  quillon::Result<jobs::Result> Run(const Context& ctx, const jobs::Request& req,
                                    const jobs::ProgressFunc& progress) override {
    return fn_(ctx, req, progress);
  }

 private:
  Fn fn_;
};

// Each test drives Serve through a real pipe. Serve reads from in_, and the test writes the
// request into feed_ and closes it to signal the end of input.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    // With O_CLOEXEC, neither end of the pipe is inherited across an exec.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    in_ = process::Fd(p[0]);
    feed_ = process::Fd(p[1]);
  }

  // The later asserts expect this fixture session to have ID s1 and layout 3.
  std::string sessionDir() { return fixtures::MakeSession(tmp.path(), "s1", {}); }
  std::string requestFor(const std::string& dir) {
    Request r;
    r.SessionDir = dir;
    r.Attempt = 1;
    r.MaxAttempts = 3;
    r.Options.NumSpeakers = 4;
    // Returns the request without a newline; callers append "\n". The success test checks that
    // attempt 1 and 4 speakers arrive in the pipeline.
    return *encodeRequest(r);
  }
  void send(const std::string& bytes) { ASSERT_TRUE(process::WriteAll(feed_.Get(), bytes)); }

  // Serves with `fn` as the pipeline; the lines written end up in `lines`.
  int serve(Scripted::Fn fn, const Context& ctx = Context::Background()) {
    protocol::FdSource src(in_.Get());
    ServeOptions o;
    // A short grace keeps the stop test quick. Exit only records the code and the number of lines
    // written so far, so a test can see that exit(3) came before any result.
    o.ExitGrace = 300ms;
    o.Exit = [this](int code) {
      std::lock_guard lock(mu);
      exits.push_back({code, lines.size()});
    };
    // When failWrites is set, every write fails with EPIPE, which makes lineWriter cancel the run.
    // Otherwise each line must end in a newline, and the newline is stripped before the line is
    // stored.
    return Serve(
        ctx, src,
        [this](std::string_view s) -> Status {
          std::lock_guard lock(mu);
          if (failWrites) return Fail(Error::FromErrno(EPIPE, "write"));
          EXPECT_TRUE(s.ends_with('\n'));
          lines.emplace_back(s.substr(0, s.size() - 1));
          return {};
        },
        [fn, this](const Request& r) {
          got = r;
          return std::make_unique<Scripted>(fn);
        },
        o);
  }
  std::string last() {
    std::lock_guard lock(mu);
    return lines.empty() ? "" : lines.back();
  }

  TempDir tmp;
  process::Fd in_, feed_;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<int, std::size_t>> exits;  // code, lines written before
  bool failWrites = false;
  std::optional<Request> got;
};

// Serves the cases that must end before any pipeline runs. ADD_FAILURE is non-fatal, so Serve
// still finishes.
const Scripted::Fn kNever = [](const Context&, const jobs::Request&,
                               const jobs::ProgressFunc&) -> quillon::Result<jobs::Result> {
  ADD_FAILURE() << "the pipeline ran";
  return jobs::Result{};
};

const char* kUnreadableRequest =
    R"({"t":"result","kind":"internal_error","message":"The transcription process received an unreadable request."})";

TEST_F(ServeTest, UnreadableRequestsEndWithCode2) {
  const std::string good = requestFor("/rec/s1");
  // The cases are: the end of input, text that is not JSON, an unknown field, version 2, a
  // negative attempt, a relative folder, a folder with "..", one with a dot-led component, one
  // with a space, and a line past the limit.
  const std::string cases[] = {
      "",  // end of input before any line
      "not json\n",
      good.substr(0, good.size() - 1) + ",\"extra\":1}\n",
      R"({"v":2,"session_dir":"/rec/s1","attempt":0,"max_attempts":0})"
      "\n",
      R"({"v":1,"session_dir":"/rec/s1","attempt":-1,"max_attempts":0})"
      "\n",
      R"({"v":1,"session_dir":"rec/s1","attempt":0,"max_attempts":0})"
      "\n",
      R"({"v":1,"session_dir":"/rec/../s1","attempt":0,"max_attempts":0})"
      "\n",
      R"({"v":1,"session_dir":"/rec/.s1","attempt":0,"max_attempts":0})"
      "\n",
      R"({"v":1,"session_dir":"/rec/s 1","attempt":0,"max_attempts":0})"
      "\n",
      std::string(70'000, ' ') + good + "\n",  // too long
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 80));
    // Each case needs a fresh pipe, because the previous case closed feed_.
    SetUp();
    lines.clear();
    // The write happens on another thread because the last case, over 70,000 bytes, can exceed
    // what a pipe buffers and would block until Serve reads it.
    std::thread writer([&] {
      send(c);
      feed_.Close();
    });
    EXPECT_EQ(serve(kNever), 2);
    writer.join();
    EXPECT_EQ(lines, std::vector<std::string>{kUnreadableRequest});
  }
}

TEST_F(ServeTest, SessionThatIsNotThere) {
  // The request is valid but names a folder that does not exist, so the code is 0, not 2.
  send(requestFor(tmp / "nothing") + "\n");
  EXPECT_EQ(serve(kNever), 0);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"t":"result","kind":"session_not_found","message":"There is no such session."})"});
}

TEST_F(ServeTest, SuccessForwardsProgressAndCutsWarnings) {
  const std::string dir = sessionDir();
  send(requestFor(dir) + "\n");
  std::thread lingering;
  jobs::ProgressFunc keep;
  // The pipeline stores its progress callback in `keep` so the test can call it after Serve has
  // returned.
  const int code = serve([&](const Context&, const jobs::Request& req, const jobs::ProgressFunc& progress) {
    EXPECT_EQ(req.Session.ID, "s1");
    EXPECT_EQ(req.Session.Layout, 3);
    EXPECT_EQ(req.Options.NumSpeakers, 4);
    EXPECT_EQ(req.Attempt, 1);
    // The first line keeps its true indeterminate flag; with false, the second line leaves the
    // field out entirely.
    progress({"loading_models", 0.05, "Reading the audio", true});
    progress({"merging", 0.92, "Merging", false});
    keep = progress;
    jobs::Result r;
    for (int i = 0; i < 150; ++i) r.Warnings.push_back("w" + std::to_string(i));
    // 499 'a' plus a three-byte euro sign make 502 bytes. The line comes back as the 499 'a'
    // alone, so the character is dropped whole rather than split.
    r.Warnings[0] = std::string(499, 'a') + "\u20ac";
    return r;
  });
  EXPECT_EQ(code, 0);
  // A pipeline thread that lingers after the result writes nothing more.
  keep({"merging", 0.99, "late", false});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"t":"progress","phase":"loading_models","fraction":0.05,"detail":"Reading the audio","indeterminate":true})");
  EXPECT_EQ(lines[1], R"({"t":"progress","phase":"merging","fraction":0.92,"detail":"Merging"})");
  auto result = decodeLine(lines[2]);
  ASSERT_TRUE(result) << lines[2];
  ASSERT_EQ(result->Warnings->size(), 100u);
  EXPECT_EQ((*result->Warnings)[0], std::string(499, 'a'));
  EXPECT_EQ((*result->Warnings)[99], "w99");
  EXPECT_EQ(got->Options.NumSpeakers, 4);
}

TEST_F(ServeTest, FailuresAreClassified) {
  const std::string dir = sessionDir();
  struct Case {
    Scripted::Fn fn;
    std::string want;
  } cases[] = {
      {[](auto&&...) -> quillon::Result<jobs::Result> {
         return Fail(jobs::Error{"no_audio", "This session has no recorded audio."});
       },
       R"({"t":"result","kind":"no_audio","message":"This session has no recorded audio."})"},
      {[](auto&&...) -> quillon::Result<jobs::Result> {
         // These 186 bytes come back unchanged.
         return Fail(
             jobs::Error{"x_kind", std::string(150, 'a') + std::string(30, 'b') + "\u00e9\u00e9\u00e9"});
       },
       R"({"t":"result","kind":"x_kind","message":")" + std::string(150, 'a') + std::string(30, 'b') +
           "\u00e9\u00e9\u00e9" + R"("})"},
      {[](auto&&...) -> quillon::Result<jobs::Result> {
         // 199 'a' plus a two-byte é make 201 bytes, which come back as the 199 'a'; the é is
         // dropped whole rather than split.
         return Fail(jobs::Error{"x_kind", std::string(199, 'a') + "\u00e9"});
       },
       R"({"t":"result","kind":"x_kind","message":")" + std::string(199, 'a') + R"("})"},
      {[](auto&&...) -> quillon::Result<jobs::Result> { throw std::runtime_error("secret detail"); },
       R"x({"t":"result","kind":"internal_error","message":"The attempt failed (panic std::runtime_error)"})x"},
      {[](auto&&...) -> quillon::Result<jobs::Result> { return Fail(ErrCanceled); },  // not this run's
       R"x({"t":"result","kind":"internal_error","message":"The attempt failed (error)"})x"},
  };
  // The thrown case comes back with the type name only, without "secret detail". An ErrCanceled
  // returned while the run's context is live is classified as an internal error, not reported as
  // canceled.
  for (const Case& c : cases) {
    SetUp();
    lines.clear();
    send(requestFor(dir) + "\n");
    EXPECT_EQ(serve(c.fn), 0);
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
  }
}

// Closing feed_ after 50ms ends the watcher's reads, which cancels ctx. The pipeline returns ctx's
// error, so the single line is canceled; it returns promptly, so no exit is recorded.
TEST_F(ServeTest, EndOfInputCancelsTheRun) {
  const std::string dir = sessionDir();
  send(requestFor(dir) + "\n");
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    feed_.Close();
  });
  const int code = serve([](const Context& ctx, const jobs::Request&,
                            const jobs::ProgressFunc&) -> quillon::Result<jobs::Result> {
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  closer.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"t":"result","kind":"canceled","message":"The attempt was stopped."})"});
  EXPECT_TRUE(exits.empty());
}

// The parent context is cancelled from inside the pipeline, which then sleeps 600ms, well past the
// 300ms grace. The watchdog therefore calls Exit(3) with no lines written yet. Because Exit here
// only records, Serve still returns 0 afterwards.
TEST_F(ServeTest, APipelineThatIgnoresTheStopEndsTheProcess) {
  const std::string dir = sessionDir();
  send(requestFor(dir) + "\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const int code = serve(
      [cancel = cancel](const Context& ctx, const jobs::Request&,
                        const jobs::ProgressFunc&) -> quillon::Result<jobs::Result> {
        cancel();  // as SIGTERM does
        ctx.Wait();
        std::this_thread::sleep_for(600ms);  // well past the grace
        return Fail(*ctx.Err());
      },
      ctx);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0], (std::pair<int, std::size_t>{3, 0}));
}

TEST_F(ServeTest, AFailedWriteStopsThePipeline) {
  const std::string dir = sessionDir();
  send(requestFor(dir) + "\n");
  failWrites = true;
  bool sawCancel = false;
  serve([&](const Context& ctx, const jobs::Request&,
            const jobs::ProgressFunc& progress) -> quillon::Result<jobs::Result> {
    // This write fails, and lineWriter's send cancels ctx inside the progress call itself, so ctx
    // is already done on the next line.
    progress({"merging", 0.92, "", false});
    sawCancel = ctx.Done();
    return Fail(*ctx.Err());
  });
  EXPECT_TRUE(sawCancel);
}

}  // namespace
}  // namespace quillon::worker
