#include "shell/keys/keys.h"

#include <cstdlib>
#include <string_view>

#include "common/text/utf8.h"
#include "common/zeroize/zeroize.h"

namespace quillon::keys {

std::string_view provider_name(Provider p) {
  switch (p) {
    case Provider::Anthropic:
      return "anthropic";
    case Provider::OpenAI:
      return "openai";
    case Provider::Oci:
      return "oci";
  }
  return "anthropic";
}

std::optional<Provider> provider_from_name(std::string_view name) {
  for (Provider p : kProviders) {
    if (provider_name(p) == name) return p;
  }
  return std::nullopt;
}

std::optional<Provider> provider_of_model(std::string_view model_id) {
  if (model_id == "claude-haiku-5-5") return Provider::Anthropic;
  if (model_id == "gpt-6-luna") return Provider::OpenAI;
  if (model_id == "openai.gpt-oss-120b") return Provider::Oci;
  return std::nullopt;
}

std::string status_kind(const host::KeyFailure& f) {
  if (f.denied) return "denied";
  const std::int64_t n = f.status;
  return "status_" + std::to_string(n < 0 ? -n : n);
}

std::string status_kind(const Error& error) {
  return status_kind(host::key_failure_of(error).value_or(host::KeyFailure{}));
}

std::string secret_text(std::string& bytes) {
  std::string out;
  if (text::ValidUTF8(bytes)) out = std::string(text::TrimSpace(bytes));
  zeroize::zeroize_text(bytes);
  return out;
}

namespace keychain {
bool has_key_piece(std::string_view text, std::string_view key) {
  if (key.empty()) return false;
  const std::size_t n = std::min<std::size_t>(8, key.size());
  for (std::size_t i = 0; i + n <= key.size(); ++i) {
    if (text.find(key.substr(i, n)) != std::string_view::npos) return true;
  }
  return false;
}
}  // namespace keychain

std::string clean_engine_message(const json::Value* message, std::string_view fallback,
                                 std::string_view key) {
  if (message == nullptr || !message->IsString()) return std::string(fallback);
  const std::string& m = message->Str();
  if (m.empty() || m.size() > 300 || !text::ValidUTF8(m)) return std::string(fallback);
  for (std::size_t i = 0; i < m.size();) {
    const text::Rune r = text::DecodeRune(m, i);
    if (r.cp < 0x20 || (r.cp >= 0x7F && r.cp <= 0x9F)) return std::string(fallback);
    i += r.len;
  }
  if (keychain::has_key_piece(m, key)) return std::string(fallback);
  return m;
}

SummaryConfig summary_config(const json::Value& result) {
  SummaryConfig out;
  const json::Value* config = result.IsObject() ? result.FindExact("config") : nullptr;
  const json::Value* summary =
      config != nullptr && config->IsObject() ? config->FindExact("summary") : nullptr;
  if (summary == nullptr || !summary->IsObject()) return out;
  if (const json::Value* a = summary->FindExact("automatic")) out.automatic = a->IsBool() && a->AsBool();
  if (const json::Value* m = summary->FindExact("default_model"); m != nullptr && m->IsString())
    out.default_model = m->Str();
  if (const json::Value* r = summary->FindExact("oci_region")) out.oci_region = *r;
  return out;
}

std::string_view service_name(bool dev_build) {
  return dev_build ? "com.norvik.quillon.dev.keys" : "com.norvik.quillon.keys";
}

Presence presence_all(KeysState& keys) {
  Presence out;
  for (std::size_t i = 0; i < kProviders.size(); ++i) {
    const auto r = keys.store->presence(provider_name(kProviders[i]));
    if (r) {
      out.has[i] = *r;
      continue;
    }
    out.failed = true;
    keys.log->Warn("keys.presence_failed", {eventlog::field_id("provider", provider_name(kProviders[i])),
                                            eventlog::field_id("kind", status_kind(r.error()))});
  }
  return out;
}

}  // namespace quillon::keys
