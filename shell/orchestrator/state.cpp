/*
 * Helpers that the transitions and the loop's gates share, all working on the one state record.
 * Some only read it: engine features, the pending update, which catalog entries are newer than the
 * installed models, and the two gates. Others change it: the list of failed sessions and the start
 * of a catalog adoption. Others wrap values into effects or read text members out of JSON params.
 * adopt_gate builds on update_gate, and start_adopt relies on catalog_offer_effects to decide
 * whether an adoption has anything to do.
 */
#include "shell/orchestrator/state.h"

#include <algorithm>
#include <charconv>

#include "common/text/utf8.h"
#include "core/config/languages.h"
#include "core/store/session.h"

namespace quillon::orchestrator {

// The enum names the table's rows, in its order.
static_assert(config::kLanguages.size() == static_cast<std::size_t>(StartLanguage::Auto) + 1);
// Together with the size check, this keeps Auto as the last row, so the out-of-range fallback in
// language_code gives the same code that Auto itself does.
static_assert(config::kLanguages[static_cast<std::size_t>(StartLanguage::Auto)].code ==
              config::kAutoLanguage);

std::string_view language_code(StartLanguage l) {
  const auto row = static_cast<std::size_t>(l);
  // A value outside the enum's rows falls back to the auto code instead of indexing past the
  // table.
  return row < config::kLanguages.size() ? config::kLanguages[row].code : config::kAutoLanguage;
}

}  // namespace quillon::orchestrator

namespace quillon::orchestrator::state {

OrchestratorState initial_state(bool dev_build) {
  OrchestratorState s;
  s.dev_build = dev_build;
  return s;
}

bool has_feature(const OrchestratorState& s, std::string_view name) {
  // Features count only while the engine is Ready; in any other engine state every name is absent,
  // even one still listed.
  if (s.engine.kind != EngineState::Kind::Ready) return false;
  return std::ranges::find(s.engine.features, name) != s.engine.features.end();
}

Effect notification_effect(NoticeKind kind, std::string text, NotifyClick click) {
  return effect::Notify{kind, std::move(text), std::move(click)};
}

Effect notification_effect(NoticeKind kind, NoticeText text, NotifyClick click) {
  // Also carries the alternate text for notification servers that show actions; the plain-string
  // overload leaves it unset.
  return effect::Notify{kind, std::move(text.text), std::move(click), std::move(text.with_actions)};
}

Effect message_effect(std::string title, std::string text) {
  return effect::ShowMessage{std::move(title), std::move(text)};
}

void remember_failure(OrchestratorState& s, const std::string& session_id) {
  if (std::ranges::find(s.failed_jobs, session_id) != s.failed_jobs.end()) return;
  s.failed_jobs.push_back(session_id);
  // At most five ids are kept, oldest first. A duplicate is ignored, and a sixth drops the oldest:
  // with A to E held, adding F leaves B to F.
  if (s.failed_jobs.size() == 6) s.failed_jobs.erase(s.failed_jobs.begin());
}

void forget_failed_job(OrchestratorState& s, const std::string& session_id) {
  std::erase(s.failed_jobs, session_id);
}

void forget_failure(OrchestratorState& s, const std::string& session_id) {
  forget_failed_job(s, session_id);
  // The problem line is cleared only when it names this session's transcription failure; any other
  // problem stays.
  if (s.last_problem == "Transcription failed: " + session_id) s.last_problem.reset();
}

Effects retry_all_effects(const OrchestratorState& s) {
  Effects out;
  // One retry per remembered failure, oldest first.
  for (const auto& id : s.failed_jobs) out.emplace_back(effect::SessionRetry{id});
  return out;
}

std::optional<std::string> json_text(const json::Value& v, std::string_view key) {
  if (!v.IsObject()) return std::nullopt;
  const json::Value* m = v.FindExact(key);
  // A missing member or one that is not a string gives none; no conversion is tried.
  if (m == nullptr || !m->IsString()) return std::nullopt;
  return m->Str();
}

std::optional<std::string> session_id_of(const json::Value& v) {
  auto id = json_text(v, "session_id");
  if (!id || !store::ValidID(*id)) return std::nullopt;
  return id;
}

std::string summary_text(const json::Value& params) {
  const auto message = json_text(params, "message");
  if (!message) return "Summary failed: internal error";
  const std::string joined = text::CollapseSpace(*message);
  // A message that collapses to nothing gets the same fallback text.
  if (joined.empty()) return "Summary failed: internal error";
  // The first 200 characters; the message came through the JSON decoder, so it is valid UTF-8.
  std::size_t end = 0;
  // Counts up to 200 code points, stepping by each rune's byte length; the floor of 1 keeps the
  // loop moving even on a zero length. For example, 250 two-byte runes stop at byte 400.
  for (int n = 0; n < 200 && end < joined.size(); ++n)
    end += std::max<std::size_t>(1, text::DecodeRune(joined, end).len);
  return joined.substr(0, end);
}

namespace {

// A model version that reads as a whole number.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars accepts no sign or leading space for an unsigned value and reports overflow; the
  // end check rejects trailing text such as "2.1" or "3a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

CatalogNews catalog_offer_effects(const OrchestratorState& s) {
  CatalogNews news;
  if (!s.catalog_offer) return news;
  for (const auto& entry : s.catalog_offer->entries) {
    const bool newer = std::ranges::any_of(s.model_versions, [&](const ModelVersion& mv) {
      const auto installed = whole_number(mv.version);
      // An entry is news only when a model of the same name is installed with a whole-number
      // version below it. Installed "1" against 2 is listed; "2" or "v1" is not, and neither is a
      // model that isn't installed.
      return mv.name == entry.name && installed && *installed < entry.version;
    });
    if (!newer) continue;
    // These point into s.catalog_offer and are valid only while that offer is neither replaced nor
    // reset.
    news.entries.push_back(&entry);
    news.total_size += entry.size;
  }
  return news;
}

bool update_gate(const OrchestratorState& s) {
  // True means something is in the way: any recording state but Idle, a job being processed, or a
  // summary running.
  if (!std::holds_alternative<recording::Idle>(s.recording)) return true;
  if (std::ranges::any_of(s.jobs, [](const auto& kv) { return kv.second.processing; })) return true;
  return s.summary_run.has_value();
}

bool adopt_gate(const OrchestratorState& s) {
  // Adoption also waits for a model download, quitting, a pending quit confirmation and an update
  // install.
  return update_gate(s) || std::holds_alternative<models::Downloading>(s.models) || s.quitting ||
         s.quit_confirm_pending || s.update.kind == UpdateState::Kind::Installing;
}

void start_adopt(OrchestratorState& s, Effects& out) {
  const CatalogNews news = catalog_offer_effects(s);
  if (news.entries.empty()) {
    // With nothing newer, the request ends quietly, with no effect.
    s.catalog_adoption = CatalogAdoption::None;
    return;
  }
  std::vector<std::string> names;
  for (const auto* e : news.entries) names.push_back(e->name);
  // Running keeps the adoption gate and the catalog notice from acting again while this adoption
  // is under way.
  s.catalog_adoption = CatalogAdoption::Running;
  out.emplace_back(effect::AdoptCatalog{*s.catalog_offer, std::move(names)});
}

std::optional<UpdateOffer> pending_update(const OrchestratorState& s) { return s.update_offer; }

}  // namespace quillon::orchestrator::state
