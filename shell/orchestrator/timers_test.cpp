/*
 * Table and step tests for wait_deadline and after_transition. Each test builds states from
 * initial_state by hand, runs them at instants offset from a fixed base, and checks the effects
 * appended and the fields changed.
 */
#include "shell/orchestrator/timers.h"

#include <gtest/gtest.h>

namespace quillon::orchestrator::state {
namespace {

using namespace std::chrono_literals;

constexpr Instant S0 = 1000s;

OrchestratorState recording_at(Instant started) {
  OrchestratorState s = initial_state(false);
  s.recording = recording::Recording{"S1", started};
  return s;
}

TEST(WaitDeadline, EarliestCandidate) {
  struct Case {
    const char* name;
    OrchestratorState state;
    Instant now;
    Instant want;
  };
  std::vector<Case> cases;
  cases.push_back({"idle waits an hour", initial_state(false), S0, S0 + 3600s});
  // The shown second changes when the start's fraction comes round: started at .3, now at 2.0
  // (1.7 s shown as 1), next at 2.3.
  cases.push_back({"recording second", recording_at(S0 + 300ms), S0 + 2s, S0 + 2300ms});
  // A whole-second start with now 5 s later gives elapsed 5, so the next change is at 6 s.
  cases.push_back({"exactly on a boundary", recording_at(S0), S0 + 5s, S0 + 6s});
  // Now is 10 s before the start, so the next change is the start plus 1 s.
  cases.push_back({"clock before the start", recording_at(S0 + 10s), S0, S0 + 11s});
  {
    OrchestratorState s = recording_at(S0);
    s.old_app_check_at = S0 + 2500ms;
    // The recording's next second is at S0 + 3 s; the old-app check at 2.5 s comes first and wins.
    cases.push_back({"old-app check first", std::move(s), S0 + 2400ms, S0 + 2500ms});
  }
  {
    OrchestratorState s = initial_state(false);
    s.old_app_open = true;
    s.old_app_check_at = S0 + 30s;
    // With no recording, an armed old-app check still sets the wake-up.
    cases.push_back({"idle old-app check", std::move(s), S0, S0 + 30s});
  }
  {
    OrchestratorState s = initial_state(false);
    s.recording = recording::Stopping{"S1", S0 + 20s};
    cases.push_back({"stop give-up", std::move(s), S0, S0 + 20s});
  }
  {
    OrchestratorState s = initial_state(false);
    s.title_mark = {TitleMark::Kind::Success, S0 + 3s};
    s.update_check_at = S0 + 100s;
    // The title mark's end at 3 s is earlier than the update check at 100 s.
    cases.push_back({"title mark before update check", std::move(s), S0, S0 + 3s});
  }
  {
    OrchestratorState s = initial_state(false);
    s.update_check_at = S0 - 5s;
    cases.push_back({"passed deadline stays passed", std::move(s), S0, S0 - 5s});
  }
  for (const auto& c : cases) EXPECT_EQ(wait_deadline(c.state, c.now), c.want) << c.name;
}

TEST(AfterTransition, UpdateTimerChecksOnlyWithoutAnOffer) {
  OrchestratorState s = initial_state(false);
  s.update_check_at = S0;
  Effects out;
  // One second early: nothing is sent and the deadline is untouched.
  after_transition(s, out, S0 - 1s);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.update_check_at, S0);

  after_transition(s, out, S0 + 2s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<effect::UpdateCheck>(out[0]));
  // Rearmed from the tick instant: S0 + 2 s + 3600 s.
  EXPECT_EQ(s.update_check_at, S0 + 2s + 3600s);

  out.clear();
  s.update = {UpdateState::Kind::Available, "2.0"};
  after_transition(s, out, S0 + 2s + 3600s);
  EXPECT_TRUE(out.empty());
  // With an update already available, the timer still rearms but sends no check.
  EXPECT_EQ(s.update_check_at, S0 + 2s + 7200s);
}

OrchestratorState with_catalog(std::uint64_t serial) {
  OrchestratorState s = initial_state(false);
  s.model_versions = {{"whisper", "1"}};
  ModelCatalog c;
  c.serial = serial;
  // The catalog's whisper entry is newer than the installed "1", so it counts as news.
  c.entries = {{"whisper", 2, 10}};
  s.catalog_offer = c;
  s.catalog_offer_fresh = true;
  return s;
}

TEST(AfterTransition, CatalogAnnouncedOncePerSerial) {
  OrchestratorState s = with_catalog(7);
  Effects out;
  after_transition(s, out, S0);
  // The second pass adds nothing, because serial 7 is already announced.
  after_transition(s, out, S0 + 1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            (Effect{effect::Notify{
                NoticeKind::ModelsAvailable,
                "New speech models are available. Choose «Download new speech models…» in the Quillon menu.",
                click::Models{},
                "New speech models are available. Choose «Download» in this notification, or «Download new "
                "speech models…» in the Quillon menu."}}));
  EXPECT_EQ(s.announced_catalog_serial, 7u);

  s.catalog_offer->serial = 8;
  out.clear();
  // Serial 8 is new, so it is announced again.
  after_transition(s, out, S0 + 2s);
  EXPECT_EQ(out.size(), 1u);

  // Not announced: a remembered offer, an adoption under way, or nothing newer than installed.
  for (int variant = 0; variant < 3; ++variant) {
    OrchestratorState t = with_catalog(9);
    if (variant == 0) t.catalog_offer_fresh = false;
    // The Starting recording keeps adoption_gate from emitting AdoptCatalog, and the notice is
    // skipped because the adoption is no longer None.
    if (variant == 1) t.catalog_adoption = CatalogAdoption::Requested, t.recording = recording::Starting{};
    // Installed "2" is not below the entry, so nothing is newer.
    if (variant == 2) t.model_versions = {{"whisper", "2"}};
    Effects none;
    after_transition(t, none, S0);
    EXPECT_TRUE(none.empty()) << variant;
    EXPECT_FALSE(t.announced_catalog_serial) << variant;
  }
}

TEST(AfterTransition, AdoptionStartsWhenNothingIsInTheWay) {
  OrchestratorState s = with_catalog(3);
  s.catalog_adoption = CatalogAdoption::Requested;
  s.models = models::Downloading{};
  Effects out;
  after_transition(s, out, S0);
  EXPECT_TRUE(out.empty());
  // A model download blocks the adoption, which stays Requested.
  EXPECT_EQ(s.catalog_adoption, CatalogAdoption::Requested);

  s.models = models::Installed{};
  after_transition(s, out, S0);
  ASSERT_EQ(out.size(), 1u);
  // The effect carries the whole offer and only the newer entry's name.
  EXPECT_EQ(out[0], (Effect{effect::AdoptCatalog{*s.catalog_offer, {"whisper"}}}));
  EXPECT_EQ(s.catalog_adoption, CatalogAdoption::Running);
}

TEST(AfterTransition, WaitingUpdateInstallsOnceNothingIsInTheWay) {
  const UpdateOffer offer{"2.0", json::Value::Object({})};
  const auto waiting = [&] {
    OrchestratorState s = initial_state(false);
    s.update = {UpdateState::Kind::Waiting, "2.0"};
    s.update_offer = offer;
    return s;
  };
  struct Blocker {
    const char* name;
    void (*apply)(OrchestratorState&);
  };
  const Blocker blockers[] = {
      {"recording",
       [](OrchestratorState& s) {
         s.recording = recording::Recording{"S", S0};
       }},
      {"processing job",
       [](OrchestratorState& s) {
         // A job marked processing blocks the install.
         s.jobs["S"] = JobEntry{0.5, "merging", true, false};
       }},
      {"summary", [](OrchestratorState& s) { s.summary_run = SummaryRun{}; }},
      {"quit pending", [](OrchestratorState& s) { s.quit_confirm_pending = true; }},
      {"quitting", [](OrchestratorState& s) { s.quitting = true; }},
      {"no offer", [](OrchestratorState& s) { s.update_offer.reset(); }},
  };
  for (const auto& b : blockers) {
    OrchestratorState s = waiting();
    b.apply(s);
    Effects out;
    after_transition(s, out, S0);
    EXPECT_TRUE(out.empty()) << b.name;
    EXPECT_EQ(s.update.kind, UpdateState::Kind::Waiting) << b.name;
  }
  OrchestratorState s = waiting();
  // A queued job with processing false does not block.
  s.jobs["S"] = JobEntry{std::nullopt, "queued", false, false};  // queued, not processing
  Effects out;
  after_transition(s, out, S0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (Effect{effect::UpdateInstall{offer}}));
  // The kind becomes Installing and the version is kept.
  EXPECT_EQ(s.update, (UpdateState{UpdateState::Kind::Installing, "2.0"}));
}

}  // namespace
}  // namespace quillon::orchestrator::state
