#include "shell/keys/runs.h"

#include <algorithm>

#include "common/zeroize/zeroize.h"
#include "core/protocol/kinds.h"
#include "core/store/files.h"

namespace quillon::keys::runs {

namespace {

using eventlog::field_id;

constexpr std::int64_t kSettingsLimit = 1'048'576;

bool run_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.IsObject() ? v.FindExact(key) : nullptr;
}

json::Value no_key() {
  json::Value out = json::Value::Object();
  out.Set("key", json::Value::Null());
  return out;
}

json::Value refuse(KeysState& keys, std::string_view why, std::optional<Provider> provider,
                   const std::string* run_id) {
  std::vector<eventlog::Field> fields{field_id("why", why)};
  if (provider) fields.push_back(field_id("provider", provider_name(*provider)));
  if (run_id != nullptr) fields.push_back(field_id("run", *run_id));
  keys.log->Warn("keys.need_refused", std::span<const eventlog::Field>(fields));
  return no_key();
}

json::Value need_key(KeysState& keys, const json::Value& params) {
  const json::Value* provider_v = member(params, "provider");
  const json::Value* run_v = member(params, "run_id");
  std::optional<Provider> provider;
  if (provider_v != nullptr && provider_v->IsString()) provider = provider_from_name(provider_v->Str());
  if (!params.IsObject() || !provider || run_v == nullptr || !run_v->IsString() ||
      !valid_run_id(run_v->Str()))
    return refuse(keys, "bad_params", std::nullopt, nullptr);
  const std::string run_id = run_v->Str();

  // Find the run, waiting while a registration that may bring it is in flight.
  const auto deadline = std::chrono::steady_clock::now() + kRegistrationWait;
  KeyRun run;
  {
    std::unique_lock lock(keys.runs_mu);
    for (;;) {
      if (auto it = keys.runs.runs.find(run_id); it != keys.runs.runs.end()) {
        run = it->second;
        break;
      }
      if (keys.runs.pending == 0 || std::chrono::steady_clock::now() >= deadline)
        return refuse(keys, "unknown_run", provider, &run_id);
      keys.runs_changed.wait_until(lock, deadline);
    }
  }
  // Take it: from here on the run is used up, whatever the outcome.
  {
    std::lock_guard lock(keys.runs_mu);
    auto it = keys.runs.runs.find(run_id);
    if (it == keys.runs.runs.end() || it->second.served)
      return refuse(keys, "already_answered", provider, &run_id);
    it->second.served = true;
  }
  if (std::find(run.providers.begin(), run.providers.end(), *provider) == run.providers.end())
    return refuse(keys, "no_key_reported", provider, &run_id);

  std::string model;
  switch (run.choice.kind) {
    case RunChoice::Kind::NotChosen: {
      const auto settings = read_summary_settings(keys.settings_path);
      if (!settings || !settings->automatic || !settings->default_model)
        return refuse(keys, "no_choice", provider, &run_id);
      model = *settings->default_model;
      break;
    }
    case RunChoice::Kind::Declined:
      return refuse(keys, "declined", provider, &run_id);
    case RunChoice::Kind::Chosen:
      model = run.choice.model_id;
      break;
  }
  if (provider_of_model(model) != provider) return refuse(keys, "not_the_chosen_provider", provider, &run_id);

  auto read = keys.store->read(provider_name(*provider));
  if (!read) {
    keys.log->Warn("keys.need_unreadable",
                   {field_id("provider", provider_name(*provider)), field_id("run", run_id),
                    field_id("kind", status_kind(read.error()))});
    return no_key();
  }
  if (!*read) return refuse(keys, "no_usable_entry", provider, &run_id);
  std::string key = secret_text(**read);
  if (key.empty() || key.size() > 4096) {
    zeroize::zeroize_text(key);
    return refuse(keys, "no_usable_entry", provider, &run_id);
  }
  keys.log->Info("keys.need_answered",
                 {field_id("provider", provider_name(*provider)), field_id("run", run_id)});
  // The reply's copy is wiped by the connection once its line is written.
  json::Value out = json::Value::Object();
  out.Set("key", json::Value::String(key));
  zeroize::zeroize_text(key);
  return out;
}

}  // namespace

bool valid_run_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), run_id_char);
}

void begin_registration(KeysState& keys) {
  std::lock_guard lock(keys.runs_mu);
  ++keys.runs.pending;
}

void register_run(KeysState& keys, const std::string& run_id, const std::string& session_id,
                  std::vector<Provider> providers) {
  std::lock_guard lock(keys.runs_mu);
  keys.runs.runs[run_id] = KeyRun{session_id, std::move(providers), RunChoice{}, false};
}

void end_registration(KeysState& keys) {
  {
    std::lock_guard lock(keys.runs_mu);
    if (keys.runs.pending > 0) --keys.runs.pending;
  }
  keys.runs_changed.notify_all();
}

void forget_all(KeysState& keys) {
  std::lock_guard lock(keys.runs_mu);
  keys.runs.runs.clear();
}

void forget_run(KeysState& keys, const std::string& run_id) {
  std::lock_guard lock(keys.runs_mu);
  keys.runs.runs.erase(run_id);
}

void set_choice(KeysState& keys, const std::string& run_id, std::optional<std::string> model_id) {
  std::lock_guard lock(keys.runs_mu);
  auto it = keys.runs.runs.find(run_id);
  if (it == keys.runs.runs.end()) return;
  it->second.choice = model_id ? RunChoice{RunChoice::Kind::Chosen, std::move(*model_id)}
                               : RunChoice{RunChoice::Kind::Declined, {}};
}

std::optional<SummarySettings> read_summary_settings(const std::string& path) {
  store::OSFS fs;
  auto text = store::ReadFile(fs, path, kSettingsLimit);
  if (!text) return std::nullopt;
  auto doc = json::Parse(std::move(*text));
  if (!doc) return std::nullopt;
  SummarySettings out;
  const json::Value* summary = member(*doc, "summary");
  if (summary == nullptr || !summary->IsObject()) return out;
  if (const json::Value* a = summary->FindExact("automatic")) out.automatic = a->IsBool() && a->AsBool();
  if (const json::Value* m = summary->FindExact("default_model"); m != nullptr && m->IsString())
    out.default_model = m->Str();
  return out;
}

ipc::RpcResult handle_engine_request(KeysState& keys, orchestrator::ShellHost& host,
                                     const std::string& method, const json::Value& params) {
  if (method == "keys.need") return need_key(keys, params);
  if (method == "ui.ask_choice") {
    const json::Value* run = member(params, "run_id");
    std::optional<std::string> run_id;
    if (run != nullptr && run->IsString()) run_id = run->Str();
    json::Value answer = host.ask_choice(params);
    if (run_id) {
      const json::Value* model = member(answer, "model_id");
      set_choice(keys, *run_id,
                 model != nullptr && model->IsString() ? std::optional(model->Str()) : std::nullopt);
    }
    return answer;
  }
  if (method == "ui.ask_retry") return host.ask_retry(params);
  protocol::Error e = protocol::Errorf(protocol::KindNotImplemented, "This function is not available yet.");
  e.Extra["method"] = json::Value::String(method);
  return Fail(ipc::RpcError::remote(std::move(e)));
}

}  // namespace quillon::keys::runs
