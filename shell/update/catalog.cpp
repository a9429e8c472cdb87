/*
 * Turns a published models.json and its minisign signature into a ModelCatalog. verify_catalog
 * checks the key, the signature and its trusted "file:models.json" field, and only then does
 * CheckContent parse the JSON and apply the schema, serial and per-model rules. load_catalog_file
 * reads a stored pair through read_capped, which caps sizes and maps store failures to "disk", and
 * then runs the same verification, so a stored catalog counts only as far as it verifies on each
 * read. save_catalog_file writes the signature before the catalog, and adopted_serial and
 * use_catalog_params read values back out of a verified catalog.
 */
#include "shell/update/catalog.h"

#include <set>

#include "common/text/utf8.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "shell/update/minisign.h"
#include "shell/update/update.h"

namespace quillon::update::catalog {

namespace {

// Builds a failed Result of the given kind; this overload carries a readable message, the next one
// carries an underlying error as the cause.
std::unexpected<Error> Refuse(std::string_view kind, std::string message) {
  return Fail(CatalogError{kind, std::move(message)});
}
std::unexpected<Error> Refuse(std::string_view kind, Error cause) {
  return Fail(CatalogError{kind}.AsError(std::move(cause)));
}

// Strips the six ASCII white-space characters from both ends only, so a signature file with a
// trailing newline or leading blanks keeps the text that was signed.
std::string_view TrimAsciiSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs only on bytes whose signature has already verified. The first rule that fails decides the
// refusal, and every refusal here is of kind "format".
Result<ModelCatalog> CheckContent(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Refuse(KindFormat, "not JSON: " + doc.error().Text());
  if (!doc->IsObject()) return Refuse(KindFormat, "not a JSON object");
  const json::Value* schema = doc->Find("schema");
  // A schema that is missing or not exactly the integer 1 is refused; the tests show that "1" as
  // text and 1.0 both fail here.
  if (schema == nullptr || schema->Int64() != 1) return Refuse(KindFormat, "\"schema\" is not 1");
  const json::Value* serial = doc->Find("serial");
  if (serial == nullptr || !serial->Uint64()) {
    return Refuse(KindFormat, "\"serial\" is not a non-negative integer");
  }
  const json::Value* models = doc->Find("models");
  if (models == nullptr || !models->IsArray()) return Refuse(KindFormat, "\"models\" is not an array");
  // The count is checked before any entry is read, so exactly 32 models pass and a 33rd fails
  // without its members being examined.
  if (models->Items().size() > kMaxEntries) return Refuse(KindFormat, "more than 32 models");

  ModelCatalog catalog;
  // Holds the names seen so far; std::less<> allows lookup without building a new string.
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < models->Items().size(); ++i) {
    const json::Value& m = models->Items()[i];
    // Positions are 1-based in messages: for entries a, b, a the repeat is reported at "model 3".
    const std::string where = "model " + std::to_string(i + 1);
    if (!m.IsObject()) return Refuse(KindFormat, where + " is not an object");
    const json::Value* name = m.Find("name");
    // The 64 limit counts bytes of the string value, so a name of 64 'n' passes and one of 65
    // fails.
    if (name == nullptr || !name->IsString() || name->Str().empty() || name->Str().size() > 64) {
      return Refuse(KindFormat, where + ": \"name\" is not a text of 1 to 64 bytes");
    }
    const json::Value* version = m.Find("version");
    std::optional<std::uint64_t> v;
    // The version must be a JSON string; a bare number such as 3 leaves v empty and is refused,
    // like any text that parse_model_version rejects.
    if (version != nullptr && version->IsString()) v = parse_model_version(version->Str());
    if (!v) return Refuse(KindFormat, where + ": \"version\" is not a version number text");
    const json::Value* size = m.Find("size");
    // Size must be an unsigned integer above zero; the tests show that -5, 1.5 and "10" are
    // refused.
    const std::optional<std::uint64_t> bytes_size = size != nullptr ? size->Uint64() : std::nullopt;
    if (!bytes_size || *bytes_size == 0)
      return Refuse(KindFormat, where + ": \"size\" is not a positive integer");
    // The duplicate check comes after the field checks, so an entry that is both repeated and
    // malformed is reported for its bad field.
    if (!names.insert(name->Str()).second) {
      return Refuse(KindFormat, where + ": the name \"" + name->Str() + "\" appears twice");
    }
    catalog.entries.push_back(ModelCatalogEntry{name->Str(), *v, *bytes_size});
  }
  // The models array is kept as parsed instead of being rebuilt from entries, so unknown members
  // and number texts such as 2.50 reach the engine as signed.
  catalog.models = *models;
  // Uint64 was checked for a value above, so dereferencing it here is valid.
  catalog.serial = *serial->Uint64();
  return catalog;
}

}  // namespace

// Only a CatalogError yields a specific name; any other error and any unknown kind fall back to
// "format". A fetch failure reports the name of the wrapped fetch error, such as "too_large" or
// "refused_host".
std::string_view catalog_error_text(const Error& error) {
  const CatalogError* e = As<CatalogError>(error);
  if (e == nullptr) return KindFormat;
  if (e->Kind == KindFetch) return fetch_error_of(error).name();
  for (std::string_view kind : {KindSignature, KindNoKey, KindDisk}) {
    if (e->Kind == kind) return kind;
  }
  return KindFormat;
}

// Nine digits at most keep the value below 10^9, so the loop cannot overflow; for example "42"
// becomes 4*10+2 = 42, while "0", "01" and "+1" are refused.
std::optional<std::uint64_t> parse_model_version(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The key is parsed first, so a bad key is reported as no_key even when the signature is also bad.
// Content is parsed only after the signature and its file field pass.
Result<ModelCatalog> verify_catalog(std::string_view key_text, std::string_view bytes,
                                    std::string_view signature_text) {
  auto key = minisign::parse_public_key(key_text);
  if (!key) return Refuse(KindNoKey, key.error());
  auto sig = minisign::parse_signature(signature_text);
  if (!sig) return Refuse(KindSignature, sig.error());
  auto comment = minisign::verify(*key, *sig, bytes);
  if (!comment) return Refuse(KindSignature, comment.error());
  // The tests show "file:latest.json", "file:models.json.sig" and a field joined with a space
  // instead of a TAB are all refused.
  if (!minisign::has_field(*comment, "file:models.json")) {
    return Refuse(KindSignature, "the signature was not made for models.json");
  }
  auto catalog = CheckContent(bytes);
  if (!catalog) return catalog;
  // Keeps the exact verified bytes and the trimmed signature, so save_catalog_file can write back
  // a pair that verifies again.
  catalog->bytes = std::string(bytes);
  catalog->signature = std::string(TrimAsciiSpace(signature_text));
  return catalog;
}

Result<std::optional<ModelCatalog>> load_catalog_file(const std::string& folder, std::string_view name,
                                                      std::string_view key_text) {
  const std::string path = folder + "/" + std::string(name);
  auto bytes = read_capped(path, kCatalogCap);
  if (!bytes) return std::unexpected(bytes.error());
  // Only the catalog file decides "nothing": a lone .sig still gives an empty optional, while a
  // catalog without its .sig is a signature failure.
  if (!*bytes) return std::nullopt;
  auto signature = read_capped(path + ".sig", kSignatureCap);
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return Refuse(KindSignature, path + ".sig is missing");
  // The signature text must be UTF-8 before it reaches the minisign parser; otherwise the result
  // is a signature failure, not a disk failure.
  if (!text::ValidUTF8(**signature)) return Refuse(KindSignature, path + ".sig is not UTF-8 text");
  auto catalog = verify_catalog(key_text, **bytes, **signature);
  if (!catalog) return std::unexpected(catalog.error());
  return std::optional<ModelCatalog>(std::move(*catalog));
}

// A file of exactly `cap` bytes is accepted (the tests check both caps); one byte more gives a
// disk error whose message names the cap.
Result<std::optional<std::string>> read_capped(const std::string& path, std::size_t cap) {
  // The store's reader never follows a link at `path` and refuses anything but a regular file.
  store::OSFS fs;
  auto bytes = store::ReadFile(fs, path, static_cast<std::int64_t>(cap));
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (store::IsNotExist(bytes.error())) return std::nullopt;
  if (Is(bytes.error(), store::ErrTooLarge))
    return Refuse(KindDisk, path + " is larger than " + std::to_string(cap) + " bytes");
  return Refuse(KindDisk, bytes.error());
}

Status save_catalog_file(const std::string& folder, std::string_view name, const ModelCatalog& catalog) {
  store::OSFS fs;
  const std::string path = folder + "/" + std::string(name);
  // The newline added here is removed again by TrimAsciiSpace when the pair is loaded.
  if (auto st = store::WriteFile(fs, path + ".sig", catalog.signature + "\n"); !st) return st;
  return store::WriteFile(fs, path, catalog.bytes);
}

void remove_catalog_file(const std::string& folder, std::string_view name) {
  store::OSFS fs;
  const std::string path = folder + "/" + std::string(name);
  (void)fs.Remove(path);
  (void)fs.Remove(path + ".sig");
}

// Any failure to load, including a disk error or a missing signature, becomes none, so a caller
// cannot tell a refused file from an absent one.
std::optional<std::uint64_t> adopted_serial(const std::string& folder, std::string_view key_text) {
  auto loaded = load_catalog_file(folder, kAdoptedFile, key_text);
  if (!loaded || !*loaded) return std::nullopt;
  return (*loaded)->serial;
}

json::Value use_catalog_params(const ModelCatalog& catalog) {
  return json::Value::Object({{"serial", json::Value::Uint(catalog.serial)}, {"models", catalog.models}});
}

}  // namespace quillon::update::catalog
