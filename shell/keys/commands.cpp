#include "shell/keys/commands.h"

#include "common/text/utf8.h"
#include "common/zeroize/zeroize.h"

namespace quillon::keys {

namespace {

using eventlog::field_id;

constexpr std::string_view kInternal = "Verification failed: internal error.";

// Wipes the text when the scope ends, on every path.
struct Wipe {
  std::string& s;
  ~Wipe() { zeroize::zeroize_text(s); }
};

// Control characters, white space and the invisible joiners and marks a pasted key may carry.
bool forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF) return true;
  return text::IsSpace(c);
}

std::optional<KeyOutcome> check_key(const std::string& key) {
  if (key.empty()) return key_refused("auth", "Paste an API key first.");
  if (key.size() > 4096) return key_refused("auth", "This is too long to be an API key.");
  for (std::size_t i = 0; i < key.size();) {
    const text::Rune r = text::DecodeRune(key, i);
    if (forbidden(r.cp))
      return key_refused("auth", "This does not look like an API key: it has spaces or line breaks inside.");
    i += r.len;
  }
  return std::nullopt;
}

bool reason_word(const json::Value* v, std::string_view key) {
  if (v == nullptr || !v->IsString()) return false;
  const std::string& s = v->Str();
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return !keychain::has_key_piece(s, key);
}

json::Value summary_change(std::string_view member, json::Value value) {
  json::Value summary = json::Value::Object();
  summary.Set(member, std::move(value));
  json::Value changes = json::Value::Object();
  changes.Set("summary", std::move(summary));
  json::Value params = json::Value::Object();
  params.Set("changes", std::move(changes));
  return params;
}

// The verification: nothing on success, the refusal otherwise; a warning goes to `warning`.
std::optional<KeyOutcome> verify(KeysState& keys, Provider provider, const std::string& key,
                                 const std::optional<std::string>& region,
                                 std::optional<KeyWarning>& warning) {
  const std::string_view name = provider_name(provider);
  json::Value params = json::Value::Object();
  params.Set("key", json::Value::String(key));
  params.Set("provider", json::Value::String(std::string(name)));
  if (region) params.Set("region", json::Value::String(*region));
  ipc::RpcResult r = keys.engine->request("keys.verify", params);
  zeroize::zeroize_json(params);

  if (!r) {
    const ipc::RpcError e = ipc::rpc_error_of(r.error());
    using V = ipc::RpcError::Variant;
    std::string reason = "unknown";
    if (e.variant == V::Timeout) reason = "timeout";
    if (e.variant == V::Remote && e.error.Kind == "canceled") reason = "canceled";
    keys.log->Warn("keys.verify_failed", {field_id("provider", name), field_id("reason", reason)});
    std::string message;
    if (e.variant == V::Remote && e.error.Kind == "not_implemented") {
      message = "Summaries are not available in this build.";
    } else if (e.variant == V::Remote && e.error.Kind == "invalid_params") {
      message = std::string(kInternal);
    } else {
      const json::Value text = json::Value::String(ipc::engine_error_text(e));
      message = clean_engine_message(&text, kInternal, key);
    }
    return key_refused(std::move(reason), std::move(message));
  }

  const json::Value& result = *r;
  const json::Value* ok = result.IsObject() ? result.FindExact("ok") : nullptr;
  if (ok != nullptr && ok->IsBool() && ok->AsBool()) return std::nullopt;
  const json::Value* reason_v = result.IsObject() ? result.FindExact("reason") : nullptr;
  const json::Value* message_v = result.IsObject() ? result.FindExact("message") : nullptr;
  std::string reason = reason_word(reason_v, key) ? reason_v->Str() : "unknown";
  std::string message = clean_engine_message(message_v, "The key could not be checked.", key);
  if (reason == "insufficient_credits" || reason == "rate_limit") {
    warning = KeyWarning{std::move(reason), std::move(message)};
    return std::nullopt;
  }
  keys.log->Info("keys.save_refused", {field_id("provider", name), field_id("reason", reason)});
  return key_refused(std::move(reason), std::move(message));
}

}  // namespace

json::Value keys_status(KeysState& keys) {
  const Presence p = presence_all(keys);
  json::Value out = json::Value::Object();
  for (std::size_t i = 0; i < kProviders.size(); ++i)
    out.Set(provider_name(kProviders[i]), json::Value::Bool(p.has[i]));
  out.Set("keychain_unreadable", json::Value::Bool(p.failed));
  return out;
}

json::Value keys_status_fallback() {
  json::Value out = json::Value::Object();
  for (Provider p : kProviders) out.Set(provider_name(p), json::Value::Bool(false));
  out.Set("keychain_unreadable", json::Value::Bool(false));
  return out;
}

KeyOutcome keys_save_fallback() { return key_refused("unknown", std::string(kInternal)); }

KeyOutcome keys_remove_fallback() {
  return key_refused("keychain_write_failed", "Could not delete the item from the login keyring.");
}

KeyOutcome keys_save(KeysState& keys, Provider provider, std::string& received,
                     std::optional<std::string> region_in) {
  std::lock_guard operation(keys.operation);
  std::string key = secret_text(received);
  Wipe wipe_key{key};
  const std::string_view name = provider_name(provider);

  if (auto refused = check_key(key)) return *refused;

  std::optional<std::string> region;
  if (provider == Provider::Oci && region_in) {
    std::string trimmed(text::TrimSpace(*region_in));
    if (!trimmed.empty()) region = std::move(trimmed);
  }

  std::optional<KeyWarning> warning;
  if (auto refused = verify(keys, provider, key, region, warning)) return *refused;

  // The region is saved before the key; a failed write takes it back.
  std::optional<json::Value> remembered;
  if (provider == Provider::Oci) {
    if (!region) return key_refused("invalid_region", "Choose the region of your Oracle OCI key.");
    ipc::RpcResult got = keys.engine->request("config.get", json::Value::Object());
    ipc::RpcResult set =
        got ? keys.engine->request("config.set", summary_change("oci_region", json::Value::String(*region)))
            : got;
    if (!got || !set) {
      keys.log->Warn("keys.region_save_failed", {field_id("provider", "oci")});
      return key_refused("region_save_failed", "Could not save the OCI region.");
    }
    remembered = summary_config(*got).oci_region;
  }

  if (auto written = keys.store->write(name, key); !written) {
    keys.log->Warn("keys.write_failed",
                   {field_id("provider", name), field_id("kind", status_kind(written.error()))});
    if (remembered) {
      if (!keys.engine->request("config.set", summary_change("oci_region", *remembered)))
        keys.log->Warn("keys.region_restore_failed", {field_id("provider", name)});
    }
    return key_refused("keychain_write_failed", "Could not write to the login keyring.");
  }
  keys.log->Info("keys.saved",
                 {field_id("provider", name), eventlog::bool_field("warning", warning.has_value())});
  KeyOutcome out = key_saved();
  out.warning = std::move(warning);
  return out;
}

KeyOutcome keys_remove(KeysState& keys, Provider provider) {
  std::lock_guard operation(keys.operation);
  const std::string_view name = provider_name(provider);
  if (auto removed = keys.store->remove(name); !removed) {
    keys.log->Warn("keys.remove_failed",
                   {field_id("provider", name), field_id("kind", status_kind(removed.error()))});
    return keys_remove_fallback();
  }
  keys.log->Info("keys.removed", {field_id("provider", name)});
  ipc::RpcResult got = keys.engine->request("config.get", json::Value::Object());
  if (!got) return key_saved();
  const SummaryConfig summary = summary_config(*got);
  if (summary.default_model && provider_of_model(*summary.default_model) == provider && summary.automatic) {
    if (!keys.engine->request("config.set", summary_change("automatic", json::Value::Bool(false))))
      keys.log->Warn("keys.automatic_off_failed", {field_id("provider", name)});
  }
  return key_saved();
}

namespace {

class KeyCommands final : public pages::KeysService {
 public:
  explicit KeyCommands(std::shared_ptr<KeysState> keys) : keys_(std::move(keys)) {}
  pages::CommandResult keys_status() override { return keys::keys_status(*keys_); }
  pages::CommandResult keys_save(std::string_view provider, std::string& key,
                                 const std::optional<std::string>& region) override {
    const auto p = provider_from_name(provider);
    if (!p) {
      // The dispatcher lets only the three names through.
      zeroize::zeroize_text(key);
      return keys_save_fallback().to_json();
    }
    return keys::keys_save(*keys_, *p, key, region).to_json();
  }
  pages::CommandResult keys_remove(std::string_view provider) override {
    const auto p = provider_from_name(provider);
    if (!p) return keys_remove_fallback().to_json();
    return keys::keys_remove(*keys_, *p).to_json();
  }
  pages::CommandResult keys_status_failed() override { return keys_status_fallback(); }
  pages::CommandResult keys_save_failed() override { return keys_save_fallback().to_json(); }
  pages::CommandResult keys_remove_failed() override { return keys_remove_fallback().to_json(); }

 private:
  std::shared_ptr<KeysState> keys_;
};

}  // namespace

std::shared_ptr<pages::KeysService> key_commands(std::shared_ptr<KeysState> keys) {
  return std::make_shared<KeyCommands>(std::move(keys));
}

}  // namespace quillon::keys
