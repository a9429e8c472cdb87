#include "shell/runtime/summary.h"

#include <gtest/gtest.h>

#include "shell/keys/keys_testutil.h"
#include "shell/keys/runs.h"
#include "shell/runtime/workers.h"

namespace quillon::orchestrator {
namespace {

using namespace std::chrono_literals;

class SummaryWorkers : public ::testing::Test, protected quillon::testing::KeysFixture {
 protected:
  SummaryWorkers() {
    ctx->events = pair.sender;
    ctx->engine = keys->engine;
    ctx->log = keys->log;
    ctx->keys = keys;
    ctx->hand_over_pause = 5ms;
  }
  void run(Effect e) {
    std::optional<WorkerJob> job = worker_for(std::move(e));
    ASSERT_TRUE(job);
    job->run(*ctx);
  }
  // The event posted, if any came within a short while.
  std::optional<OrchestratorEvent> posted(std::chrono::milliseconds wait = 200ms) {
    Received r = pair.receiver.receive_until(std::chrono::steady_clock::now() + wait);
    if (!std::holds_alternative<OrchestratorEvent>(r)) return std::nullopt;
    return std::get<OrchestratorEvent>(std::move(r));
  }
  event::SummaryStartFailed start_failed() {
    auto e = posted(2s);
    EXPECT_TRUE(e && std::holds_alternative<event::SummaryStartFailed>(*e));
    return e && std::holds_alternative<event::SummaryStartFailed>(*e)
               ? std::get<event::SummaryStartFailed>(*e)
               : event::SummaryStartFailed{};
  }

  ChannelPair pair = make_channel();
  std::shared_ptr<WorkerContext> ctx = std::make_shared<WorkerContext>();
};

TEST_F(SummaryWorkers, RegistersTheRunWithTheProvidersThatHaveAKey) {
  start_engine(R"({"features":["summaries"],"replies":{"summary.start":{"run_id":"run-1:a.b_c"}}})");
  store->put("oci", "oci-0123456789");
  store->put("anthropic", "sk-ant-0123456789");
  run(effect::SummaryStart{"S1"});
  EXPECT_EQ(requests(), std::vector<std::string>{
                            R"(summary.start {"providers_with_key":["anthropic","oci"],"session_id":"S1"})"});
  EXPECT_FALSE(posted());
  {
    std::lock_guard lock(keys->runs_mu);
    ASSERT_TRUE(keys->runs.runs.contains("run-1:a.b_c"));
    const keys::KeyRun& r = keys->runs.runs.at("run-1:a.b_c");
    EXPECT_EQ(r.session_id, "S1");
    EXPECT_EQ(r.providers, (std::vector<keys::Provider>{keys::Provider::Anthropic, keys::Provider::Oci}));
    EXPECT_EQ(keys->runs.pending, 0u);
  }
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().event, "summary.started");
  EXPECT_EQ(lines.back().field("providers"), "2");
}

TEST_F(SummaryWorkers, RefusedStarts) {
  struct Case {
    std::string scenario;
    std::vector<std::string> events;
    bool startup_check_failed;
  } cases[] = {
      {R"({"replies":{"summary.start":{"run_id":"a b"}}})",
       {"summary.start_bad_answer", "summary.start_refused"},
       false},
      {R"({"replies":{"summary.start":{}}})", {"summary.start_bad_answer", "summary.start_refused"}, false},
      {R"({"errors":{"summary.start":{"kind":"startup_check_failed","message":"No."}}})",
       {"summary.start_refused"},
       true},
  };
  for (const auto& c : cases) {
    quillon::testing::KeysFixture f;
    f.start_engine(c.scenario);
    ctx->engine = f.keys->engine;
    ctx->log = f.keys->log;
    ctx->keys = f.keys;
    run(effect::SummaryStart{"S2"});
    const auto e = start_failed();
    EXPECT_EQ(e.session_id, "S2");
    EXPECT_EQ(e.startup_check_failed, c.startup_check_failed) << c.scenario;
    EXPECT_EQ(f.events("summary."), c.events) << c.scenario;
    if (c.events.size() == 2) {
      EXPECT_EQ(f.log_lines().back().field("kind"), "\"internal_error\"");
    }
    EXPECT_EQ(f.keys->runs.pending, 0u);
    EXPECT_TRUE(f.keys->runs.runs.empty());
  }
}

TEST_F(SummaryWorkers, AnUnreachableEngineIsTriedThirtyTimes) {
  auto shared = std::make_shared<supervisor::SupervisorShared>();
  shared->state = supervisor::EngineState::of(supervisor::EngineState::Kind::GaveUp);
  ctx->engine = std::make_shared<supervisor::EngineHandle>();
  ctx->engine->set(shared);
  // Each attempt checks the store once per provider.
  run(effect::SummaryStart{"S3"});
  EXPECT_EQ(store->calls(quillon::testing::MemoryKeyStore::Op::Presence), 90);
  EXPECT_FALSE(start_failed().startup_check_failed);
  EXPECT_EQ(events("summary."), std::vector<std::string>{"summary.start_waiting"});
  EXPECT_EQ(keys->runs.pending, 0u);
}

TEST_F(SummaryWorkers, RecentSummariesKeepsUsableEntries) {
  start_engine(R"({"features":["summaries"],"replies":{"summaries.recent":{"summaries":[
      {"run_id":"r1","session_id":"s1","md_path":"/x/summary.md"},{"run_id":"r2","session_id":"s2","md_path":3},
      {"run_id":"r3"},7,{"run_id":"r4","session_id":"s4","md_path":"/e/s4.md","emergency":true},
      {"run_id":"r5","session_id":"s5","emergency":"yes"}]}}})");
  run(effect::RecentSummaries{});
  EXPECT_EQ(requests(), std::vector<std::string>{R"(summaries.recent {"limit":5})"});
  auto e = posted(2s);
  ASSERT_TRUE(e && std::holds_alternative<event::RecentSummaries>(*e));
  EXPECT_EQ(std::get<event::RecentSummaries>(*e).entries,
            (std::vector<SummaryEntry>{{"r1", "s1", "/x/summary.md", false},
                                       {"r2", "s2", std::nullopt, false},
                                       {"r4", "s4", "/e/s4.md", true},
                                       {"r5", "s5", std::nullopt, false}}));

  // A failed request leaves the menu's summaries as they were.
  quillon::testing::KeysFixture f;
  f.start_engine(R"({"errors":{"summaries.recent":{"kind":"internal_error"}}})");
  ctx->engine = f.keys->engine;
  run(effect::RecentSummaries{});
  EXPECT_FALSE(posted());
}

}  // namespace
}  // namespace quillon::orchestrator
