/*
 * Decides when the loop should next wake without an event, and runs the fixed steps that follow
 * each transition. wait_deadline takes the earliest of the instants the state has armed, with the
 * recording clock's next second worked out from the start. after_transition runs the update timer,
 * the catalog notice, the adoption gate and the install gate; each step may change the state and
 * append effects.
 */
#include "shell/orchestrator/timers.h"

#include <algorithm>

namespace quillon::orchestrator::state {

namespace {

// The recording clock shows whole seconds since the start; it changes when the fraction of the
// start instant comes round again.
Instant next_shown_second(Instant started, Instant now) {
  constexpr Instant kSecond = std::chrono::seconds(1);
  // A reading before the start waits for the first second after the start rather than counting
  // negative time.
  if (now < started) return started + kSecond;
  const auto elapsed = (now - started) / kSecond;
  // The division floors. Started at 0.3 s and now at 2.0 s gives elapsed 1, so the next change is
  // at 2.3 s; exactly on a boundary, the next change is a whole second later.
  return started + (elapsed + 1) * kSecond;
}

void update_timer(OrchestratorState& s, Effects& out, Instant now) {
  if (!s.update_check_at || now < *s.update_check_at) return;
  // It rearms from now, not from the old deadline, and it rearms even when no check is sent.
  s.update_check_at = now + kUpdateCheckPeriod;
  if (s.update.kind == UpdateState::Kind::None) out.emplace_back(effect::UpdateCheck{});
}

void catalog_notice(OrchestratorState& s, Effects& out) {
  if (s.catalog_adoption != CatalogAdoption::None || !s.catalog_offer_fresh || !s.catalog_offer) return;
  if (catalog_offer_effects(s).entries.empty()) return;
  // Each serial is announced once; a new serial is announced again.
  if (s.announced_catalog_serial == s.catalog_offer->serial) return;
  s.announced_catalog_serial = s.catalog_offer->serial;
  out.push_back(notification_effect(NoticeKind::ModelsAvailable, models_offer_notice(), click::Models{}));
}

void adoption_gate(OrchestratorState& s, Effects& out) {
  if (s.catalog_adoption != CatalogAdoption::Requested || adopt_gate(s)) return;
  start_adopt(s, out);
}

void install_gate(OrchestratorState& s, Effects& out) {
  if (s.update.kind != UpdateState::Kind::Waiting) return;
  // It also waits for a pending quit confirmation or a quit in progress.
  if (update_gate(s) || s.quit_confirm_pending || s.quitting) return;
  std::optional<UpdateOffer> offer = pending_update(s);
  if (!offer) return;
  // Marked Installing before the effect goes out, so later passes see a kind other than Waiting
  // and do not install again.
  s.update.kind = UpdateState::Kind::Installing;
  out.emplace_back(effect::UpdateInstall{std::move(*offer)});
}

}  // namespace

Instant wait_deadline(const OrchestratorState& s, Instant now) {
  std::optional<Instant> earliest;
  const auto consider = [&](std::optional<Instant> t) {
    if (t && (!earliest || *t < *earliest)) earliest = t;
  };
  if (const auto* r = std::get_if<recording::Recording>(&s.recording)) {
    consider(next_shown_second(r->started, now));
  }
  // The transitions keep this armed only while it matters: during a recording, and while the
  // earlier product keeps a recording from starting.
  consider(s.old_app_check_at);
  if (const auto* st = std::get_if<recording::Stopping>(&s.recording)) consider(st->give_up_at);
  consider(s.title_mark.until);
  consider(s.update_check_at);
  // A deadline already past is returned as it stands, so the loop wakes at once.
  return earliest.value_or(now + kIdleWait);
}

void after_transition(OrchestratorState& s, Effects& out, Instant now) {
  update_timer(s, out, now);
  catalog_notice(s, out);
  adoption_gate(s, out);
  install_gate(s, out);
}

}  // namespace quillon::orchestrator::state
