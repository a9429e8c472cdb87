/*
 * Exercises the updater against a fake site and the catalog hand-over against a fake engine. The
 * `UpdaterTest` fixture makes a fresh key pair and a runnable install archive, serves the archive
 * at `kArchivePath`, and gives each test a config whose rules and transport reach only that site,
 * with the running version at 0.3.0 so a 0.4.0 manifest is newer. Tests register answers with
 * `site_.On` and build a new `Updater` for each case, so no state carries over between cases.
 * Offers are often built directly from manifest text, which lets download and install run with no
 * manifest request.
 */
#include "shell/update/updater.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/update/services.h"
#include "shell/update/update_testutil.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::update {
namespace {

namespace fs = std::filesystem;
namespace sign = fixtures::minisign;
using testutil::Conn;
using testutil::HttpRequest;
using testutil::Site;
using testutil::Slurp;

constexpr char kLatest[] = "/quillon/linux/x86_64/latest.json";
constexpr char kArchivePath[] = "/quillon/quillon-0.4.0.tar.gz";
// The catalog and its signature sit in the same folder as `latest.json`;
// `AddressesBesideTheManifest` expects exactly these two addresses.
constexpr char kCatalog[] = "/quillon/linux/x86_64/models.json";
constexpr char kCatalogSig[] = "/quillon/linux/x86_64/models.json.sig";

// Sorted so comparisons do not depend on directory order; tests use it to show that nothing, such
// as a staging folder or `.quillon.previous`, was left beside the tree.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The failure's kind; empty when the operation did not fail.
template <class T>
std::string KindOf(const Result<T>& r) {
  // Success gives an empty string, so comparing against "" asserts that the call succeeded.
  if (r) return "";
  const UpdateError* e = quillon::As<UpdateError>(r.error());
  // A failure that is not an `UpdateError` yields a prefixed text, so a mismatched expectation
  // prints what actually failed.
  return e != nullptr ? e->Kind : "not an update error: " + r.error().Text();
}

// The failure's logged name; empty when the operation did not fail.
template <class T>
std::string NameOf(const Result<T>& r) {
  // The logged name can be finer than the kind: a refused fetch is named "refused_host", not by
  // its update kind.
  return r ? "" : std::string(error_name(r.error()));
}

// The offer that a check or a restore made.
UpdateOffer OfferOf(const Result<std::optional<UpdateOffer>>& r) {
  // EXPECT rather than ASSERT, so the test goes on; the default offer returned below makes later
  // checks fail instead of dereferencing an empty result.
  EXPECT_TRUE(r && *r) << (r ? "no update" : r.error().Text());
  return r && *r ? **r : UpdateOffer{};
}

// "catalog", "none", or the failure's logged name.
std::string CatalogOutcome(const Result<std::optional<ModelCatalog>>& r) {
  // Failures map to their text, for example "no_key" or "signature".
  if (!r) return std::string(catalog::catalog_error_text(r.error()));
  return r->has_value() ? "catalog" : "none";
}

std::string Beside(const std::string& name) {
  // Finds helper programs built next to the test binary through the Linux `/proc/self/exe` link.
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// An install tree whose programs run here: the fake shell answers "--version" with `release`. With
// a machine given, the programs' ELF header names that processor instead (an arm64 build).
std::vector<testutil::TarEntry> RunnableTree(const std::string& release, std::uint16_t machine = 0) {
  std::string program = Slurp(Beside("update_fake_shell"));
  if (machine != 0) {
    // Bytes 18 and 19 of an ELF header hold `e_machine`, written low byte first; `EM_AARCH64`
    // (183) becomes 0xB7 then 0x00.
    program[18] = static_cast<char>(machine & 0xFF);
    program[19] = static_cast<char>(machine >> 8);
  }
  // The three programs are the same fake shell; `bin/release` carries the version it reports and
  // is what the install test reads back.
  return {{"bin", "", 0755, 'd'},
          {"bin/quillon-shell", program, 0755},
          {"bin/quillon-engine", program, 0755},
          {"bin/quillon-capture", program, 0755},
          {"bin/release", release, 0644}};
}

// The trusted comment of a release archive: what it was signed for.
std::string SignedFor(const std::string& version, const std::string& platform = "linux-x86_64",
                      const std::string& file = "quillon-0.4.0.tar.gz") {
  // Tab-separated key:value fields; the download cases show that file, version and platform must
  // each appear exactly once and match the offer.
  return "timestamp:1\tfile:" + file + "\tversion:" + version + "\tplatform:" + platform;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The existing tree's shell holds "shell 0.3.0", so tests can tell whether the old tree stayed
  // in place or was moved to `.quillon.previous`.
  UpdaterTest() : key_(sign::KeyPair::Generate()), archive_(testutil::Tar(RunnableTree("0.4.0"))) {
    dir_.Write("quillon/bin/quillon-shell", "shell 0.3.0");
    site_.On(kArchivePath, 200, archive_);
  }

  UpdaterConfig Config() const {
    UpdaterConfig c;
    // Rules and transport come from the fake site, so a request to any other host is refused
    // rather than sent; `package_db` keeps its default.
    c.rules = site_.rules();
    c.endpoint = site_.url(kLatest);
    c.pubkey = key_.KeyText();
    c.running_version = "0.3.0";
    c.install_root = dir_ / "quillon";
    c.transport = site_.transport();
    return c;
  }

  std::string SignArchive(const std::string& comment, const std::string& data) const {
    sign::SignOptions o;
    // The trusted comment is signed along with the data, so verification can bind the archive to a
    // version, platform and file.
    o.trusted_comment = comment;
    return sign::Sign(key_, data, o);
  }

  std::string Manifest(const std::string& version, const std::string& url, const std::string& signature,
                       const std::string& platform = "linux-x86_64") const {
    // The platform key must match the updater's own platform; with another one, check fails as
    // "manifest".
    return R"({"version":")" + version + R"(","notes":"Fixes","platforms":{")" + platform + R"(":{"url":")" +
           url + R"(","signature":")" + signature + R"("}}})";
  }
  std::string GoodManifest() const {
    return Manifest("0.4.0", site_.url(kArchivePath), SignArchive(SignedFor("0.4.0"), archive_));
  }
  UpdateOffer OfferFor(const std::string& manifest) const {
    // The version is fixed at 0.4.0, whatever the manifest says.
    return UpdateOffer{"0.4.0", *json::Parse(manifest)};
  }

  fixtures::TempDir dir_;
  Site site_;
  sign::KeyPair key_;
  std::string archive_;
};

TEST(UpdateEndpoint, FromTemplate) {
  // A template carrying the "UNSET-" marker, like the build's own, gives no endpoint.
  EXPECT_EQ(endpoint_from_template("https://h/UNSET-/latest.json", "0.3.0"), std::nullopt);
  EXPECT_EQ(endpoint_from_template(build_settings().endpoint_template, "0.3.0"), std::nullopt);
  EXPECT_EQ(
      endpoint_from_template("https://h/{{target}}/{{arch}}/{{current_version}}/latest.json", "0.3.0+git.5"),
      "https://h/linux/x86_64/0.3.0%2Bgit.5/latest.json");
  // No scheme or an empty host gives no endpoint; host rules are lowercased and lose a trailing
  // dot.
  EXPECT_EQ(endpoint_from_template("h/latest.json", "0.3.0"), std::nullopt);
  EXPECT_EQ(endpoint_from_template("https:///latest.json", "0.3.0"), std::nullopt);
  EXPECT_EQ(update_rules("Updates.Example.com.").hosts, std::vector<std::string>{"updates.example.com"});
}

TEST(UpdateEndpoint, DevelopmentBuildHasNoServices) {
  fixtures::TempDir data;
  // Services disabled give nothing; enabled without an endpoint, they exist but every check
  // reports `KindNoFeed`.
  EXPECT_FALSE(update_endpoint_url(false, data.path()).has_value());
  // This build carries no endpoint: the service exists and reports no feed without any request.
  auto services = update_endpoint_url(true, data.path());
  ASSERT_TRUE(services.has_value());
  EXPECT_EQ(services->data_dir, data.path());
  EXPECT_GT(services->clock(), 1'700'000'000);
  auto r = services->updater->check();
  EXPECT_EQ(KindOf(r), KindNoFeed);
}

// Whoever wraps an updater's failure, its kind and the fetch's own failure class are still found.
TEST(UpdateErrors, NamedThroughTheWholeChain) {
  // A fetch refusal wrapped as an update failure, then wrapped again by name, still reports the
  // fetch's class.
  const Error refused = UpdateError{KindFetch}.AsError(FetchError::refused(Refusal::Host));
  const struct {
    Error error;
    std::string_view want;
  } cases[] = {
      {refused, "refused_host"},
      {Error::Wrap("update-check", refused), "refused_host"},
      {Error::Wrap("update-install", UpdateError{KindGone}), "gone"},
      {UpdateError{KindInstall}.AsError(Error("the swap failed")), "install"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_name(c.error), c.want) << c.error.Text();
  const Error catalog_timeout = CatalogError{catalog::KindFetch}.AsError(FetchError(FetchKind::Timeout));
  // The catalog side likewise finds the timeout through its own wrapping.
  EXPECT_EQ(catalog::catalog_error_text(Error::Wrap("models", catalog_timeout)), "timeout");
}

TEST_F(UpdaterTest, CheckOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // "offer", "none" or the error's name
  };
  const Case cases[] = {
      {"update", 200, GoodManifest(), "offer"},
      {"no content", 204, "", "none"},
      {"missing", 404, "", "status"},
      {"too large", 200, std::string(70'000, ' '), "too_large"},
      {"same version", 200, Manifest("0.3.0", site_.url(kArchivePath), "c2ln"), "none"},
      {"no entry for this platform", 200,
       Manifest("0.4.0", site_.url(kArchivePath), "c2ln", "darwin-aarch64"), "manifest"},
      {"not JSON", 200, "{\"version\":", "manifest"},
  };
  for (const Case& c : cases) {
    site_.On(kLatest, c.status, c.body);
    // `site_.On` replaces the answer for `kLatest`, and a fresh updater is built so no earlier
    // case leaks in.
    Updater u(Config());
    auto r = u.check();
    std::string got = !r ? NameOf(r) : *r ? "offer" : "none";
    EXPECT_EQ(got, c.want) << c.name;
    if (got == "offer") {
      EXPECT_EQ((*r)->version, "0.4.0");
      // The offer keeps the manifest's exact source text, which `restore_offer` later evaluates
      // again.
      EXPECT_EQ((*r)->manifest.Source(), c.body);
    }
  }
}

TEST_F(UpdaterTest, WithoutEndpointNothingIsAsked) {
  UpdaterConfig c = Config();
  // With no endpoint, every operation fails as `KindNoFeed` and the catalog reports "no_key", all
  // without a single connection.
  c.endpoint.reset();
  Updater u(c);
  const UpdateOffer offer = OfferFor(GoodManifest());
  EXPECT_EQ(KindOf(u.check()), KindNoFeed);
  EXPECT_EQ(KindOf(u.restore_offer(offer.manifest)), KindNoFeed);
  EXPECT_EQ(KindOf(u.download(offer)), KindNoFeed);
  EXPECT_EQ(KindOf(u.install(offer, archive_)), KindNoFeed);
  EXPECT_EQ(CatalogOutcome(u.fetch_models_catalog()), "no_key");
  EXPECT_EQ(site_.connections(), 0);
}

TEST_F(UpdaterTest, ARememberedOfferOfTheRunningVersionIsGone) {
  Updater u(Config());
  const std::string manifest =
      Manifest("0.3.0", site_.url(kArchivePath), SignArchive(SignedFor("0.3.0"), archive_));
  auto restored = u.restore_offer(*json::Parse(manifest));
  // Restoring a manifest for the running version yields no offer rather than an error; download
  // and install of such an offer fail as `KindGone` before any request.
  EXPECT_TRUE(restored && !*restored);
  const UpdateOffer stale{"0.3.0", *json::Parse(manifest)};
  EXPECT_EQ(KindOf(u.download(stale)), KindGone);
  EXPECT_EQ(KindOf(u.install(stale, archive_)), KindGone);
  EXPECT_TRUE(site_.targets().empty());
  // A remembered newer one is offered again, with no request either.
  EXPECT_EQ(OfferOf(u.restore_offer(*json::Parse(GoodManifest()))).version, "0.4.0");
}

TEST_F(UpdaterTest, DownloadRefusals) {
  // A 204 answer for the archive counts as a "status" failure, not as an empty archive.
  site_.On("/empty.tar.gz", 204, "");
  struct Case {
    std::string name;
    std::string url;
    std::string signature;
    std::string want;
  };
  const std::string good_sig = SignArchive(SignedFor("0.4.0"), archive_);
  const Case cases[] = {
      {"archive on another host", std::string("https://") + testutil::kOtherHost + kArchivePath, good_sig,
       "refused_host"},
      {"archive answers no content", site_.url("/empty.tar.gz"), good_sig, "status"},
      {"signed for another version", site_.url(kArchivePath), SignArchive(SignedFor("0.4.1"), archive_),
       "signature"},
      {"signature states no version", site_.url(kArchivePath),
       SignArchive("timestamp:1\tfile:quillon-0.4.0.tar.gz\tplatform:linux-x86_64", archive_), "signature"},
      {"two versions stated", site_.url(kArchivePath),
       SignArchive(SignedFor("0.4.0") + "\tversion:0.5.0", archive_), "signature"},
      {"signed for another platform", site_.url(kArchivePath),
       SignArchive(SignedFor("0.4.0", "linux-aarch64"), archive_), "signature"},
      {"signature states no platform", site_.url(kArchivePath),
       SignArchive("timestamp:1\tfile:quillon-0.4.0.tar.gz\tversion:0.4.0", archive_), "signature"},
      {"signed under another file name", site_.url(kArchivePath),
       SignArchive(SignedFor("0.4.0", "linux-x86_64", "quillon-0.4.0-aarch64.tar.gz"), archive_),
       "signature"},
      {"signature states no file", site_.url(kArchivePath),
       SignArchive("timestamp:1\tversion:0.4.0\tplatform:linux-x86_64", archive_), "signature"},
      {"signature of other bytes", site_.url(kArchivePath), SignArchive(SignedFor("0.4.0"), "other"),
       "signature"},
      {"not a signature", site_.url(kArchivePath), "c2ln", "signature"},
  };
  for (const Case& c : cases) {
    Updater u(Config());
    auto r = u.download(OfferFor(Manifest("0.4.0", c.url, c.signature)));
    EXPECT_EQ(NameOf(r), c.want) << c.name;
  }
  // The other-host case is refused before connecting, so the other site sees no connection.
  EXPECT_EQ(site_.other().connections(), 0);

  // Another key than the configuration's, and no key at all.
  UpdaterConfig other_key = Config();
  other_key.pubkey = sign::KeyPair::Generate().KeyText();
  // An archive signed with another key, or checked with no key configured, fails as
  // `KindSignature`.
  EXPECT_EQ(KindOf(Updater(other_key).download(OfferFor(GoodManifest()))), KindSignature);
  UpdaterConfig no_key = Config();
  no_key.pubkey.reset();
  EXPECT_EQ(KindOf(Updater(no_key).download(OfferFor(GoodManifest()))), KindSignature);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsTheTree) {
  site_.On(kLatest, 200, GoodManifest());
  Updater u(Config());
  const UpdateOffer offer = OfferOf(u.check());
  auto archive = u.download(offer);
  ASSERT_TRUE(archive) << archive.error().Text();
  ASSERT_EQ(*archive, archive_);
  // An empty kind means the install succeeded: the new tree is in place and the old one is kept as
  // `.quillon.previous` beside it.
  EXPECT_EQ(KindOf(u.install(offer, *archive)), "");
  EXPECT_EQ(Slurp(dir_ / "quillon/bin/release"), "0.4.0");
  EXPECT_EQ(Slurp(dir_ / ".quillon.previous/bin/quillon-shell"), "shell 0.3.0");
  // Removing the previous install leaves only the install root in the folder.
  remove_previous_install(dir_ / "quillon");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"quillon"});
}

// The Debian package's tree, though the user's own (root's /opt/quillon for root): no install is
// offered, nothing is fetched for one, and an archive at hand is not swapped in.
TEST_F(UpdaterTest, ThePackagesTreeIsNeitherDownloadedForNorReplaced) {
  fixtures::TempDir db;
  UpdaterConfig c = Config();
  // A private package database: `can_install` stays true until a package file list naming the
  // install root exists.
  c.package_db = db.path();
  Updater u(c);
  EXPECT_TRUE(u.can_install());
  // The list goes under `info/` with the name `package_file_list` derives; it names "/." and the
  // install root.
  db.Write("info/" + std::filesystem::path(package_file_list(db.path())).filename().string(),
           "/.\n" + c.install_root + "\n");
  EXPECT_FALSE(u.can_install());
  const UpdateOffer offer = OfferFor(GoodManifest());
  // Download is refused as `KindInstall` before anything is requested, and install leaves the tree
  // untouched.
  EXPECT_EQ(KindOf(u.download(offer)), KindInstall);
  EXPECT_TRUE(site_.targets().empty());
  EXPECT_EQ(KindOf(u.install(offer, archive_)), KindInstall);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"quillon"});
  EXPECT_EQ(Slurp(dir_ / "quillon/bin/quillon-shell"), "shell 0.3.0");
}

TEST_F(UpdaterTest, AnArchiveThatDoesNotVerifyIsNeverUnpacked) {
  Updater u(Config());
  const UpdateOffer offer = OfferFor(GoodManifest());
  // The bytes differ from what was signed: refused before anything is written beside the tree.
  std::string tampered = testutil::Tar(testutil::InstallTree("evil"));
  EXPECT_EQ(KindOf(u.install(offer, tampered)), KindSignature);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"quillon"});
  EXPECT_EQ(Slurp(dir_ / "quillon/bin/quillon-shell"), "shell 0.3.0");

  // A verified archive that is no install tree fails as an install, and leaves nothing either.
  std::string no_shell = testutil::Tar({{"bin", "", 0755, 'd'}, {"bin/quillon-engine", "x", 0755}});
  const UpdateOffer odd =
      OfferFor(Manifest("0.4.0", site_.url(kArchivePath), SignArchive(SignedFor("0.4.0"), no_shell)));
  EXPECT_EQ(KindOf(u.install(odd, no_shell)), KindInstall);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"quillon"});
}

// A newer release built for another machine, validly signed: refused before the swap, whether its
// signature says what it is for or a signing mistake names this platform.
TEST_F(UpdaterTest, AnArchiveForAnotherMachineIsNeverSwappedIn) {
  // The same runnable tree, with its ELF headers naming an arm64 processor.
  const std::string arm = testutil::Tar(RunnableTree("0.4.0", EM_AARCH64));
  site_.On(kArchivePath, 200, arm);
  Updater u(Config());

  // Signed for its own platform and file, but served in this platform's slot.
  const UpdateOffer foreign = OfferFor(
      Manifest("0.4.0", site_.url(kArchivePath),
               SignArchive(SignedFor("0.4.0", "linux-aarch64", "quillon-0.4.0-linux-aarch64.tar.gz"), arm)));
  // The signature names another platform and file than this slot, so both download and install
  // fail as `KindSignature`.
  EXPECT_EQ(KindOf(u.download(foreign)), KindSignature);
  EXPECT_EQ(KindOf(u.install(foreign, arm)), KindSignature);

  struct Case {
    std::string name;
    std::string archive;
  } cases[] = {
      {"programs for another processor", arm},
      {"a shell that states another version", testutil::Tar(RunnableTree("0.3.9"))},
      {"a shell that is a script",
       [] {
         auto tree = RunnableTree("0.4.0");
         // `tree[1]` is `bin/quillon-shell`; a script in its place is refused even though it
         // prints the right version.
         tree[1].content = "#!/bin/sh\necho quillon-shell 0.4.0\n";
         return testutil::Tar(tree);
       }()},
      {"a program reached through a link",
       [] {
         auto tree = RunnableTree("0.4.0");
         // `tree[2]` becomes a symbolic link to the shell, so the engine is reached through a
         // link.
         tree[2] = {"bin/quillon-engine", "", 0777, 'l', "quillon-shell"};
         return testutil::Tar(tree);
       }()},
  };
  for (const Case& c : cases) {
    const UpdateOffer offer =
        OfferFor(Manifest("0.4.0", site_.url(kArchivePath), SignArchive(SignedFor("0.4.0"), c.archive)));
    // Each case is signed correctly for this platform, yet is refused as `KindInstall` and leaves
    // the old tree in place.
    EXPECT_EQ(KindOf(u.install(offer, c.archive)), KindInstall) << c.name;
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"quillon"}) << c.name;
    EXPECT_TRUE(Slurp(dir_ / "quillon/bin/quillon-shell") == "shell 0.3.0") << c.name;
  }
}

std::string CatalogJson(std::uint64_t serial) {
  return R"({"schema":1,"serial":)" + std::to_string(serial) +
         R"(,"models":[{"name":"whisper-base","version":"3","size":1234}]})";
}

class CatalogFetchTest : public UpdaterTest {
 protected:
  // By default, the trusted comment names `models.json` as the signed file.
  std::string SignCatalog(const std::string& bytes,
                          const std::string& comment = "timestamp:1\tfile:models.json") {
    sign::SignOptions o;
    o.trusted_comment = comment;
    return sign::Sign(key_, bytes, o);
  }
  // Each fetch uses a new updater built from the fixture's config.
  Result<std::optional<ModelCatalog>> Fetch() { return Updater(Config()).fetch_models_catalog(); }
  std::string Outcome() { return CatalogOutcome(Fetch()); }
};

TEST_F(CatalogFetchTest, AddressesBesideTheManifest) {
  Updater u(Config());
  auto a = u.catalog_addresses();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->first, site_.url(kCatalog));
  EXPECT_EQ(a->second, site_.url(kCatalogSig));
}

TEST_F(CatalogFetchTest, FetchesAndVerifies) {
  const std::string bytes = CatalogJson(7);
  site_.On(kCatalog, 200, bytes);
  site_.On(kCatalogSig, 200, SignCatalog(bytes));
  auto r = Fetch();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  const ModelCatalog& cat = **r;
  EXPECT_EQ(cat.serial, 7u);
  // The verified catalog keeps the fetched bytes unchanged along with its parsed serial and
  // entries.
  EXPECT_EQ(cat.bytes, bytes);
  ASSERT_EQ(cat.entries.size(), 1u);
  EXPECT_EQ(cat.entries[0].name, "whisper-base");
}

TEST_F(CatalogFetchTest, NoCatalogAsksForNoSignature) {
  // With no answer registered, the catalog request gets a 404; both 404 and 204 mean no catalog,
  // and the signature is never requested.
  EXPECT_EQ(Outcome(), "none");  // 404
  site_.On(kCatalog, 204, "");
  EXPECT_EQ(Outcome(), "none");
  EXPECT_EQ(site_.targets(), (std::vector<std::string>{kCatalog, kCatalog}));
}

TEST_F(CatalogFetchTest, Failures) {
  const std::string bytes = CatalogJson(7);
  struct Case {
    std::string name;
    int catalog_status;
    std::string catalog;
    int sig_status;
    std::string sig;
    std::string want;
  };
  const Case cases[] = {
      {"signature missing", 200, bytes, 404, "", "signature"},
      {"signature no content", 200, bytes, 204, "", "signature"},
      {"signature too large", 200, bytes, 200, std::string(4'097, 'A'), "too_large"},
      {"catalog too large", 200, std::string(65'537, ' '), 200, "x", "too_large"},
      {"signature not UTF-8", 200, bytes, 200, "\xff\xfe", "signature"},
      {"signed for another file", 200, bytes, 200, SignCatalog(bytes, "file:latest.json"), "signature"},
      {"signature server failing", 200, bytes, 500, "", "status"},
      {"content not a catalog", 200, "[]", 200, SignCatalog("[]"), "format"},
  };
  for (const Case& c : cases) {
    site_.On(kCatalog, c.catalog_status, c.catalog);
    site_.On(kCatalogSig, c.sig_status, c.sig);
    EXPECT_EQ(Outcome(), c.want) << c.name;
  }
}

TEST_F(CatalogFetchTest, NoKeyFetchesNothing) {
  UpdaterConfig c = Config();
  // Without a key, `catalog_pubkey` is empty and the catalog fetch makes no connection.
  c.pubkey.reset();
  Updater u(c);
  EXPECT_EQ(u.catalog_pubkey(), std::nullopt);
  EXPECT_EQ(CatalogOutcome(u.fetch_models_catalog()), "no_key");
  EXPECT_EQ(site_.connections(), 0);
}

// The engine as the ready hook sees it: answers from a script, requests recorded.
class FakeEngine : public supervisor::EngineClient {
 public:
  explicit FakeEngine(ipc::RpcResult answer) : answer_(std::move(answer)) {}
  // Records each method with its encoded params and gives the same scripted answer every time.
  ipc::RpcResult request(std::string_view method, const json::Value& params) override {
    calls.emplace_back(std::string(method), params.Encode());
    return answer_;
  }
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  ipc::RpcResult answer_;
};

class CatalogHandOverTest : public ::testing::Test {
 protected:
  CatalogHandOverTest() : key_(sign::KeyPair::Generate()), log_(eventlog::create(logs_.path())) {}

  // Stores the catalog and, if asked, its signature under the data folder's names, signed for
  // `models.json`.
  void Store(bool with_signature = true) {
    const std::string bytes = CatalogJson(9);
    sign::SignOptions o;
    o.trusted_comment = "file:models.json";
    data_.Write("models-catalog.json", bytes);
    if (with_signature) data_.Write("models-catalog.json.sig", sign::Sign(key_, bytes, o));
  }
  CatalogHandOver Hook(bool with_key = true) const {
    // The hook reads from the data folder and verifies with the key when one is given.
    return CatalogHandOver{data_.path(), with_key ? std::optional(key_.KeyText()) : std::nullopt, log_};
  }
  std::string Log() const { return Slurp(logs_ / "shell.log"); }

  fixtures::TempDir data_;
  fixtures::TempDir logs_;
  sign::KeyPair key_;
  std::shared_ptr<eventlog::EventLog> log_;
};

TEST_F(CatalogHandOverTest, SilentWithoutKeyOrCatalog) {
  FakeEngine engine(json::Value::Object());
  // With no stored catalog, or no key, the hook sends nothing and logs nothing.
  Hook()(engine);  // nothing stored
  Store();
  Hook(false)(engine);  // no key
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_EQ(Log(), "");
}

TEST_F(CatalogHandOverTest, SendsTheAdoptedCatalog) {
  Store();
  FakeEngine engine(json::Value::Object());
  // Services without an updater hold no key, so this hook stays silent even though a catalog is
  // stored.
  auto hook = catalog_ready_hook(UpdateServices{data_.path(), nullptr, nullptr, false}, log_);
  hook(engine);  // services without an updater hold no key
  EXPECT_TRUE(engine.calls.empty());

  Hook()(engine);
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].first, "models.use_catalog");
  // The engine receives the serial and the models, without the catalog's schema field.
  EXPECT_EQ(engine.calls[0].second,
            R"({"serial":9,"models":[{"name":"whisper-base","version":"3","size":1234}]})");
  EXPECT_NE(Log().find(R"("event":"models_catalog.sent","serial":9)"), std::string::npos) << Log();
}

TEST_F(CatalogHandOverTest, FailuresAreLoggedWithTheirKind) {
  {
    Store(false);
    FakeEngine engine(json::Value::Object());
    // A stored catalog without its signature is not sent; the log names the kind "signature".
    Hook()(engine);
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_NE(Log().find(R"("event":"models_catalog.not_sent","kind":"signature")"), std::string::npos)
        << Log();
  }
  Store();
  auto remote = [](const char* kind) {
    protocol::Error e;
    e.Code = 1;
    e.Kind = kind;
    e.Message = "no";
    return ipc::RpcError::remote(e);
  };
  // Remote errors keep their own kind, while `too_large` from the transport is logged as "closed".
  const std::pair<ipc::RpcError, std::string> cases[] = {
      {remote("invalid_params"), "invalid_params"}, {remote("invalid_value"), "invalid_value"},
      {ipc::RpcError::timeout(), "timeout"},        {ipc::RpcError::closed(), "closed"},
      {ipc::RpcError::too_large(), "closed"},
  };
  for (const auto& [error, kind] : cases) {
    FakeEngine engine{std::unexpected(error)};
    Hook()(engine);
    EXPECT_EQ(engine.calls.size(), 1u);
    std::string log = Log();
    // The log accumulates across cases, so the search starts at the last record, the one this case
    // wrote.
    auto last = log.rfind("{\"ts\"");
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(log.find(R"("event":"models_catalog.not_sent","kind":")" + kind + "\"", last),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace quillon::update
