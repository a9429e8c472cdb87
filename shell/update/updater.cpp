/*
 * Finds a newer release in the endpoint's manifest, downloads and verifies its archive, installs
 * it, and fetches the signed model catalog. Each step that takes an offer evaluates its stored
 * manifest again against the running version, through evaluate. An offer that is no longer newer
 * therefore fails as Gone. Both download and install check the archive's minisign signature, and
 * install swaps in a tree only when check_new_tree accepts it. Failures are UpdateError values
 * named by their kind, with the error beneath them chained as the cause. The catalog path uses
 * CatalogError kinds instead.
 */
#include "shell/update/updater.h"

#include <curl/curl.h>

#include <memory>

#include "common/text/utf8.h"
#include "core/netx/url.h"
#include "shell/update/catalog.h"
#include "shell/update/install.h"
#include "shell/update/minisign.h"
#include "shell/update/replaceable.h"

namespace quillon::update {
namespace {

// The first form carries no cause. The second chains the error beneath it, so that error_name and
// fetch_error_of can still see a fetch failure under it.
std::unexpected<Error> Refuse(std::string_view kind) { return Fail(UpdateError{kind}); }
std::unexpected<Error> Refuse(std::string_view kind, Error cause) {
  return Fail(UpdateError{kind}.AsError(std::move(cause)));
}
std::unexpected<Error> FetchFailed(Error cause) { return Refuse(KindFetch, std::move(cause)); }
std::unexpected<Error> CatalogFailed(std::string_view kind) { return Fail(CatalogError{kind}); }
std::unexpected<Error> CatalogFetchFailed(Error cause) {
  return Fail(CatalogError{catalog::KindFetch}.AsError(std::move(cause)));
}

// CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the caller refuses a non-https endpoint
// itself. A failed parse gives null.
netx::UrlPtr ParseUrl(const std::string& text) {
  netx::UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return u;
}

}  // namespace

Result<std::optional<UpdateOffer>> Updater::evaluate(const json::Value& manifest) const {
  // The updater is configured with the endpoint as its one feed, which must be https.
  netx::UrlPtr endpoint = ParseUrl(*c_.endpoint);
  // The scheme is compared in lower case, so "HTTPS" passes. A URL with no scheme compares as ""
  // and is refused as a manifest failure.
  if (!endpoint || text::AsciiLower(netx::UrlPart(endpoint.get(), CURLUPART_SCHEME).value_or("")) != "https")
    return Refuse(KindManifest);
  Evaluation r = evaluate_manifest(manifest, c_.running_version);
  // Having nothing newer is a result with no offer, not an error.
  if (std::holds_alternative<NoNewer>(r)) return std::nullopt;
  if (std::holds_alternative<ManifestInvalid>(r)) return Refuse(KindManifest);
  return UpdateOffer{std::get<UpdateObject>(r).version, manifest};
}

Result<std::optional<UpdateOffer>> Updater::check() {
  if (!c_.endpoint) return Refuse(KindNoFeed);
  auto client = http_client(c_.rules, kDocumentTimeout, c_.transport);
  if (!client) return FetchFailed(client.error());
  auto body = http::get(*client, c_.rules, *c_.endpoint, kDocumentCap);
  if (!body) return FetchFailed(body.error());
  // A get that returns no body means no offer. download treats the same case as a fetch failure.
  if (!*body) return std::nullopt;
  auto manifest = json::Parse(std::move(**body));
  if (!manifest) return Refuse(KindManifest);
  return evaluate(*manifest);
}

Result<std::optional<UpdateOffer>> Updater::restore_offer(const json::Value& manifest) {
  if (!c_.endpoint) return Refuse(KindNoFeed);
  return evaluate(manifest);
}

Result<UpdateObject> Updater::update_for_offer(const UpdateOffer& offer) const {
  if (!c_.endpoint) return Refuse(KindNoFeed);
  auto r = evaluate(offer.manifest);
  if (!r) return Fail(r.error());
  if (!*r) return Refuse(KindGone);
  // The manifest is evaluated a second time to get the UpdateObject. The evaluate call just before
  // has already returned an offer for this manifest, so std::get finds that alternative.
  Evaluation object = evaluate_manifest(offer.manifest, c_.running_version);
  return std::get<UpdateObject>(std::move(object));
}

Status Updater::verify_archive(const UpdateObject& update, std::string_view archive) const {
  // Without a configured public key, every archive is refused.
  if (!c_.pubkey) return Refuse(KindSignature);
  auto comment = minisign::verify(*c_.pubkey, archive, update.signature);
  if (!comment) return Refuse(KindSignature, comment.error());
  if (c_.require_signed_version) {
    // The signature states what it was made for: this version, this platform, this file. An
    // archive signed for another platform or published under another name is refused, however
    // validly signed.
    auto name = archive_file_name(update.url);
    // The file name comes from the archive's URL. When archive_signed_for holds, the comment's
    // version field equals the offer's version, its platform field equals kPlatform, and its file
    // field equals that name. For example, ".../quillon-0.4.0-linux-x86_64.tar.bz2" needs
    // "file:quillon-0.4.0-linux-x86_64.tar.bz2".
    if (!name || !archive_signed_for(*comment, update.version, *name)) return Refuse(KindSignature);
  }
  return {};
}

Result<std::string> Updater::download(const UpdateOffer& offer) {
  // An archive that could never be installed is not fetched, each time the person asks again.
  if (auto st = check_install_folder(c_.install_root); !st) return Fail(st.error());
  if (auto st = check_replaceable(c_.install_root, c_.package_db); !st)
    return Refuse(KindInstall, st.error());
  auto update = update_for_offer(offer);
  if (!update) return Fail(update.error());
  auto client = http_client(c_.rules, kArchiveTimeout, c_.transport);
  if (!client) return FetchFailed(client.error());
  auto body = http::get(*client, c_.rules, update->url, kArchiveCap);
  if (!body) return FetchFailed(body.error());
  // A get that returns no body is reported as a fetch failure with status 204.
  if (!*body) return FetchFailed(FetchError::http_status(204));
  // Only bytes that verify are returned. install still verifies them again before it unpacks
  // anything.
  if (auto verified = verify_archive(*update, **body); !verified) return Fail(verified.error());
  return std::move(**body);
}

Status Updater::install(const UpdateOffer& offer, const std::string& archive) {
  auto update = update_for_offer(offer);
  if (!update) return Fail(update.error());
  // Verified again here: nothing of an archive that does not verify is ever unpacked.
  if (auto verified = verify_archive(*update, archive); !verified) return Fail(verified.error());
  // Nothing that cannot run here as the offered version is swapped in.
  const std::string version = update->version;
  // The lambda captures the local copy of the version by reference, so that copy must outlive the
  // call to install_tree.
  auto runs_here = [&](const std::string& tree) { return check_new_tree(tree, version); };
  if (auto st = install_tree(c_.install_root, archive, c_.limits, runs_here, c_.package_db); !st) {
    // A folder shared with others is a reason of its own, which the person is told.
    if (const UpdateError* e = As<UpdateError>(st.error()); e != nullptr && e->Kind == KindSharedFolder)
      return Fail(st.error());
    // Every other failure from install_tree is wrapped as an install failure, with the original
    // error as its cause.
    return Refuse(KindInstall, st.error());
  }
  return {};
}

bool Updater::can_install() { return can_replace_tree(c_.install_root, c_.package_db); }

std::optional<std::pair<std::string, std::string>> Updater::catalog_addresses() const {
  if (!c_.endpoint) return std::nullopt;
  netx::UrlPtr base = ParseUrl(*c_.endpoint);
  if (!base) return std::nullopt;
  netx::UrlPtr cat(curl_url_dup(base.get()));
  if (!cat || curl_url_set(cat.get(), CURLUPART_URL, "models.json", CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto host_of = [](CURLU* u) { return netx::UrlPart(u, CURLUPART_HOST); };
  auto scheme_of = [](CURLU* u) { return netx::UrlPart(u, CURLUPART_SCHEME); };
  auto bh = host_of(base.get()), ch = host_of(cat.get());
  if (!bh || !ch || text::AsciiLower(*bh) != text::AsciiLower(*ch)) return std::nullopt;
  auto bs = scheme_of(base.get()), cs = scheme_of(cat.get());
  if (!bs || !cs || text::AsciiLower(*bs) != text::AsciiLower(*cs)) return std::nullopt;
  auto text = netx::UrlPart(cat.get(), CURLUPART_URL);
  if (!text) return std::nullopt;
  std::string sig = *text + ".sig";
  if (!ParseUrl(sig)) return std::nullopt;
  return std::pair{*text, sig};
}

Result<std::optional<ModelCatalog>> Updater::fetch_models_catalog() {
  if (!c_.endpoint || !c_.pubkey) return CatalogFailed(catalog::KindNoKey);
  auto addresses = catalog_addresses();
  // A catalog address that cannot be derived is reported with the same kind as a missing key.
  if (!addresses) return CatalogFailed(catalog::KindNoKey);
  auto client = http_client(c_.rules, kDocumentTimeout, c_.transport);
  if (!client) return CatalogFetchFailed(client.error());

  // The catalog and its signature are fetched over the same client, with the document timeout.
  auto bytes = http::get(*client, c_.rules, addresses->first, kDocumentCap);
  if (!bytes) {
    const FetchError e = fetch_error_of(bytes.error());
    // A 404 for the catalog means the server has none. That is no catalog, not a failure.
    if (e.kind == FetchKind::Status && e.status == 404) return std::nullopt;
    return CatalogFetchFailed(bytes.error());
  }
  if (!*bytes) return std::nullopt;

  auto sig = http::get(*client, c_.rules, addresses->second, kSignatureCap);
  if (!sig) {
    const FetchError e = fetch_error_of(sig.error());
    // A catalog whose signature returns 404, is empty, or is not UTF-8 fails as a signature
    // failure, not a fetch failure.
    if (e.kind == FetchKind::Status && e.status == 404) return CatalogFailed(catalog::KindSignature);
    return CatalogFetchFailed(sig.error());
  }
  if (!*sig || !text::ValidUTF8(**sig)) return CatalogFailed(catalog::KindSignature);

  auto verified = catalog::verify_catalog(*c_.pubkey, **bytes, **sig);
  // Errors from verify_catalog are already CatalogError values, so they pass through unchanged.
  if (!verified) return Fail(verified.error());
  return std::optional<ModelCatalog>(*std::move(verified));
}

}  // namespace quillon::update
