// Drives the transition function with long event sequences built from the input (events in the
// wrong state, duplicated, late, for sessions that are no longer current) and checks after every
// step what must always hold: one recording at most, no stop or drop of any capture but the current
// one, a hand-over only of the session that was recording, a menu that builds with a title that
// fits the state, no job both running and failed, a bounded memory of settled jobs, at most one
// failure notification per burst of failures, and a loop that never spins: each step also runs
// the loop's timer and gate steps, and a Tick at a passed deadline always moves the deadline on.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/orchestrator/menu.h"
#include "shell/orchestrator/menu_ids.h"
#include "shell/orchestrator/state.h"
#include "shell/orchestrator/timers.h"

namespace {

using namespace quillon;
using namespace quillon::orchestrator;
using namespace std::chrono_literals;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  bool flag() { return byte() & 1; }
  template <class T>
  const T& pick(const std::initializer_list<T>& from) {
    return from.begin()[byte() % from.size()];
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

const char* session(Input& in) { return in.pick<const char*>({"S1", "S2", "2026-03-01T09-00-00", "", "S3"}); }

const json::Value& params(Input& in) {
  static const char* const kTexts[] = {
      R"({"session_id":"S1","state":"processing","progress":{"phase":"transcribing","fraction":0.5}})",
      R"({"session_id":"S2","progress":{"phase":"queued"}})",
      R"({"session_id":"S1","outcome":"complete"})",
      R"({"session_id":"S2","outcome":"failed"})",
      R"({"session_id":"S3","outcome":"unreadable"})",
      R"({"session_id":"S1","outcome":"pending","last_error_kind":"disk_full"})",
      R"({"session_id":"S2","outcome":"pending","last_error_kind":"model_missing"})",
      R"({"name":"a","state":"queued","bytes_done":5,"bytes_total":10})",
      R"({"name":"b","state":"downloading","bytes_done":18446744073709551615,"bytes_total":18446744073709551615})",
      R"({"name":"a","state":"done","bytes_total":10})",
      R"({"name":"a","state":"failed","message":"m"})",
      R"({"name":"a","state":"canceled"})",
      R"({"reason":"disk_low"})",
      R"({"reason":"user"})",
      R"({"text":"w"})",
      R"({"kind":"DONE","session_id":"S1","md_path":"/m"})",
      R"({"kind":"END_ERROR"})",
      R"({"model_id":"m"})",
      R"([1])",
      R"(null)",
  };
  // Parsed once; each event takes a copy. Parsed at every step, they kept the run in the JSON
  // parser, which has a target of its own.
  static const std::vector<json::Value> kParams = [] {
    std::vector<json::Value> parsed;
    for (const char* text : kTexts) parsed.push_back(*json::Parse(text));
    return parsed;
  }();
  return kParams[in.byte() % kParams.size()];
}

UpdateOffer offer(Input& in) { return {in.pick<const char*>({"2.0", "3.0"}), json::Value::Object()}; }

ModelCatalog catalog(Input& in) {
  ModelCatalog c;
  c.serial = in.byte() % 3;
  c.entries = {{"a", 2, 1'000'000}, {"b", std::uint64_t{in.byte()} % 4, 1}};
  return c;
}

OrchestratorEvent next_event(Input& in) {
  switch (in.byte() % 31) {
    case 0: {
      const auto a = in.byte() % 16;
      switch (a) {
        case 0:
          return event::Menu{action::Start{static_cast<StartLanguage>(in.byte() % 5)}};
        case 1:
          return event::Menu{action::Stop{}};
        case 2:
          return event::Menu{action::Retry{std::uint64_t{in.byte()} % 7}};
        case 3:
          return event::Menu{action::RetryAll{}};
        case 4:
          return event::Menu{action::UpdateInstall{}};
        case 5:
          return event::Menu{action::ModelsUpdate{}};
        case 6:
          return event::Menu{action::Reopen{}};
        case 7:
          return event::Menu{action::Quit{}};
        case 8:
          return event::Menu{action::Recent{std::uint64_t{in.byte()} % 7}};
        default:
          return event::Menu{action::Doctor{}};
      }
    }
    case 1: {
      using K = EngineState::Kind;
      const auto k = static_cast<K>(in.byte() % 7);
      if (k == K::Ready)
        return event::EngineState{EngineState::ready("1", {in.pick<const char*>({"", "summaries"})})};
      return event::EngineState{EngineState::of(k)};
    }
    case 2:
      return event::EngineNotification{in.pick<const char*>({"job.updated", "job.settled", "models.progress",
                                                             "summary.progress", "summary.outcome"}),
                                       params(in)};
    case 3:
      return event::CaptureNotification{
          in.pick<const char*>({"capture.warning", "capture.stopped", "capture.started"}), params(in)};
    case 4:
      return event::CaptureExited{in.flag(), 0, in.flag()};
    case 5:
      switch (in.byte() % 5) {
        case 0:
          return event::StartChecked{start_outcome::Ready{"/r"}};
        case 1:
          return event::StartChecked{start_outcome::OldAppOpen{}};
        case 2:
          return event::StartChecked{start_outcome::PermissionMissing{}};
        case 3:
          return event::StartChecked{start_outcome::Cancelled{}};
        default:
          return event::StartChecked{start_outcome::SoundServerDown{}};
      }
    case 6: {
      const std::string id = session(in);
      if (in.flag()) return event::CaptureStarted{id, "failed"};
      return event::CaptureStarted{id, {}};
    }
    case 7:
      return in.flag() ? event::CaptureStopped{"failed"} : event::CaptureStopped{};
    case 8:
      if (in.flag()) return event::ModelsStatus{{}, "failed"};
      return event::ModelsStatus{{{"a", "1", in.flag()}, {"b", "1", in.flag()}}, {}};
    case 9:
      return event::JobsListed{{{session(in), JobEntry{{}, "queued", in.flag(), false}}}, in.byte() % 8u};
    case 10:
      return event::FailedJobsListed{{session(in), session(in)}, in.byte() % 8u};
    case 11: {
      std::string id = session(in);
      switch (in.byte() % 3) {
        case 0:
          return event::RetryResult{retry_outcome::Done{}, std::move(id)};
        case 1:
          return event::RetryResult{retry_outcome::JobNotFailed{}, std::move(id)};
        default:
          return event::RetryResult{retry_outcome::Failed{"t"}, std::move(id)};
      }
    }
    case 12:
      return event::RetryFromNotification{session(in)};
    case 13:
      return event::ConfigLoaded{in.flag()};
    case 14:
      if (in.flag()) return event::UpdateChecked{offer(in), in.flag()};
      return event::UpdateChecked{Fail(UpdateError{update::KindFetch})};
    case 15:
      return event::UpdateRemembered{offer(in), in.flag()};
    case 16:
      if (in.flag()) return event::UpdateDownloaded{Fail(UpdateError{update::KindSignature})};
      return event::UpdateDownloaded{};
    case 17:
      return event::CatalogOffered{catalog(in)};
    case 18:
      return event::CatalogRemembered{catalog(in)};
    case 19:
      return event::CatalogAdopted{in.flag(), {}};
    case 20:
      return event::SummaryStartFailed{in.flag(), session(in)};
    case 21:
      return event::RecentSummaries{{{"r", "S1", "/m", in.flag()}}};
    case 22:
      return event::OldAppChecked{in.flag()};
    case 23:
      return event::QuitAnswer{in.flag()};
    case 24:
      return event::QuitSignal{};
    case 25:
      return event::ConfigChanged{};
    case 26:
      return event::DevicesChanged{{"mic", {}}};
    case 27:
      return event::Launched{};
    case 28:
      return event::Permissions{in.flag(), in.flag(), in.flag()};
    case 29:
      return event::CapturePermissionMissing{};
    default:
      return event::Tick{};
  }
}

std::optional<std::string> capture_session(const RecordingState& r) {
  if (const auto* x = std::get_if<recording::Recording>(&r)) return x->session_id;
  if (const auto* x = std::get_if<recording::Stopping>(&r)) return x->session_id;
  return std::nullopt;
}

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_clock(const std::string& t) {
  std::size_t colons = 0;
  for (char c : t) {
    if (c == ':') {
      ++colons;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return (colons == 1 || colons == 2) && t.size() >= 5;
}

// What the checks of a step need from before it. A copy of the whole state at every step cost more
// than the step itself.
struct Before {
  RecordingState recording;
  UpdateState update;
  // A start that names no session counts as failed.
  bool start_failure = false;
};

Before before_step(const OrchestratorState& s, const OrchestratorEvent& ev) {
  Before b{s.recording, s.update};
  if (const auto* started = std::get_if<event::CaptureStarted>(&ev)) {
    b.start_failure = started->error.has_value() || started->session_id.empty();
  }
  return b;
}

void check_step(const Before& before, const OrchestratorState& s, const Effects& out, Instant now) {
  const bool was_idle = std::holds_alternative<recording::Idle>(before.recording);
  const auto before_session = capture_session(before.recording);
  const bool start_failure = before.start_failure;
  for (const Effect& e : out) {
    if (std::holds_alternative<effect::StartCheck>(e)) {
      check(was_idle && std::holds_alternative<recording::Starting>(s.recording));
    }
    if (std::holds_alternative<effect::CaptureStop>(e)) {
      check(std::holds_alternative<recording::Recording>(before.recording));
    }
    if (const auto* d = std::get_if<effect::CaptureDrop>(&e)) {
      check(!was_idle || start_failure);
      // The program of the recording that just ended, or of a start that never got an id.
      check(d->session_id.empty() ? !before_session || start_failure : before_session == d->session_id);
    }
    if (const auto* r = std::get_if<effect::SessionRecorded>(&e)) check(before_session == r->session_id);
    if (std::holds_alternative<effect::CaptureStart>(e)) {
      check(std::holds_alternative<recording::Starting>(before.recording));
    }
    // Only an offer this user can install is ever downloaded or installed.
    if (std::holds_alternative<effect::UpdateDownload>(e)) {
      check(before.update.kind == UpdateState::Kind::Available);
    }
    if (std::holds_alternative<effect::UpdateInstall>(e)) {
      // Downloaded already, or by this very event.
      check(before.update.kind == UpdateState::Kind::Waiting ||
            before.update.kind == UpdateState::Kind::Downloading);
    }
  }
  check(before.update.kind != UpdateState::Kind::Packaged || s.update == before.update);
  // Whatever the event, a running recording only ever moves on to stopping or ends with a hand-over.
  if (before_session && capture_session(s.recording) != before_session) {
    const bool handed_over = std::ranges::any_of(out, [&](const Effect& e) {
      const auto* r = std::get_if<effect::SessionRecorded>(&e);
      return r && r->session_id == *before_session;
    });
    check(handed_over);
  }

  const MenuModel m = state::menu_model(s, now);
  check(m.recording == std::holds_alternative<recording::Recording>(s.recording));
  if (std::holds_alternative<recording::Recording>(s.recording)) {
    check(is_clock(m.title));
  } else if (!std::holds_alternative<recording::Idle>(s.recording)) {
    check(m.title == "…");
  }
  // Every item a person can click names an action by the id the menu printed for it.
  for (const MenuEntry& e : m.entries) {
    std::string_view id;
    if (const auto* item = std::get_if<entry::Item>(&e); item && item->enabled) {
      id = item->id;
    } else if (const auto* run_time = std::get_if<entry::Action>(&e)) {
      id = run_time->id;
    } else {
      continue;
    }
    const std::optional<MenuAction> action = parse_menu_id(id);
    check(action.has_value() && menu_id(*action) == id);
  }
  for (const auto& id : s.failed_jobs) check(!s.jobs.contains(id));
  check(s.settled_jobs.size() <= state::kSettledMemory);
  check(s.failed_jobs.size() <= 5);
  for (const auto& [_, p] : s.download_progress) check(p.done <= p.total);
}

// The loop sleeps until the earliest deadline and then applies a Tick; a deadline that a Tick at
// that instant leaves where it was would make the loop spin.
void check_wakes_forward(const OrchestratorState& s, Instant now) {
  if (state::wait_deadline(s, now) > now) return;
  OrchestratorState t = s;
  Effects out = state::apply_event(t, event::Tick{}, now);
  state::after_transition(t, out, now);
  check(state::wait_deadline(t, now) > now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  OrchestratorState s = state::initial_state(in.flag());
  Instant now = 1000s;
  std::optional<Instant> last_failure_notice;
  while (!in.empty()) {
    now += std::chrono::seconds(in.byte() % 40);
    OrchestratorEvent ev = next_event(in);
    const Before before = before_step(s, ev);
    Effects out = state::apply_event(s, std::move(ev), now);
    state::after_transition(s, out, now);
    check_step(before, s, out, now);
    for (const Effect& e : out) {
      const auto* n = std::get_if<effect::Notify>(&e);
      if (n == nullptr || n->kind != NoticeKind::TranscriptionFailed) continue;
      check(!last_failure_notice || now - *last_failure_notice >= state::kFailureBurst);
      last_failure_notice = now;
    }
    check_wakes_forward(s, now);
  }
  return 0;
}
