#include "shell/update/updater.h"

#include <curl/curl.h>

#include <memory>

#include "common/text/utf8.h"
#include "shell/update/catalog.h"
#include "shell/update/minisign.h"

namespace quillon::update {
namespace {

using Kind = UpdateError::Kind;

UpdateError Of(Kind k) { return UpdateError{k, FetchKind::Network, {}}; }
UpdateError FetchFailed(const FetchError& e) {
  return UpdateError{Kind::Fetch, e.kind, std::string(e.name())};
}
UpdateError FetchFailed(const Error& e) { return FetchFailed(fetch_error_of(e)); }

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

Url ParseUrl(const std::string& text) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return u;
}

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string_view error_name(const UpdateError& e) {
  switch (e.kind) {
    case Kind::Fetch:
      return e.fetch_name.empty() ? FetchError(e.fetch).name() : std::string_view(e.fetch_name);
    case Kind::NoFeed:
      return "no_feed";
    case Kind::Manifest:
      return "manifest";
    case Kind::Signature:
      return "signature";
    case Kind::Install:
      return "install";
    case Kind::Gone:
      return "gone";
  }
  return "manifest";
}

std::variant<UpdateOffer, NoUpdate, UpdateError> Updater::evaluate(const json::Value& manifest) const {
  // The updater is configured with the endpoint as its one feed, which must be https.
  Url endpoint = ParseUrl(*c_.endpoint);
  if (!endpoint || Lower(UrlPart(endpoint.get(), CURLUPART_SCHEME).value_or("")) != "https")
    return Of(Kind::Manifest);
  Evaluation r = evaluate_manifest(manifest, c_.running_version);
  if (std::holds_alternative<NoNewer>(r)) return NoUpdate{};
  if (std::holds_alternative<ManifestInvalid>(r)) return Of(Kind::Manifest);
  return UpdateOffer{std::get<UpdateObject>(r).version, manifest};
}

std::variant<UpdateOffer, NoUpdate, UpdateError> Updater::check() {
  if (!c_.endpoint) return Of(Kind::NoFeed);
  auto client = http_client(c_.rules, kDocumentTimeout, c_.transport);
  if (!client) return FetchFailed(client.error());
  auto body = http::get(*client, c_.rules, *c_.endpoint, kDocumentCap);
  if (!body) return FetchFailed(body.error());
  if (!*body) return NoUpdate{};
  auto manifest = json::Parse(std::move(**body));
  if (!manifest) return Of(Kind::Manifest);
  return evaluate(*manifest);
}

std::variant<UpdateOffer, NoUpdate, UpdateError> Updater::restore_offer(const json::Value& manifest) {
  if (!c_.endpoint) return Of(Kind::NoFeed);
  return evaluate(manifest);
}

std::variant<UpdateObject, UpdateError> Updater::update_for_offer(const UpdateOffer& offer) const {
  if (!c_.endpoint) return Of(Kind::NoFeed);
  auto r = evaluate(offer.manifest);
  if (auto* e = std::get_if<UpdateError>(&r)) return *e;
  if (std::holds_alternative<NoUpdate>(r)) return Of(Kind::Gone);
  Evaluation object = evaluate_manifest(offer.manifest, c_.running_version);
  return std::get<UpdateObject>(std::move(object));
}

std::optional<UpdateError> Updater::verify_archive(const UpdateObject& update,
                                                   std::string_view archive) const {
  if (!c_.pubkey) return Of(Kind::Signature);
  auto comment = minisign::verify(*c_.pubkey, archive, update.signature);
  if (!comment) return Of(Kind::Signature);
  if (c_.require_signed_version) {
    // The signature states what it was made for: this version, this platform, this file. An
    // archive signed for another platform or published under another name is refused, however
    // validly signed.
    auto name = archive_file_name(update.url);
    if (!name || !archive_signed_for(*comment, update.version, *name)) return Of(Kind::Signature);
  }
  return std::nullopt;
}

std::variant<std::string, UpdateError> Updater::download(const UpdateOffer& offer) {
  auto object = update_for_offer(offer);
  if (auto* e = std::get_if<UpdateError>(&object)) return *e;
  const UpdateObject& update = std::get<UpdateObject>(object);
  auto client = http_client(c_.rules, kArchiveTimeout, c_.transport);
  if (!client) return FetchFailed(client.error());
  auto body = http::get(*client, c_.rules, update.url, kArchiveCap);
  if (!body) return FetchFailed(body.error());
  if (!*body) return FetchFailed(FetchError::http_status(204));
  if (auto bad = verify_archive(update, **body)) return *bad;
  return std::move(**body);
}

std::optional<UpdateError> Updater::install(const UpdateOffer& offer, const std::string& archive) {
  auto object = update_for_offer(offer);
  if (auto* e = std::get_if<UpdateError>(&object)) return *e;
  // Verified again here: nothing of an archive that does not verify is ever unpacked.
  if (auto bad = verify_archive(std::get<UpdateObject>(object), archive)) return *bad;
  // Nothing that cannot run here as the offered version is swapped in.
  const std::string version = std::get<UpdateObject>(object).version;
  auto runs_here = [&](const std::string& tree) { return check_new_tree(tree, version); };
  if (auto st = install_tree(c_.install_root, archive, c_.limits, runs_here); !st) return Of(Kind::Install);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> Updater::catalog_addresses() const {
  if (!c_.endpoint) return std::nullopt;
  Url base = ParseUrl(*c_.endpoint);
  if (!base) return std::nullopt;
  Url cat(curl_url_dup(base.get()));
  if (!cat || curl_url_set(cat.get(), CURLUPART_URL, "models.json", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto host_of = [](CURLU* u) { return UrlPart(u, CURLUPART_HOST); };
  auto scheme_of = [](CURLU* u) { return UrlPart(u, CURLUPART_SCHEME); };
  auto bh = host_of(base.get()), ch = host_of(cat.get());
  if (!bh || !ch || Lower(*bh) != Lower(*ch)) return std::nullopt;
  auto bs = scheme_of(base.get()), cs = scheme_of(cat.get());
  if (!bs || !cs || Lower(*bs) != Lower(*cs)) return std::nullopt;
  auto text = UrlPart(cat.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  std::string sig = *text + ".sig";
  if (!ParseUrl(sig)) return std::nullopt;
  return std::pair{*text, sig};
}

std::variant<ModelCatalog, NoUpdate, CatalogError> Updater::fetch_models_catalog() {
  const CatalogError no_key{CatalogError::Kind::NoKey, {}, {}};
  if (!c_.endpoint || !c_.pubkey) return no_key;
  auto addresses = catalog_addresses();
  if (!addresses) return no_key;
  auto client = http_client(c_.rules, kDocumentTimeout, c_.transport);
  if (!client) return CatalogError::fetch_failure(std::string(fetch_error_of(client.error()).name()));

  auto bytes = http::get(*client, c_.rules, addresses->first, kDocumentCap);
  if (!bytes) {
    const FetchError e = fetch_error_of(bytes.error());
    if (e.kind == FetchKind::Status && e.status == 404) return NoUpdate{};
    return CatalogError::fetch_failure(std::string(e.name()));
  }
  if (!*bytes) return NoUpdate{};

  auto sig = http::get(*client, c_.rules, addresses->second, kSignatureCap);
  if (!sig) {
    const FetchError e = fetch_error_of(sig.error());
    if (e.kind == FetchKind::Status && e.status == 404)
      return CatalogError{CatalogError::Kind::Signature, {}, {}};
    return CatalogError::fetch_failure(std::string(e.name()));
  }
  if (!*sig || !text::ValidUTF8(**sig)) return CatalogError{CatalogError::Kind::Signature, {}, {}};

  auto verified = catalog::verify_catalog(*c_.pubkey, **bytes, **sig);
  if (!verified) return verified.error();
  return *std::move(verified);
}

}  // namespace quillon::update
