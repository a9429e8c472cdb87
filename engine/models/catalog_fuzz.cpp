// Hands fuzz input to the model manager as the params of models.use_catalog, decoded leniently as
// every engine document is. Whatever the input, the catalog is either refused as a whole with
// "models: invalid catalog" and nothing changes, or every one of its entries obeys the catalog
// rules (checked here from the rules, not from the merge code), the merged list keeps the pinned
// names, order and fixed fields, and only the applied models differ from the pinned list.
// Each piece of input is also tried alone as a mirror address.
//
// The first input byte picks the form of the rest:
//   even: the params text itself;
//   odd:  pieces separated by 0xff bytes, spliced into an otherwise valid catalog (addresses
//         mostly, or the field the second byte picks), so that deep checks are reached at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "engine/models/models.h"

namespace {

using namespace quillon;
using models::CatalogEntry;
using models::Model;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

const std::vector<Model>& Pinned() {
  static const std::vector<Model> list = models::Manifest();
  return list;
}

const std::set<std::string>& Allowed() {
  static const std::set<std::string> hosts = [] {
    auto h = models::Hosts();
    return std::set<std::string>(h.begin(), h.end());
  }();
  return hosts;
}

models::Manager& TheManager() {
  static std::unique_ptr<models::Manager> m = [] {
    models::Options o;
    o.dir = "/nonexistent/models";
    o.base = Pinned();
    return models::New(std::move(o));
  }();
  return *m;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What an accepted address must look like: at most 512 bytes, https, a host of the allow-list
// written exactly, a path other than "/" that holds no "..", even once its escapes are decoded,
// and nothing that could carry user information, a port, a query, a fragment or a second meaning.
bool AddressObeysRules(const std::string& url) {
  if (url.size() > 512 || !url.starts_with("https://")) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  size_t slash = url.find('/', 8);
  if (slash == std::string::npos) return false;
  if (!Allowed().contains(url.substr(8, slash - 8))) return false;
  std::string path = url.substr(slash), decoded;
  if (path == "/") return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0) return false;
    decoded += static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2]));
    i += 2;
  }
  return decoded.find("..") == std::string::npos;
}

bool IsDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool SizeOK(std::int64_t n) { return n >= 1 && n <= 2'147'483'648; }

std::optional<std::uint64_t> Version(const std::string& v) {
  if (v.empty() || v.size() > 9 || v[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool SameModel(const Model& a, const Model& b) {
  if (a.Name != b.Name || a.Check != b.Check || a.Version != b.Version || a.License != b.License ||
      a.Kind != b.Kind || a.Optional != b.Optional || a.URLs != b.URLs ||
      a.ArchiveSHA256 != b.ArchiveSHA256 || a.ArchiveSize != b.ArchiveSize ||
      a.Files.size() != b.Files.size())
    return false;
  for (size_t i = 0; i < a.Files.size(); ++i) {
    if (a.Files[i].Path != b.Files[i].Path || a.Files[i].SHA256 != b.Files[i].SHA256 ||
        a.Files[i].Size != b.Files[i].Size)
      return false;
  }
  return true;
}

const Model* Find(const std::string& name) {
  for (const Model& m : Pinned())
    if (m.Name == name) return &m;
  return nullptr;
}

void UseCatalog(const std::vector<CatalogEntry>& entries) {
  models::Manager& mgr = TheManager();
  // The list as the last input left it: only this function changes the manager.
  static std::vector<Model> before = mgr.Models();
  auto applied = mgr.UseCatalog(entries);
  std::vector<Model> after = mgr.Models();
  Check(after.size() == before.size(), "the list keeps its length");
  if (!applied) {
    Check(Is(applied.error(), models::ErrInvalidCatalog), "a refusal is an invalid catalog");
    for (size_t i = 0; i < after.size(); ++i)
      Check(SameModel(after[i], before[i]), "a refusal changes nothing");
    return;
  }

  // Every entry of an accepted catalog obeys the rules, applied or not.
  Check(entries.size() <= 32, "at most 32 entries");
  std::set<std::string> names;
  for (const CatalogEntry& e : entries) {
    const Model* base = Find(e.name);
    Check(base != nullptr && names.insert(e.name).second, "pinned names, each once");
    Check(Version(e.version).has_value() && e.kind == base->Kind, "version and kind");
    Check(!e.urls.empty() && e.urls.size() <= 8, "1 to 8 addresses");
    for (const std::string& u : e.urls) Check(AddressObeysRules(u), "every accepted address obeys the rules");
    Check(IsDigest(e.sha256) && SizeOK(e.size), "download digest and size");
    Check(e.files.size() == base->Files.size(), "one file per pinned file");
    for (size_t i = 0; i < e.files.size(); ++i) {
      Check(e.files[i].path == base->Files[i].Path, "pinned file paths in order");
      Check(IsDigest(e.files[i].sha256) && SizeOK(e.files[i].size), "file digests and sizes");
    }
    if (e.kind == models::kKindFile)
      Check(e.files[0].sha256 == e.sha256 && e.files[0].size == e.size, "a file model is its download");
  }

  // The merge starts from the pinned list every time: applied models carry their entry, the others
  // are pinned again.
  std::set<std::string> seen;
  for (const std::string& name : *applied) Check(seen.insert(name).second, "applied names once");
  for (size_t i = 0; i < after.size(); ++i) {
    const Model& got = after[i];
    const Model& pin = Pinned()[i];
    Check(got.Name == pin.Name && got.Check == pin.Check && got.License == pin.License &&
              got.Kind == pin.Kind && got.Optional == pin.Optional,
          "names, order and fixed fields stay");
    if (!seen.contains(pin.Name)) {
      Check(SameModel(got, pin), "a model not applied has its pinned values");
      continue;
    }
    const CatalogEntry* e = nullptr;
    for (const CatalogEntry& c : entries)
      if (c.name == pin.Name) e = &c;
    Check(e != nullptr, "an applied name comes from the catalog");
    Check(*Version(e->version) > *Version(pin.Version), "only a newer version applies");
    Check(got.Version == e->version && got.URLs == e->urls && got.ArchiveSHA256 == e->sha256 &&
              got.ArchiveSize == e->size,
          "an applied model carries its entry");
    for (size_t k = 0; k < got.Files.size(); ++k)
      Check(got.Files[k].SHA256 == e->files[k].sha256 && got.Files[k].Size == e->files[k].size,
            "an applied model carries its files");
  }
  // Applied names keep the catalog's order.
  size_t at = 0;
  for (const CatalogEntry& e : entries)
    if (at < applied->size() && (*applied)[at] == e.name) ++at;
  Check(at == applied->size(), "applied names in catalog order");
  before = std::move(after);
}

// The params of models.use_catalog: {"serial": n, "models": [...]}; an undecodable params object
// is answered with invalid_params before the manager sees it.
void UseParams(std::string text) {
  auto v = json::Parse(std::move(text));
  if (!v) return;
  std::optional<std::int64_t> serial;
  std::vector<CatalogEntry> entries;
  if (!v->IsNull()) {
    if (!v->IsObject()) return;
    if (!json::ObjectReader(*v).Field("serial", serial).Field("models", entries).Finish()) return;
  }
  if (serial && *serial < 0) return;
  UseCatalog(entries);
}

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// A catalog that would be accepted, for every pinned model at version 2, with the pieces spliced
// in: `field` picks where the first piece goes, the remaining pieces become the addresses.
std::string Splice(const std::vector<std::string>& pieces, unsigned field, unsigned mask) {
  const std::string digest(64, 'a');
  std::string out = R"({"serial":7,"models":[)";
  size_t next = 0;
  bool first_entry = true;
  auto piece = [&]() -> std::string {
    if (pieces.empty()) return {};
    return pieces[next++ % pieces.size()];
  };
  for (size_t i = 0; i < Pinned().size(); ++i) {
    if ((mask & (1u << i)) == 0) continue;
    const Model& m = Pinned()[i];
    bool splice_here = first_entry && field != 0;
    std::string spliced = splice_here ? piece() : std::string();
    auto field_or = [&](unsigned f, std::string normal) {
      return splice_here && field == f ? Quote(spliced) : normal;
    };
    auto number_or = [&](unsigned f, std::string normal) {
      return splice_here && field == f && json::Valid(spliced) ? spliced : normal;
    };
    if (!first_entry) out += ',';
    first_entry = false;
    out += "{\"name\":" + field_or(1, Quote(m.Name));
    out += ",\"version\":" + field_or(2, "\"2\"");
    out += ",\"kind\":" + field_or(3, Quote(m.Kind));
    out += ",\"urls\":[";
    size_t count = pieces.empty() ? 1 : 1 + (pieces.size() - 1) % 9;
    for (size_t k = 0; k < count; ++k) {
      if (k > 0) out += ',';
      std::string u = piece();
      out += Quote(u.empty() ? "https://github.com/example/models/" + m.Name : u);
    }
    out += "],\"sha256\":" + field_or(4, Quote(digest));
    out += ",\"size\":" + number_or(5, "1000");
    out += ",\"files\":[";
    for (size_t k = 0; k < m.Files.size(); ++k) {
      if (k > 0) out += ',';
      out += "{\"path\":" + field_or(6, Quote(m.Files[k].Path));
      out += ",\"sha256\":" + field_or(7, Quote(digest));
      out += ",\"size\":" + number_or(8, "1000") + "}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    UseParams(std::string(rest));
    return 0;
  }
  unsigned field = 0, mask = 0x1f;
  if (!rest.empty()) {
    auto b = static_cast<unsigned char>(rest[0]);
    field = b % 9;
    mask = ((b / 9u) & 0x1fu) | 1u;
    rest.remove_prefix(1);
  }
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t end = rest.find('\xff', start);
    pieces.emplace_back(
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const std::string& p : pieces) {
    bool accepted = models::catalogURL(p, Allowed());
    Check(!accepted || AddressObeysRules(p), "an accepted address obeys the rules");
  }
  UseParams(Splice(pieces, field, mask));
  return 0;
}
