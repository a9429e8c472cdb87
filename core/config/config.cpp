/*
 * Reads, checks and rewrites the JSON settings file, and checks the recordings folder. Load reads
 * the file (a missing file counts as an empty document), overlays the keys it knows on the
 * defaults and applies the recordings-folder override. Set reads the same document, merges a
 * change set into it key by key, adds config_version if absent, decodes the result to check every
 * value, and writes it indented. The ordered object keeps the file's key order and each untouched
 * value's text, so a save changes only what was asked plus white space. Load and Set both hold the
 * store's mutex, so a Set's read, merge and write never interleave with another call.
 */
#include "core/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <map>

#include "common/text/quote.h"
#include "common/text/utf8.h"
#include "core/protocol/message.h"
#include "core/store/files.h"
#include "core/store/path.h"
#include "core/store/session.h"

namespace quillon::config {

namespace {

// Error kinds for refusals: a bad value, a recordings folder tied to earlier data, and a failed
// save.
constexpr const protocol::Kind& kInvalid = protocol::KindInvalidValue;
constexpr const protocol::Kind& kForbidden = protocol::KindForbiddenRecordingsDir;
constexpr const protocol::Kind& kWriteFailed = protocol::KindConfigWriteFailed;

// Obsolete keys are listed in IgnoredKeys when present and otherwise skipped; Set leaves them in
// the file.
const std::vector<std::string_view> kObsoleteTop = {"on_stop"};
const std::vector<std::string_view> kObsoleteTranscription = {
    "model", "compute_type", "hallucination_silence_threshold", "condition_on_previous_text"};
// Keys a change set may write in each block; any other key is refused as unknown. Reading a file
// skips unknown keys without recording them.
const std::vector<std::string_view> kTranscriptionKeys = {
    "enabled",    "language",        "diarize_system",     "word_timestamps", "max_attempts",
    "vad_filter", "normalize_audio", "target_speech_dbfs", "engine"};
const std::vector<std::string_view> kSummaryKeys = {"automatic", "default_model", "oci_region"};
const std::vector<std::string_view> kUIKeys = {"ask_before_recording", "consent_language", "check_updates"};

// Builds a protocol error of the given kind with a formatted message and returns it as a plain
// Error.
template <class... Args>
Error Refuse(const protocol::Kind& kind, fmt::format_string<Args...> format, Args&&... args) {
  return protocol::Errorf(kind, format, std::forward<Args>(args)...).AsError();
}

Error Invalid(std::string_view message) { return Refuse(kInvalid, "{}", message); }

// Used in messages: {"a", "b"} gives "a, b"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string_view>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

bool Contains(const std::vector<std::string_view>& items, std::string_view s) {
  for (const auto& i : items) {
    if (i == s) return true;
  }
  return false;
}

// The ordered document: keys in file order (a repeated key keeps its first place and its last
// value), each with its value and the compact text it is written with.
struct object {
  // value is read when decoding; text is what Encode writes, so a value kept from the file keeps
  // its spelling.
  struct Entry {
    json::Value value;
    std::string text;
  };
  std::vector<std::string> keys;
  std::map<std::string, Entry> entries;

  // Null when the key is absent.
  const json::Value* Get(std::string_view key) const {
    auto it = entries.find(std::string(key));
    return it == entries.end() ? nullptr : &it->second.value;
  }
  // A new key goes to the end of keys; an existing key keeps its place and only its entry is
  // replaced, so keys never holds a duplicate.
  void Put(const std::string& key, Entry e) {
    if (!entries.contains(key)) keys.push_back(key);
    entries[key] = std::move(e);
  }
  // Compact text: keys by the encoder, values as held.
  std::string Encode() const {
    std::string out = "{";
    for (const auto& k : keys) {
      // A size above 1 means a member already follows the opening brace, so a comma is due.
      if (out.size() > 1) out += ',';
      json::AppendString(out, k, true);
      out += ':';
      out += entries.at(k).text;
    }
    out += '}';
    return out;
  }
};

// Values kept from the file are copied as they stood; only white space changes.
object FromParsed(const json::Value& v) {
  object o;
  // Members come in source order; through Put a repeated key keeps its first place and its last
  // value.
  for (const auto& m : v.Members()) {
    o.Put(m.key, {m.value, json::Compact(m.value.Source(), false)});
  }
  return o;
}

// ---- typed reading ----

std::string Q(std::string_view name) { return text::Quote(name); }

// name is the dotted setting path, used only in the message.
Result<bool> ReadBool(const json::Value& v, std::string_view name) {
  if (!v.IsBool()) return Fail(Refuse(kInvalid, "The setting {} must be true or false.", Q(name)));
  return v.AsBool();
}

Result<std::string> ReadString(const json::Value& v, std::string_view name) {
  if (!v.IsString()) return Fail(Refuse(kInvalid, "The setting {} must be a string.", Q(name)));
  return v.Str();
}

Result<std::optional<std::string>> ReadOptString(const json::Value& v, std::string_view name) {
  if (v.IsNull()) return std::optional<std::string>();
  if (!v.IsString()) return Fail(Refuse(kInvalid, "The setting {} must be a string.", Q(name)));
  // An empty string means unset, the same as null.
  if (v.Str().empty()) return std::optional<std::string>();
  return std::optional<std::string>(v.Str());
}

Result<double> ReadNumber(const json::Value& v, std::string_view name) {
  // f stays empty for a non-number, so the one check below refuses non-numbers, infinities and NaN
  // alike.
  std::optional<double> f;
  if (v.IsNumber()) f = v.Float64();
  if (!f || !std::isfinite(*f)) return Fail(Refuse(kInvalid, "The setting {} must be a number.", Q(name)));
  return *f;
}

Result<std::int64_t> ReadWhole(const json::Value& v, std::string_view name) {
  auto f = ReadNumber(v, name);
  if (!f) return Fail(f.error());
  // Refuses fractions and magnitudes above 1e9, so the cast cannot overflow: 3.0 gives 3, while
  // 2.5 and 2e9 fail.
  if (std::trunc(*f) != *f || std::fabs(*f) > 1e9) {
    return Fail(Refuse(kInvalid, "The setting {} must be a whole number.", Q(name)));
  }
  return static_cast<std::int64_t>(*f);
}

// On a type error the string's own failure is returned; a string outside allowed lists the allowed
// values.
Result<std::string> ReadOneOf(const json::Value& v, std::string_view name,
                              const std::vector<std::string_view>& allowed) {
  auto s = ReadString(v, name);
  if (!s) return s;
  if (!Contains(allowed, *s)) {
    return Fail(Refuse(kInvalid, "The setting {} must be one of {}.", Q(name), Joined(allowed)));
  }
  return s;
}

// Evaluates expr once; on failure returns its error from the enclosing function, otherwise moves
// the value into target.
#define QUILLON_READ(target, expr)    \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_) return Fail(r_.error()); \
    target = std::move(*r_);          \
  } while (0)

// Reads one transcription key into t; keys not named here, obsolete ones included, are skipped
// without error.
Status ReadTranscriptionKey(Transcription& t, std::string_view key, const json::Value& v) {
  const std::string name = "transcription." + std::string(key);
  if (key == "enabled") {
    QUILLON_READ(t.Enabled, ReadBool(v, name));
  } else if (key == "language") {
    // Null selects kAutoLanguage; any string must be a known language code.
    if (v.IsNull()) {
      t.Language = kAutoLanguage;
    } else {
      QUILLON_READ(t.Language, ReadString(v, name));
      if (FindLanguage(t.Language) == nullptr) {
        return Fail(
            Refuse(kInvalid, "The setting {} must be one of {}.", Q(name), JoinLanguageCodes(", ", true)));
      }
    }
  } else if (key == "diarize_system") {
    QUILLON_READ(t.DiarizeSystem, ReadBool(v, name));
  } else if (key == "word_timestamps") {
    QUILLON_READ(t.WordTimestamps, ReadBool(v, name));
  } else if (key == "max_attempts") {
    std::int64_t n = 0;
    QUILLON_READ(n, ReadWhole(v, name));
    // Above 100 is refused, while zero and negatives become 1: -3 and 0 give 1, 5 stays 5.
    if (n > 100) return Fail(Refuse(kInvalid, "The setting {} must be at most 100.", Q(name)));
    t.MaxAttempts = n <= 0 ? 1 : n;
  } else if (key == "vad_filter") {
    QUILLON_READ(t.VADFilter, ReadBool(v, name));
  } else if (key == "normalize_audio") {
    QUILLON_READ(t.NormalizeAudio, ReadBool(v, name));
  } else if (key == "target_speech_dbfs") {
    double d = 0;
    QUILLON_READ(d, ReadNumber(v, name));
    // The range is inclusive: -60 and 0 pass, -60.5 and 0.1 fail.
    if (d < -60 || d > 0) return Fail(Refuse(kInvalid, "The setting {} must be between -60 and 0.", Q(name)));
    t.TargetSpeechDB = d;
  } else if (key == "engine") {
    QUILLON_READ(t.Engine, ReadOneOf(v, name, kEngines));
  }
  return {};
}

Status ReadSummaryKey(Summary& s, std::string_view key, const json::Value& v) {
  const std::string name = "summary." + std::string(key);
  if (key == "automatic") {
    QUILLON_READ(s.Automatic, ReadBool(v, name));
  } else if (key == "default_model") {
    QUILLON_READ(s.DefaultModel, ReadOptString(v, name));
  } else if (key == "oci_region") {
    QUILLON_READ(s.OCIRegion, ReadOptString(v, name));
  }
  return {};
}

Status ReadUIKey(UI& u, std::string_view key, const json::Value& v) {
  const std::string name = "ui." + std::string(key);
  if (key == "ask_before_recording") {
    QUILLON_READ(u.AskBeforeRecording, ReadBool(v, name));
  } else if (key == "consent_language") {
    // Null and an empty string both clear it; a non-string or an unknown code gets the same
    // message listing the codes.
    if (v.IsNull() || (v.IsString() && v.Str().empty())) {
      u.ConsentLanguage.reset();
    } else if (v.IsString() && IsSpokenLanguage(v.Str())) {
      u.ConsentLanguage = v.Str();
    } else {
      return Fail(
          Refuse(kInvalid, "The setting {} must be one of {}.", Q(name), JoinLanguageCodes(", ", false)));
    }
  } else if (key == "check_updates") {
    QUILLON_READ(u.CheckUpdates, ReadBool(v, name));
  }
  return {};
}

// An absent block leaves target at its defaults. Obsolete keys are recorded as block.key first,
// then keys are read in file order and the first failure stops the read.
template <class Block, class ReadKey>
Status ReadBlock(const object& doc, std::string_view block, const std::vector<std::string_view>& obsolete,
                 Block& target, std::vector<std::string>& ignored, ReadKey read_key) {
  const json::Value* v = doc.Get(block);
  if (v == nullptr) return {};
  if (!v->IsObject()) return Fail(Refuse(kInvalid, "The setting {} must be an object.", Q(block)));
  // Re-reads the block as an ordered object, so a repeated key inside it is read once, with its
  // last value.
  const object o = FromParsed(*v);
  for (const auto& key : obsolete) {
    if (o.Get(key)) ignored.push_back(std::string(block) + "." + std::string(key));
  }
  for (const auto& key : o.keys) {
    if (auto st = read_key(target, key, *o.Get(key)); !st) return st;
  }
  return {};
}

// Reads the settings out of a document: defaults overlaid with what it holds.
Result<Config> Decode(const object& doc, std::string_view home) {
  // Starts from defaults so missing keys keep them; the order below is fixed, so the first bad
  // setting in that order names the error.
  Config c = Defaults(home);
  if (const json::Value* v = doc.Get("config_version"))
    QUILLON_READ(c.ConfigVersion, ReadWhole(*v, "config_version"));
  for (const auto& key : kObsoleteTop) {
    if (doc.Get(key)) c.IgnoredKeys.emplace_back(key);
  }
  if (const json::Value* v = doc.Get("recordings_dir")) {
    std::string dir;
    QUILLON_READ(dir, ReadString(*v, "recordings_dir"));
    // Only normalized here; the legacy-folder and previous-data checks run only when Set writes
    // this key.
    QUILLON_READ(c.RecordingsDir, NormalizeRecordingsDir(dir, home));
  }
  if (const json::Value* v = doc.Get("delete_audio_after_transcription")) {
    QUILLON_READ(c.DeleteAudioAfterTranscription, ReadBool(*v, "delete_audio_after_transcription"));
  }
  if (auto st = ReadBlock(doc, "transcription", kObsoleteTranscription, c.Transcription, c.IgnoredKeys,
                          ReadTranscriptionKey);
      !st) {
    return Fail(st.error());
  }
  if (auto st = ReadBlock(doc, "summary", {}, c.Summary, c.IgnoredKeys, ReadSummaryKey); !st)
    return Fail(st.error());
  if (auto st = ReadBlock(doc, "ui", {}, c.UI, c.IgnoredKeys, ReadUIKey); !st) return Fail(st.error());
  return c;
}

// Splits the cleaned path into lower-cased, non-empty parts: "/Users/Ann/Rec" gives {"users",
// "ann", "rec"}.
std::vector<std::string> Parts(std::string_view path) {
  std::vector<std::string> out;
  const std::string clean = store::CleanPath(path);
  std::string_view rest = clean;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    // Simple per-character lower-casing, not case folding: folding would also equate names such
    // as "straße" and "strasse", which are different folders.
    out.push_back(text::ToLower(part));
  }
  return out;
}

// Equal folders, or one inside the other, ignoring letter case.
bool Related(std::string_view a, std::string_view b) {
  const auto pa = Parts(a), pb = Parts(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return false;
  }
  return true;
}

}  // namespace

std::string DefaultRecordingsDir(std::string_view home) {
  return store::JoinPath({home, "Quillon Recordings"});
}

Config Defaults(std::string_view home) {
  Config c;
  c.RecordingsDir = DefaultRecordingsDir(home);
  return c;
}

// Every setting appears with its effective value, unset optional strings as null, plus the ignored
// keys, each object sorted by key.
json::Value Config::View() const {
  const auto opt = [](const std::optional<std::string>& s) {
    return s ? json::Value::String(*s) : json::Value::Null();
  };
  std::vector<json::Value> ignored;
  for (const auto& k : IgnoredKeys) ignored.push_back(json::Value::String(k));
  return json::Value::SortedObject({
      {"config_version", json::Value::Int(ConfigVersion)},
      {"recordings_dir", json::Value::String(RecordingsDir)},
      {"delete_audio_after_transcription", json::Value::Bool(DeleteAudioAfterTranscription)},
      {"transcription", json::Value::SortedObject({
                            {"enabled", json::Value::Bool(Transcription.Enabled)},
                            {"language", json::Value::String(Transcription.Language)},
                            {"diarize_system", json::Value::Bool(Transcription.DiarizeSystem)},
                            {"word_timestamps", json::Value::Bool(Transcription.WordTimestamps)},
                            {"max_attempts", json::Value::Int(Transcription.MaxAttempts)},
                            {"vad_filter", json::Value::Bool(Transcription.VADFilter)},
                            {"normalize_audio", json::Value::Bool(Transcription.NormalizeAudio)},
                            {"target_speech_dbfs", json::Value::Double(Transcription.TargetSpeechDB)},
                            {"engine", json::Value::String(Transcription.Engine)},
                        })},
      {"summary", json::Value::SortedObject({
                      {"automatic", json::Value::Bool(Summary.Automatic)},
                      {"default_model", opt(Summary.DefaultModel)},
                      {"oci_region", opt(Summary.OCIRegion)},
                  })},
      {"ui", json::Value::SortedObject({
                 {"ask_before_recording", json::Value::Bool(UI.AskBeforeRecording)},
                 {"consent_language", opt(UI.ConsentLanguage)},
                 {"check_updates", json::Value::Bool(UI.CheckUpdates)},
             })},
      {"ignored_keys", json::Value::Array(std::move(ignored))},
  });
}

std::string Config::String() const { return fmt::format("config(v{})", ConfigVersion); }

// Checks in order: blank, then a NUL byte or over 4096 bytes, then expands "~" or a leading "~/"
// (not "~name") against home, then requires an absolute path. With home "/home/u", "~/Rec" becomes
// home joined with "/Rec", then cleaned.
Result<std::string> NormalizeRecordingsDir(std::string_view folder, std::string_view home) {
  if (text::IsBlank(folder)) return Fail(Invalid("The recordings folder must not be empty."));
  if (folder.find('\0') != std::string_view::npos || folder.size() > 4096) {
    return Fail(Invalid("The recordings folder is not a valid path."));
  }
  std::string path(folder);
  if (folder == "~" || folder.starts_with("~/")) path = store::JoinPath({home, folder.substr(1)});
  if (!store::IsAbsPath(path)) return Fail(Invalid("The recordings folder must be an absolute path."));
  return store::CleanPath(path);
}

// Three fixed folders under home, plus the legacy config's recordings_dir when that file reads and
// parses; any failure there, or an empty or relative path, just leaves the fixed list.
std::vector<std::string> LegacyRoots(store::FS& fs, std::string_view home, const std::string& legacy_config) {
  std::vector<std::string> roots = {
      store::JoinPath({home, "brindle", "recordings"}),
      store::JoinPath({home, "Projects", "brindle", "recordings"}),
      store::JoinPath({home, "Projects", "brindle-beta", "recordings"}),
  };
  if (legacy_config.empty()) return roots;
  auto bytes = store::ReadFileFollow(fs, legacy_config, 0);
  if (!bytes) return roots;
  auto v = json::Parse(*bytes);
  if (!v || !v->IsObject()) return roots;
  const json::Value* dir = v->Find("recordings_dir");
  if (dir == nullptr || !dir->IsString() || dir->Str().empty()) return roots;
  std::string path = dir->Str();
  if (path == "~" || path.starts_with("~/")) path = store::JoinPath({home, std::string_view(path).substr(1)});
  if (store::IsAbsPath(path)) roots.push_back(store::CleanPath(path));
  return roots;
}

// Compares the normalized path and its resolved form against each root both as given and resolved,
// so a relation through a symbolic link on either side is still found.
Result<std::string> CheckRecordingsDir(std::string_view folder, std::string_view home,
                                       const std::vector<std::string>& roots) {
  auto norm = NormalizeRecordingsDir(folder, home);
  if (!norm) return norm;
  const std::string resolved = store::RealPath(*norm);
  for (const auto& root : roots) {
    const std::string root_resolved = store::RealPath(root);
    if (Related(*norm, root) || Related(*norm, root_resolved) || Related(resolved, root) ||
        Related(resolved, root_resolved)) {
      return Fail(
          Refuse(kForbidden,
                 "This folder is used by the previous version of Brindle (or contains it). Choose another "
                 "folder."));
    }
  }
  // An existing path that is not a folder is refused; when stat fails, the path passes this check.
  struct stat st {};
  if (::stat(norm->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Fail(Invalid("The recordings folder is not a folder."));
  }
  return norm;
}

// Refuses when the folder opens as a store with Layout 1, holds a non-folder named .menubar.log,
// or has a real subfolder with a valid ID that opens with Layout 1. An unreadable folder passes.
Status CheckNoPreviousAppData(std::shared_ptr<store::FS> fs, const std::string& folder) {
  const auto refuse = [] {
    return Fail(
        Refuse(kForbidden,
               "This folder holds recordings of the previous version of Brindle. Choose another folder."));
  };
  if (auto s = store::Open(fs, folder); s && s->Layout == 1) return refuse();
  auto entries = fs->ReadDir(folder);
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (!e.IsDir() && e.name == ".menubar.log") return refuse();
    if (e.IsDir() && !e.IsSymlink() && store::ValidID(e.name)) {
      if (auto s = store::Open(fs, store::JoinPath({folder, e.name})); s && s->Layout == 1) return refuse();
    }
  }
  return {};
}

std::unique_ptr<Store> New(Options options) { return std::make_unique<Store>(std::move(options)); }

std::string Store::Path() const { return store::JoinPath({opts_.Dir, "config.json"}); }

// The legacy roots, and so the legacy config file, are read again on each call.
Result<std::string> Store::ValidatePath(std::string_view folder) {
  return CheckRecordingsDir(folder, opts_.Home, LegacyRoots(*opts_.FS, opts_.Home, opts_.LegacyConfig));
}

// Content checks run on the normalized path, only after the path checks pass.
Result<std::string> Store::ValidateDir(std::string_view folder) {
  auto norm = ValidatePath(folder);
  if (!norm) return norm;
  if (auto st = CheckNoPreviousAppData(opts_.FS, *norm); !st) return Fail(st.error());
  return norm;
}

namespace {

// doc is the file as an ordered object, empty when the file is missing; config is its decoding.
struct Current {
  object doc;
  Config config;
};

Result<Current> ReadCurrent(const Options& opts, const std::string& path) {
  Current cur;
  auto bytes = store::ReadFileFollow(*opts.FS, path, 0);
  // A missing file gives an empty document and so the defaults; any other read error fails.
  if (!bytes) {
    if (!store::IsNotExist(bytes.error())) return Fail(Invalid("The settings file cannot be read."));
  } else {
    auto v = json::Parse(*bytes);  // white space around the object is allowed, anything else is not
    if (!v || !v->IsObject()) return Fail(Invalid("The settings file is not a valid JSON object."));
    cur.doc = FromParsed(*v);
  }
  QUILLON_READ(cur.config, Decode(cur.doc, opts.Home));
  // The override changes only the returned config, never doc, so Set never writes it to the file.
  if (!opts.RecordingsOverride.empty()) {
    QUILLON_READ(cur.config.RecordingsDir, NormalizeRecordingsDir(opts.RecordingsOverride, opts.Home));
  }
  return cur;
}

// The compact text the encoder writes for a value of a change set.
Result<std::string> EncodeChange(const json::Value& v, std::string_view name) {
  json::Writer w(true);
  w.Write(v);
  if (!w.ok()) return Fail(Refuse(kInvalid, "The setting {} is not valid.", Q(name)));
  return w.Take();
}

// Existing keys keep their place and text, changed ones are replaced in place, new ones are
// appended in sorted order. File {"enabled":true,"language":"en"} with change
// {"vad_filter":false,"enabled":false} gives {"enabled":false,"language":"en","vad_filter":false}.
// Types are checked later, by the Decode in Set.
Status MergeBlock(object& doc, const std::string& block, const json::Value& change,
                  const std::vector<std::string_view>& allowed) {
  if (!change.IsObject()) return Fail(Refuse(kInvalid, "The setting {} must be an object.", Q(block)));
  object delta = FromParsed(change);
  if (delta.keys.empty()) return Fail(Refuse(kInvalid, "There is nothing to change in {}.", Q(block)));
  object merged;
  if (const json::Value* existing = doc.Get(block)) {
    if (!existing->IsObject())
      return Fail(Refuse(kInvalid, "The setting {} in the file is not an object.", Q(block)));
    merged = FromParsed(*existing);
  }
  for (const auto& [key, entry] : delta.entries) {  // sorted by key
    if (!Contains(allowed, key)) return Fail(Invalid("Unknown setting."));
    std::string text;
    QUILLON_READ(text, EncodeChange(entry.value, block + "." + key));
    merged.Put(key, {entry.value, std::move(text)});
  }
  // Re-parsing the merged text makes the block's value match what will be written, for Decode and
  // for reading later.
  std::string text = merged.Encode();
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(Refuse(kInvalid, "The setting {} is not valid.", Q(block)));
  doc.Put(block, {std::move(*parsed), std::move(text)});
  return {};
}

}  // namespace

Result<Config> Store::Load() {
  // Held for the whole read, so Load does not interleave with a Set.
  std::lock_guard lk(mu_);
  auto cur = ReadCurrent(opts_, Path());
  if (!cur) return Fail(cur.error());
  return std::move(cur->config);
}

// Change keys are applied in sorted order, not request order; the first error ends Set with
// nothing written.
Result<Config> Store::Set(const json::Value& changes) {
  std::lock_guard lk(mu_);
  auto cur = ReadCurrent(opts_, Path());
  if (!cur) return Fail(cur.error());
  // Refused before any change, so the newer file stays as it is.
  if (cur->config.ConfigVersion > 1) {
    return Fail(Refuse(kWriteFailed,
                       "The settings file was written by a newer version of Quillon and is left unchanged."));
  }
  object doc = cur->doc;
  // A non-object change set counts as empty and is refused the same way.
  const object delta = changes.IsObject() ? FromParsed(changes) : object{};
  if (delta.keys.empty()) return Fail(Invalid("There is nothing to change."));

  for (const auto& [key, entry] : delta.entries) {  // sorted by key
    const json::Value& value = entry.value;
    if (key == "transcription") {
      if (auto st = MergeBlock(doc, key, value, kTranscriptionKeys); !st) return Fail(st.error());
    } else if (key == "summary") {
      if (auto st = MergeBlock(doc, key, value, kSummaryKeys); !st) return Fail(st.error());
    } else if (key == "ui") {
      if (auto st = MergeBlock(doc, key, value, kUIKeys); !st) return Fail(st.error());
    } else if (key == "recordings_dir") {
      // Gets the full folder checks, and the normalized path is stored, not the text given.
      if (!value.IsString()) return Fail(Refuse(kInvalid, "The setting {} must be a string.", Q(key)));
      auto dir = ValidateDir(value.Str());
      if (!dir) return Fail(dir.error());
      const json::Value stored = json::Value::String(*dir);
      std::string text;
      QUILLON_READ(text, EncodeChange(stored, key));
      doc.Put(key, {stored, std::move(text)});
    } else if (key == "delete_audio_after_transcription") {
      // Stored as given; the Decode below refuses a non-boolean.
      std::string text;
      QUILLON_READ(text, EncodeChange(value, key));
      doc.Put(key, {value, std::move(text)});
    } else {
      return Fail(Invalid("Unknown setting."));
    }
  }

  // A document without config_version gets 1, placed first; other keys keep their order.
  if (!doc.Get("config_version")) {
    object with_version;
    with_version.Put("config_version", {json::Value::Int(1), "1"});
    for (const auto& k : doc.keys) with_version.Put(k, doc.entries.at(k));
    doc = std::move(with_version);
  }

  // Decoding the merged document checks every value before anything is written; on failure the
  // file is untouched.
  Config next;
  QUILLON_READ(next, Decode(doc, opts_.Home));

  const std::string compact = doc.Encode();
  if (!json::Valid(compact)) return Fail(Refuse(kWriteFailed, "The settings could not be saved."));
  // Two-space indent with a trailing newline.
  const std::string text = json::Indent(compact, "", "  ") + "\n";
  if (auto st = store::WriteFileFollow(*opts_.FS, Path(), text); !st) {
    return Fail(Refuse(kWriteFailed, "The settings could not be saved; the previous ones are unchanged."));
  }
  // The override already normalized in ReadCurrent, so this reapplies it to match what Load
  // returns.
  if (!opts_.RecordingsOverride.empty()) {
    if (auto dir = NormalizeRecordingsDir(opts_.RecordingsOverride, opts_.Home)) next.RecordingsDir = *dir;
  }
  return next;
}

}  // namespace quillon::config
