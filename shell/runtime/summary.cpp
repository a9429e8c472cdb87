// The summary workers: start a summary of a finished transcript (registering its run so that the
// engine may ask for the provider's key) and fetch the latest summaries for the menu.
#include "shell/runtime/summary.h"

#include <thread>

#include "shell/keys/runs.h"

namespace quillon::orchestrator::actions {

namespace {

using eventlog::session_field;

// What a summary.start answer that names no usable run counts as.
ipc::RpcError no_run_id() {
  return ipc::RpcError::remote(protocol::Errorf(protocol::KindInternalError, "The engine gave no run id."));
}

}  // namespace

void summary_start(WorkerContext& ctx, const std::string& session_id) {
  constexpr int kAttempts = 30;
  keys::KeysState& keys = *ctx.keys;
  for (int attempt = 1;; ++attempt) {
    // Counted before the request, so that a key request for the coming run waits for it.
    keys::runs::begin_registration(keys);
    const keys::Presence presence = keys::presence_all(keys);
    std::vector<keys::Provider> providers;
    json::Value names = json::Value::Array();
    for (std::size_t i = 0; i < keys::kProviders.size(); ++i) {
      if (!presence.has[i]) continue;
      providers.push_back(keys::kProviders[i]);
      names.MutableItems().push_back(
          json::Value::String(std::string(keys::provider_name(keys::kProviders[i]))));
    }
    json::Value params = json::Value::Object();
    params.Set("providers_with_key", std::move(names));
    params.Set("session_id", json::Value::String(session_id));
    ipc::RpcResult r = ctx.engine->request("summary.start", params);
    if (r) {
      const json::Value* run = r->IsObject() ? r->FindExact("run_id") : nullptr;
      if (run != nullptr && run->IsString() && keys::runs::valid_run_id(run->Str())) {
        const std::size_t count = providers.size();
        keys::runs::register_run(keys, run->Str(), session_id, std::move(providers));
        keys::runs::end_registration(keys);
        ctx.log->Info("summary.started",
                      {session_field(session_id), eventlog::field_id("run", run->Str()),
                       eventlog::int_field("providers", static_cast<std::int64_t>(count))});
        return;
      }
      ctx.log->Warn("summary.start_bad_answer", {session_field(session_id)});
      r = Fail(no_run_id());
    }
    keys::runs::end_registration(keys);
    const ipc::RpcError e = ipc::rpc_error_of(r.error());
    using V = ipc::RpcError::Variant;
    if (e.variant == V::Remote) {
      ctx.log->Warn("summary.start_refused",
                    {session_field(session_id), eventlog::field_id("kind", e.error.Kind)});
      post(ctx.events, event::SummaryStartFailed{e.error.Kind == "startup_check_failed", session_id});
      return;
    }
    if (e.variant != V::Closed) {
      ctx.log->Warn("summary.start_failed", {session_field(session_id)});
      post(ctx.events, event::SummaryStartFailed{false, session_id});
      return;
    }
    if (attempt == 1) ctx.log->Warn("summary.start_waiting", {session_field(session_id)});
    // The same pause as a recorded session's hand-over to an engine that cannot be reached.
    std::this_thread::sleep_for(ctx.hand_over_pause);
    if (attempt >= kAttempts) {
      post(ctx.events, event::SummaryStartFailed{false, session_id});
      return;
    }
  }
}

void recent_summaries(WorkerContext& ctx) {
  ipc::RpcResult r =
      ctx.engine->request("summaries.recent", json::Value::Object({{"limit", json::Value::Int(5)}}));
  if (!r) return;
  std::vector<SummaryEntry> entries;
  const json::Value* list = r->IsObject() ? r->FindExact("summaries") : nullptr;
  if (list != nullptr && list->IsArray()) {
    for (const json::Value& item : list->Items()) {
      if (!item.IsObject()) continue;
      const json::Value* run = item.FindExact("run_id");
      const json::Value* session = item.FindExact("session_id");
      if (run == nullptr || !run->IsString() || session == nullptr || !session->IsString()) continue;
      SummaryEntry entry{run->Str(), session->Str(), std::nullopt, false};
      if (const json::Value* md = item.FindExact("md_path"); md != nullptr && md->IsString())
        entry.md_path = md->Str();
      if (const json::Value* e = item.FindExact("emergency"); e != nullptr && e->IsBool())
        entry.emergency = e->AsBool();
      entries.push_back(std::move(entry));
    }
  }
  post(ctx.events, event::RecentSummaries{std::move(entries)});
}

}  // namespace quillon::orchestrator::actions
