#include "shell/update/catalog.h"

#include <set>

#include "common/text/utf8.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "shell/update/minisign.h"

namespace quillon::update::catalog {

namespace {

using Kind = CatalogError::Kind;

std::unexpected<CatalogError> Refuse(Kind kind, std::string message) {
  return std::unexpected(CatalogError{kind, {}, std::move(message)});
}

std::string_view TrimAsciiSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

CatalogResult<ModelCatalog> CheckContent(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Refuse(Kind::Format, "not JSON: " + doc.error().Text());
  if (!doc->IsObject()) return Refuse(Kind::Format, "not a JSON object");
  const json::Value* schema = doc->Find("schema");
  if (schema == nullptr || schema->Int64() != 1) return Refuse(Kind::Format, "\"schema\" is not 1");
  const json::Value* serial = doc->Find("serial");
  if (serial == nullptr || !serial->Uint64()) {
    return Refuse(Kind::Format, "\"serial\" is not a non-negative integer");
  }
  const json::Value* models = doc->Find("models");
  if (models == nullptr || !models->IsArray()) return Refuse(Kind::Format, "\"models\" is not an array");
  if (models->Items().size() > kMaxEntries) return Refuse(Kind::Format, "more than 32 models");

  ModelCatalog catalog;
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < models->Items().size(); ++i) {
    const json::Value& m = models->Items()[i];
    const std::string where = "model " + std::to_string(i + 1);
    if (!m.IsObject()) return Refuse(Kind::Format, where + " is not an object");
    const json::Value* name = m.Find("name");
    if (name == nullptr || !name->IsString() || name->Str().empty() || name->Str().size() > 64) {
      return Refuse(Kind::Format, where + ": \"name\" is not a text of 1 to 64 bytes");
    }
    const json::Value* version = m.Find("version");
    std::optional<std::uint64_t> v;
    if (version != nullptr && version->IsString()) v = parse_model_version(version->Str());
    if (!v) return Refuse(Kind::Format, where + ": \"version\" is not a version number text");
    const json::Value* size = m.Find("size");
    const std::optional<std::uint64_t> bytes_size = size != nullptr ? size->Uint64() : std::nullopt;
    if (!bytes_size || *bytes_size == 0)
      return Refuse(Kind::Format, where + ": \"size\" is not a positive integer");
    if (!names.insert(name->Str()).second) {
      return Refuse(Kind::Format, where + ": the name \"" + name->Str() + "\" appears twice");
    }
    catalog.entries.push_back(ModelCatalogEntry{name->Str(), *v, *bytes_size});
  }
  catalog.models = *models;
  catalog.serial = *serial->Uint64();
  return catalog;
}

}  // namespace

CatalogError CatalogError::fetch_failure(std::string name) {
  return CatalogError{Kind::Fetch, std::move(name), {}};
}

std::string catalog_error_text(const CatalogError& error) {
  switch (error.kind) {
    case Kind::Fetch:
      return error.fetch;
    case Kind::Signature:
      return "signature";
    case Kind::Format:
      return "format";
    case Kind::NoKey:
      return "no_key";
    case Kind::Disk:
      return "disk";
  }
  return "format";
}

std::optional<std::uint64_t> parse_model_version(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

CatalogResult<ModelCatalog> verify_catalog(std::string_view key_text, std::string_view bytes,
                                           std::string_view signature_text) {
  auto key = minisign::parse_public_key(key_text);
  if (!key) return Refuse(Kind::NoKey, key.error().Text());
  auto sig = minisign::parse_signature(signature_text);
  if (!sig) return Refuse(Kind::Signature, sig.error().Text());
  auto comment = minisign::verify(*key, *sig, bytes);
  if (!comment) return Refuse(Kind::Signature, comment.error().Text());
  if (!minisign::has_field(*comment, "file:models.json")) {
    return Refuse(Kind::Signature, "the signature was not made for models.json");
  }
  auto catalog = CheckContent(bytes);
  if (!catalog) return catalog;
  catalog->bytes = std::string(bytes);
  catalog->signature = std::string(TrimAsciiSpace(signature_text));
  return catalog;
}

CatalogResult<std::optional<ModelCatalog>> load_catalog_file(const std::string& folder, std::string_view name,
                                                             std::string_view key_text) {
  const std::string path = folder + "/" + std::string(name);
  auto bytes = read_capped(path, kCatalogCap);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto signature = read_capped(path + ".sig", kSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return Refuse(Kind::Signature, path + ".sig is missing");
  if (!text::ValidUTF8(**signature)) return Refuse(Kind::Signature, path + ".sig is not UTF-8 text");
  auto catalog = verify_catalog(key_text, **bytes, **signature);
  if (!catalog) return std::unexpected(catalog.error());
  return std::optional<ModelCatalog>(std::move(*catalog));
}

CatalogResult<std::optional<std::string>> read_capped(const std::string& path, std::size_t cap) {
  // The store's reader never follows a link at `path` and refuses anything but a regular file.
  store::OSFS fs;
  auto bytes = store::ReadFile(fs, path, static_cast<std::int64_t>(cap));
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (store::IsNotExist(bytes.error())) return std::nullopt;
  if (Is(bytes.error(), store::ErrTooLarge))
    return Refuse(Kind::Disk, path + " is larger than " + std::to_string(cap) + " bytes");
  return Refuse(Kind::Disk, bytes.error().Text());
}

Status save_catalog_file(const std::string& folder, std::string_view name, const ModelCatalog& catalog) {
  store::OSFS fs;
  const std::string path = folder + "/" + std::string(name);
  if (auto st = store::WriteFile(fs, path + ".sig", catalog.signature + "\n"); !st) return st;
  return store::WriteFile(fs, path, catalog.bytes);
}

void remove_catalog_file(const std::string& folder, std::string_view name) {
  store::OSFS fs;
  const std::string path = folder + "/" + std::string(name);
  (void)fs.Remove(path);
  (void)fs.Remove(path + ".sig");
}

std::optional<std::uint64_t> adopted_serial(const std::string& folder, std::string_view key_text) {
  auto loaded = load_catalog_file(folder, kAdoptedFile, key_text);
  if (!loaded || !*loaded) return std::nullopt;
  return (*loaded)->serial;
}

json::Value use_catalog_params(const ModelCatalog& catalog) {
  return json::Value::Object({{"serial", json::Value::Uint(catalog.serial)}, {"models", catalog.models}});
}

}  // namespace quillon::update::catalog
