/*
 * Keeps the pinned list of downloadable models, an optional replacement list behind a
 * reader/writer lock, and the checks that let a fetched catalog raise model versions. Manifest
 * returns the replacement once setOverride has stored one, else the pinned list, and Hosts derives
 * the allowed download hosts from the pinned URLs plus fixed redirect hosts. MergeCatalog takes
 * that host list and checks every catalog entry against its same-named base model. Any bad entry
 * rejects the whole catalog, and only entries with a higher version are applied. The file also
 * decodes catalog JSON, encodes progress reports and builds typed errors with fixed messages.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <shared_mutex>

#include "common/json/json.h"
#include "engine/models/models.h"
#include "core/protocol/kinds.h"

namespace quillon::models {
namespace {

// Built once on first call and then shared. The file lists give, per model, the path, digest and
// size that MergeCatalog compares position by position.
const std::vector<Model>& Pinned() {
  static const std::vector<Model> list = {
      {"silero-vad",
       "model_vad",
       "1",
       "MIT",
       std::string(kKindFile),
       false,
       {"https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
        "https://api.github.com/repos/k2-fsa/sherpa-onnx/releases/assets/271935959"},
       "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6",
       643854,
       {{"silero_vad.onnx", "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6", 643854}}},
      {"pyannote-seg-3-0",
       "model_segmentation",
       "1",
       "MIT",
       std::string(kKindTarBz2),
       false,
       {"https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
        "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
        "https://api.github.com/repos/k2-fsa/sherpa-onnx/releases/assets/197666131"},
       "24615ee884c897d9d2ba09bb4d30da6bb1b15e685065962db5b02e76e4996488",
       6958444,
       {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
         "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079", 5992913},
        {"sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx",
         "d582f4b4c6b48205de7e0643c57df0df5615a3c176189be3fc461e9d18827b5d", 1540506},
        {"sherpa-onnx-pyannote-segmentation-3-0/LICENSE",
         "14d7016ad68e7394d6e6b78d96cc2ae431c905287b89674cfdf021e79e62b8ba", 1061}}},
      {"campplus",
       "model_speakers",
       "1",
       "Apache-2.0",
       std::string(kKindFile),
       false,
       {"https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
        "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
        "https://huggingface.co/csukuangfj/speaker-embedding-models/resolve/"
        "0743f301363dec56491a490f6d6cbc9d67f9a3bf/"
        "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"},
       "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2",
       28281164,
       {{"3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
         "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2", 28281164}}},
      {"whisper-large-v3-turbo-q5_0",
       "model_whisper",
       "1",
       "MIT",
       std::string(kKindFile),
       false,
       {"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
        "https://huggingface.co/ggerganov/whisper.cpp/resolve/98aa99a0a9db05ae2342309f5096248665f7cba3/"
        "ggml-large-v3-turbo-q5_0.bin"},
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
       574041195,
       {{"ggml-large-v3-turbo-q5_0.bin", "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
         574041195}}},
      {"parakeet-v3-int8",
       "model_parakeet",
       "1",
       "CC-BY-4.0",
       std::string(kKindTarBz2),
       true,
       {"https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
        "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2"},
       "5793d0fd397c5778d2cf2126994d58e9d56b1be7c04d13c7a15bb1b4eafb16bf",
       487170055,
       {{"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx",
         "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247", 652184281},
        {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/decoder.int8.onnx",
         "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e", 11845275},
        {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/joiner.int8.onnx",
         "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3", 6355277},
        {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt",
         "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93939}}},
  };
  return list;
}

// Where the pinned mirrors send their downloads.
constexpr std::string_view kRedirectHosts[] = {"release-assets.githubusercontent.com", "us.aws.cdn.hf.co"};

// Upper bound for any size in a catalog, 2^31 bytes; SizeInRange also demands at least one byte.
constexpr std::int64_t kMaxCatalogSize = 2'147'483'648;
// More entries than this rejects the catalog outright, before any entry is checked.
constexpr size_t kMaxCatalogEntries = 32;

// Guards g_override: Manifest reads it under a shared lock and setOverride writes it under an
// exclusive one.
std::shared_mutex g_override_mu;
std::optional<std::vector<Model>> g_override;

// Accepts exactly 64 lowercase hex characters, so an uppercase digest is refused even though
// HexValue reads uppercase.
bool IsDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool SizeInRange(std::int64_t n) { return n >= 1 && n <= kMaxCatalogSize; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt for a '%' not followed by two hex digits, e.g. "/a%2" or "/a%zz"; "/%2e%2e"
// decodes to "/..", which catalogURL then refuses.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both s[i+1] and s[i+2] must lie inside s; for "%41" at the very end, i+2 is the last index,
    // so it still decodes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// Reads the listed fields through ObjectReader; Finish reports any failure under the given type
// label.
quillon::Status Decode(const json::Value& v, CatalogFile& f) {
  return json::ObjectReader(v, "models.CatalogFile")
      .Field("path", f.path)
      .Field("sha256", f.sha256)
      .Field("size", f.size)
      .Finish();
}

quillon::Status Decode(const json::Value& v, CatalogEntry& e) {
  return json::ObjectReader(v, "models.CatalogEntry")
      .Field("name", e.name)
      .Field("version", e.version)
      .Field("kind", e.kind)
      .Field("urls", e.urls)
      .Field("sha256", e.sha256)
      .Field("size", e.size)
      .Field("files", e.files)
      .Finish();
}

// Writes name and state always and each optional field only when set, so unknown counts are left
// out rather than written as zero.
std::string Progress::Encode() const {
  json::Writer w;
  w.BeginObject().Key("name").String(name).Key("state").String(state);
  if (bytes_done) w.Key("bytes_done").Int(*bytes_done);
  if (bytes_total) w.Key("bytes_total").Int(*bytes_total);
  if (error_kind) w.Key("error_kind").String(*error_kind);
  if (message) w.Key("message").String(*message);
  w.EndObject();
  return w.Take();
}

// Each helper pairs a protocol error kind with its message; only Internal and DiskFull take
// varying text.
quillon::Error Canceled() { return Error(protocol::KindCanceled.Name, std::string(kMsgCanceled)); }
quillon::Error NetworkError() { return Error(protocol::KindNetworkError.Name, std::string(kMsgNetwork)); }
quillon::Error Damaged() { return Error(protocol::KindDownloadDamaged.Name, std::string(kMsgDamaged)); }
quillon::Error Unavailable() {
  return Error(protocol::KindDownloadUnavailable.Name, std::string(kMsgUnavailable));
}
quillon::Error Internal(std::string_view message) {
  return Error(protocol::KindInternalError.Name, std::string(message));
}
quillon::Error DiskFull(std::int64_t bytes) {
  return Error(protocol::KindDiskFull.Name,
               fmt::format("Not enough free space: {} needed", FormatNeed(bytes)));
}

std::string FormatNeed(std::int64_t bytes) {
  // Rounds up to tenths of a decimal gigabyte (10^8 bytes) with a floor of 0.1: 1,500,000,000
  // gives 15, "1.5 GB"; one byte more gives 16, "1.6 GB"; zero or negative gives "0.1 GB".
  std::int64_t tenths = bytes <= 0 ? 0 : (bytes + 99'999'999) / 100'000'000;
  if (tenths < 1) tenths = 1;
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

// Returns a copy made under the lock, so the caller's list stays stable if setOverride runs later.
std::vector<Model> Manifest() {
  std::shared_lock lock(g_override_mu);
  return g_override ? *g_override : Pinned();
}

void setOverride(std::vector<Model> list) {
  std::unique_lock lock(g_override_mu);
  g_override = std::move(list);
}

// Reads the pinned list, not the override, so storing an override does not change the allowed
// hosts. The set sorts and deduplicates, and non-https URLs add nothing.
std::vector<std::string> Hosts() {
  std::set<std::string> hosts;
  for (const Model& m : Pinned()) {
    for (const std::string& u : m.URLs) {
      if (!u.starts_with("https://")) continue;
      std::string_view rest = std::string_view(u).substr(8);
      hosts.insert(std::string(rest.substr(0, rest.find('/'))));
    }
  }
  for (std::string_view h : kRedirectHosts) hosts.insert(std::string(h));
  return {hosts.begin(), hosts.end()};
}

std::optional<std::uint64_t> versionNumber(std::string_view v) {
  // Only canonical positive integers of up to nine digits pass, so the value cannot overflow, and
  // "0", "01" and "1.2" are all refused.
  if (v.empty() || v.size() > 9 || v[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// True only for an https URL of at most 512 characters whose host exactly matches an allowed entry
// and whose path is more than "/" and free of ".." even after percent-decoding.
bool catalogURL(std::string_view url, const std::set<std::string>& allowed) {
  if (url.size() > 512) return false;
  // Refusing query, fragment, userinfo, backslash and whitespace up front keeps the host split
  // below unambiguous.
  if (url.find_first_of(std::string_view("?#@\\ \t\r\n")) != std::string_view::npos) return false;
  if (!url.starts_with("https://")) return false;
  // What a strict address parser would refuse: control characters and broken escapes.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  std::string_view rest = url.substr(8);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return false;
  // A port (or an IPv6 literal, which no allowed host is) and escapes in the host are refused:
  // the host must be written exactly as in the list.
  if (authority.find(':') != std::string_view::npos || authority.find('%') != std::string_view::npos ||
      authority.find('[') != std::string_view::npos)
    return false;
  // Exact, case-sensitive match against the allowed set.
  if (!allowed.contains(std::string(authority))) return false;
  if (path.empty() || path == "/") return false;
  auto decoded = PercentDecode(path);
  // Any ".." in the decoded path refuses the URL, so "/a/%2E%2E/b" fails and so does "/v1..2".
  if (!decoded || decoded->find("..") != std::string::npos) return false;
  return true;
}

// Updates a copy of base, and every check returns Fail, so a bad entry part-way through discards
// earlier updates: the caller gets every qualifying update or an error.
Result<MergeResult> MergeCatalog(const std::vector<Model>& base, const std::vector<CatalogEntry>& entries,
                                 const std::vector<std::string>& allowed_hosts) {
  if (entries.size() > kMaxCatalogEntries) return Fail(ErrInvalidCatalog);
  std::set<std::string> allowed(allowed_hosts.begin(), allowed_hosts.end());
  MergeResult out;
  out.models = base;
  std::map<std::string, size_t> index;
  // Indices match base because out.models starts as its copy; with duplicate names, emplace keeps
  // the first.
  for (size_t i = 0; i < out.models.size(); ++i) index.emplace(out.models[i].Name, i);
  std::set<std::string> seen;
  for (const CatalogEntry& e : entries) {
    auto it = index.find(e.name);
    // An unknown name, or a second entry for the same name, fails the catalog.
    if (it == index.end() || !seen.insert(e.name).second) return Fail(ErrInvalidCatalog);
    const Model& b = base[it->second];
    auto version = versionNumber(e.version);
    // The kind must equal the base model's, so an entry cannot switch between single file and
    // archive.
    if (!version || e.kind != b.Kind) return Fail(ErrInvalidCatalog);
    if (e.urls.empty() || e.urls.size() > 8) return Fail(ErrInvalidCatalog);
    for (const std::string& u : e.urls)
      if (!catalogURL(u, allowed)) return Fail(ErrInvalidCatalog);
    if (!IsDigest(e.sha256) || !SizeInRange(e.size)) return Fail(ErrInvalidCatalog);
    // The file list must have the base's length and the same path at each position; only digests
    // and sizes may change.
    if (e.files.size() != b.Files.size()) return Fail(ErrInvalidCatalog);
    for (size_t i = 0; i < e.files.size(); ++i) {
      const CatalogFile& f = e.files[i];
      if (f.path != b.Files[i].Path || !IsDigest(f.sha256) || !SizeInRange(f.size))
        return Fail(ErrInvalidCatalog);
    }
    // For a single-file model the archive and its one file are the same bytes, so their digest and
    // size must agree.
    if (e.kind == kKindFile && (e.files[0].sha256 != e.sha256 || e.files[0].size != e.size))
      return Fail(ErrInvalidCatalog);
    auto base_version = versionNumber(b.Version);
    // A valid entry that is not newer is skipped silently, e.g. version "1" against pinned "1". If
    // the base version does not parse, any valid entry applies.
    if (base_version && *version <= *base_version) continue;
    // Only version, URLs, archive digest and size, and files change; every other base field is
    // kept.
    Model& m = out.models[it->second];
    m.Version = e.version;
    m.URLs = e.urls;
    m.ArchiveSHA256 = e.sha256;
    m.ArchiveSize = e.size;
    m.Files.clear();
    for (const CatalogFile& f : e.files) m.Files.push_back(File{f.path, f.sha256, f.size});
    // applied lists the updated names in catalog order.
    out.applied.push_back(e.name);
  }
  return out;
}

}  // namespace quillon::models
