// The earlier product's settings: imported key by key through our settings store, so that its
// own checks decide what is accepted; and the recordings folders it may have used.
#include <algorithm>

#include "core/config/config.h"
#include "engine/migrate/internal.h"
#include "engine/migrate/migrate.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "core/store/path.h"

namespace quillon::migrate {

namespace {

const std::string_view kTopKeys[] = {"delete_audio_after_transcription"};
struct Block {
  std::string_view name;
  std::vector<std::string_view> keys;
};
const Block kBlocks[] = {
    {"transcription",
     {"enabled", "language", "diarize_system", "word_timestamps", "max_attempts", "vad_filter",
      "normalize_audio", "target_speech_dbfs"}},
    {"summary", {"automatic", "default_model", "oci_region"}},
};
const std::string_view kNeverImported[] = {"recordings_dir", "on_stop"};

// The earlier settings file (a link to a regular file is followed), parsed. Nothing when it is
// missing or not a JSON object; the read error when it cannot be read.
Result<std::optional<json::Value>> ReadLegacyConfig(store::FS& fs, const std::string& path) {
  auto bytes = store::ReadFileFollow(fs, path, kReadLimit);
  if (!bytes) {
    if (store::IsNotExist(bytes.error())) return std::optional<json::Value>();
    return Fail(bytes.error());
  }
  auto v = json::Parse(*bytes);
  if (!v || !(v->IsObject() || v->IsNull())) return std::optional<json::Value>();
  // null reads as an object without keys.
  return std::optional<json::Value>(v->IsNull() ? json::Value::Object() : std::move(*v));
}

}  // namespace

Outcome<ConfigResult> Env::ImportConfig() {
  Outcome<ConfigResult> out;
  ConfigResult& res = out.Value;
  auto old = ReadLegacyConfig(Fs(), LegacyConfigPath());
  if (!old) {
    out.Err = old.error();
    return out;
  }
  if (!*old) return out;
  const json::Value& doc = **old;
  res.Found = true;
  if (Fs().Lstat(store::JoinPath({Data, "config.json"}))) {
    res.Existing = true;
    return out;
  }

  config::Store settings(config::Options{FS, Data, Home, LegacyConfigPath(), ""});
  const auto one = [](std::string_view key, json::Value v) {
    return json::Value::Object(std::vector<json::Member>{json::Member{std::string(key), std::move(v)}});
  };
  // One key per change, so that a refused value keeps none of the others out.
  const auto apply = [&](const json::Value* raw, std::string_view block, std::string_view key) {
    if (raw == nullptr) return;
    auto value = DecodeAny(*raw);
    if (!value) return;
    const json::Value change =
        block.empty() ? one(key, std::move(*value)) : one(block, one(key, std::move(*value)));
    auto& list = settings.Set(change) ? res.Imported : res.Skipped;
    list.push_back(block.empty() ? std::string(key) : std::string(block) + "." + std::string(key));
  };
  for (std::string_view key : kTopKeys) apply(doc.FindExact(key), {}, key);
  for (const Block& block : kBlocks) {
    const json::Value* b = doc.FindExact(block.name);
    if (b == nullptr || !b->IsObject()) continue;
    for (std::string_view key : block.keys) apply(b->FindExact(key), block.name, key);
  }
  for (std::string_view key : kNeverImported) {
    if (doc.FindExact(key) != nullptr) res.Skipped.emplace_back(key);
  }
  std::sort(res.Imported.begin(), res.Imported.end());
  std::sort(res.Skipped.begin(), res.Skipped.end());
  return out;
}

std::vector<std::string> Env::OldRecordingsDirs() {
  std::vector<std::string> candidates;
  if (auto old = ReadLegacyConfig(Fs(), LegacyConfigPath()); old && *old) {
    std::string dir = JSONString((*old)->FindExact("recordings_dir"));
    if (dir == "~" || dir.starts_with("~/")) dir = store::JoinPath({Home, std::string_view(dir).substr(1)});
    if (store::IsAbsPath(dir)) candidates.push_back(store::CleanPath(dir));
  }
  // A relative WorkingDirectory would be taken against our own working folder: not the agent's.
  if (const std::string project = Agent().Project; store::IsAbsPath(project)) {
    candidates.push_back(store::JoinPath({project, "recordings"}));
  }
  for (const auto* parts :
       {"brindle/recordings", "Projects/brindle/recordings", "Projects/brindle-beta/recordings"}) {
    candidates.push_back(store::JoinPath({Home, parts}));
  }
  std::vector<std::string> found;
  for (const auto& c : candidates) {
    if (std::find(found.begin(), found.end(), c) != found.end()) continue;
    if (auto fi = Fs().Stat(c); fi && fi->IsDir()) found.push_back(c);
  }
  return found;
}

}  // namespace quillon::migrate
