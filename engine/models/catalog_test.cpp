/*
 * Tests the pinned model manifest, catalog merging and its limits, the manager's catalog handling,
 * lenient catalog decoding, and error and progress texts. Most tests build entries with
 * ValidEntry, pass them to MergeCatalog or Manager::UseCatalog, and compare the result with
 * Manifest(). The manager test changes the process-wide manifest and ends with an empty catalog,
 * which puts the pinned values back for the tests after it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/models/models.h"

namespace quillon::models {
namespace {

// Lowercase 64-character digests, the form the catalog accepts; the capital and 63-character cases
// below are refused.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// A catalog entry that is valid for the pinned model `name`, version 2.
CatalogEntry ValidEntry(const std::string& name) {
  // Name and kind come from the pinned model, so the entry passes the known-name and kind checks;
  // any other name reaches ADD_FAILURE and yields an empty entry.
  for (const Model& m : Manifest()) {
    if (m.Name != name) continue;
    CatalogEntry e{
        m.Name,   "2",  m.Kind, {"https://github.com/example/models/releases/download/v2/" + m.Name},
        kDigestA, 1000, {}};
    // A single-file model's only file repeats the archive's digest and size (1000), as the
    // manifest test requires; archive models get kDigestB and 10, so file and archive values
    // differ.
    for (const File& f : m.Files)
      e.files.push_back({f.Path, m.Kind == kKindFile ? kDigestA : kDigestB, m.Kind == kKindFile ? 1000 : 10});
    return e;
  }
  ADD_FAILURE() << name;
  return {};
}

TEST(ModelsManifest, PinnedListAndHosts) {
  auto list = Manifest();
  // The pinned manifest has exactly five models, in the order checked below.
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> names;
  for (const Model& m : list) {
    names.push_back(m.Name);
    EXPECT_EQ(m.Version, "1");
    ASSERT_FALSE(m.Files.empty());
    for (const std::string& u : m.URLs) {
      EXPECT_TRUE(u.starts_with("https://")) << u;
      EXPECT_EQ(u.substr(8).find(':'), std::string::npos) << u;
    }
    if (m.Kind == kKindFile) {
      ASSERT_EQ(m.Files.size(), 1u);
      // For a single-file model the file is the archive itself, so its digest and size must match
      // the archive's.
      EXPECT_EQ(m.Files[0].SHA256, m.ArchiveSHA256);
      EXPECT_EQ(m.Files[0].Size, m.ArchiveSize);
    }
    // Only the last model is optional.
    EXPECT_EQ(m.Optional, m.Name == "parakeet-v3-int8");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"silero-vad", "pyannote-seg-3-0", "campplus",
                                             "whisper-large-v3-turbo-q5_0", "parakeet-v3-int8"}));
  // Hosts() is compared as an ordered list, so its order matters as well as its contents.
  EXPECT_EQ(Hosts(), (std::vector<std::string>{"api.github.com", "github.com", "huggingface.co",
                                               "release-assets.githubusercontent.com", "us.aws.cdn.hf.co"}));
}

TEST(ModelsCatalog, MergeAndAddressRules) {
  using Mutate = std::function<void(std::vector<CatalogEntry>&)>;
  // Builds a mutation that replaces the first entry's addresses with the single address u.
  auto url = [](std::string u) { return Mutate([u](auto& c) { c[0].urls = {u}; }); };
  struct Case {
    std::string name;
    Mutate mutate;
    bool ok;
    std::vector<std::string> applied = {};
  };
  const Case cases[] = {
      {"valid version 2 is applied", [](auto&) {}, true, {"silero-vad"}},
      {"version 1 is accepted, not applied", [](auto& c) { c[0].version = "1"; }, true, {}},
      {"33 entries", [](auto& c) { c.resize(33, c[0]); }, false},
      {"name twice", [](auto& c) { c.push_back(c[0]); }, false},
      {"unknown name", [](auto& c) { c[0].name = "nope"; }, false},
      {"version 0", [](auto& c) { c[0].version = "0"; }, false},
      {"version 01", [](auto& c) { c[0].version = "01"; }, false},
      {"version 1.2", [](auto& c) { c[0].version = "1.2"; }, false},
      {"version of ten digits", [](auto& c) { c[0].version = "1234567890"; }, false},
      {"version of nine digits", [](auto& c) { c[0].version = "123456789"; }, true, {"silero-vad"}},
      {"other kind", [](auto& c) { c[0].kind = "tar.bz2"; }, false},
      {"no address", [](auto& c) { c[0].urls.clear(); }, false},
      {"nine addresses", [](auto& c) { c[0].urls.resize(9, c[0].urls[0]); }, false},
      {"eight addresses", [](auto& c) { c[0].urls.resize(8, c[0].urls[0]); }, true, {"silero-vad"}},
      {"explicit port 443", url("https://github.com:443/a/b"), false},
      {"query", url("https://github.com/a?b=1"), false},
      {"fragment", url("https://github.com/a#b"), false},
      {"user information", url("https://u@github.com/a"), false},
      {"bare path", url("https://github.com/"), false},
      {"no path", url("https://github.com"), false},
      {"dot-dot in path", url("https://github.com/a/../b"), false},
      {"escaped dot-dot", url("https://github.com/a/%2e%2e/b"), false},
      {"broken escape", url("https://github.com/a%zz"), false},
      {"host in capitals", url("https://GitHub.com/a"), false},
      {"host not allowed", url("https://example.com/a"), false},
      {"http", url("http://github.com/a"), false},
      {"scheme in capitals", url("HTTPS://github.com/a"), false},
      {"backslash", url("https://github.com\\@evil.com/a"), false},
      {"space", url("https://github.com/a b"), false},
      {"escaped host", url("https://git%68ub.com/a"), false},
      {"over 512 bytes", url("https://github.com/" + std::string(494, 'a')), false},
      {"exactly 512 bytes", url("https://github.com/" + std::string(493, 'a')), true, {"silero-vad"}},
      {"redirect host allowed", url("https://us.aws.cdn.hf.co/x"), true, {"silero-vad"}},
      {"digest in capitals", [](auto& c) { c[0].sha256 = std::string(64, 'A'); }, false},
      {"short digest", [](auto& c) { c[0].sha256 = std::string(63, 'a'); }, false},
      {"size 0", [](auto& c) { c[0].size = c[0].files[0].size = 0; }, false},
      {"size 2147483649", [](auto& c) { c[0].size = c[0].files[0].size = 2147483649; }, false},
      {"size 2147483648", [](auto& c) { c[0].size = c[0].files[0].size = 2147483648; }, true, {"silero-vad"}},
      {"file digest differs from its own", [](auto& c) { c[0].files[0].sha256 = kDigestB; }, false},
      {"file size differs from its own", [](auto& c) { c[0].files[0].size = 999; }, false},
      {"file path differs", [](auto& c) { c[0].files[0].path = "other.onnx"; }, false},
      {"missing file", [](auto& c) { c[1].files.pop_back(); }, false},
      {"bad file digest in an archive model", [](auto& c) { c[1].files[0].sha256 = "x"; }, false},
  };
  const auto hosts = Hosts();
  const auto base = Manifest();
  for (const Case& tc : cases) {
    // Rebuilt for every case, because the mutations change the vector in place.
    std::vector<CatalogEntry> catalog = {ValidEntry("silero-vad"), ValidEntry("pyannote-seg-3-0")};
    catalog[1].version = "1";  // accepted, not applied
    tc.mutate(catalog);
    auto r = MergeCatalog(base, catalog, hosts);
    if (!tc.ok) {
      ASSERT_FALSE(r) << tc.name;
      // Every refusal, whatever its cause, reports the same ErrInvalidCatalog.
      EXPECT_TRUE(Is(r.error(), ErrInvalidCatalog)) << tc.name;
      continue;
    }
    ASSERT_TRUE(r) << tc.name << " " << r.error().Text();
    EXPECT_EQ(r->applied, tc.applied) << tc.name;
    ASSERT_EQ(r->models.size(), base.size());
    // The version-1 entry leaves the second model's pinned digest in place.
    EXPECT_EQ(r->models[1].ArchiveSHA256, base[1].ArchiveSHA256) << tc.name;
    if (!tc.applied.empty()) {
      EXPECT_EQ(r->models[0].URLs, catalog[0].urls) << tc.name;
      // Fields a catalog entry does not carry, such as Check, keep their pinned values after
      // merging.
      EXPECT_EQ(r->models[0].Check, "model_vad");
      EXPECT_EQ(r->models[0].ArchiveSize, catalog[0].size);
    } else {
      EXPECT_EQ(r->models[0].URLs, base[0].URLs) << tc.name;
    }
  }
}

TEST(ModelsCatalog, ThirtyTwoEntriesAreAccepted) {
  // 32 entries each naming a different model cannot exist with five models, so a base list of 32
  // models stands in for it.
  std::vector<Model> base;
  std::vector<CatalogEntry> catalog;
  // Each of the 32 models gets a distinct name and a matching catalog entry at version 3, so all
  // 32 are applied; the "33 entries" case above shows that one more is refused.
  for (int i = 0; i < 32; ++i) {
    std::string name = "m" + std::to_string(i);
    base.push_back(
        Model{name, "check", "1", "MIT", "file", false, {}, kDigestA, 5, {{name + ".bin", kDigestA, 5}}});
    catalog.push_back(CatalogEntry{
        name, "3", "file", {"https://huggingface.co/" + name}, kDigestB, 7, {{name + ".bin", kDigestB, 7}}});
  }
  auto r = MergeCatalog(base, catalog, Hosts());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->applied.size(), 32u);
}

// Each UseCatalog merges into the pinned manifest, so a model missing from a later catalog returns
// to its pinned values. A refused catalog changes nothing, and an empty one restores the whole
// pinned list.
TEST(ModelsCatalog, ManagerMergesIntoTheBaseNotThePreviousCatalog) {
  Options o;
  o.dir = "/nonexistent-models-folder";
  auto m = New(std::move(o));
  auto first = m->UseCatalog({ValidEntry("silero-vad"), ValidEntry("campplus")});
  ASSERT_TRUE(first) << first.error().Text();
  // UseCatalog returns the names it applied, in catalog order.
  EXPECT_EQ(*first, (std::vector<std::string>{"silero-vad", "campplus"}));
  // Index 2 is campplus in the pinned order.
  EXPECT_EQ(Manifest()[2].Version, "2");  // installed process-wide

  auto second = m->UseCatalog({ValidEntry("campplus")});
  ASSERT_TRUE(second);
  auto list = m->Models();
  EXPECT_EQ(list[0].Version, "1");  // back to its pinned values
  // The pinned silero-vad archive size, not ValidEntry's 1000.
  EXPECT_EQ(list[0].ArchiveSize, 643854);
  EXPECT_EQ(list[2].Version, "2");

  CatalogEntry unknown = ValidEntry("silero-vad");
  unknown.name = "nope";
  auto refused = m->UseCatalog({unknown});
  EXPECT_TRUE(!refused && Is(refused.error(), ErrInvalidCatalog));
  EXPECT_EQ(m->Models()[2].Version, "2");  // nothing changed
  // An empty catalog is valid and applies nothing.
  ASSERT_TRUE(m->UseCatalog({}));
  EXPECT_EQ(Manifest()[2].Version, "1");
}

// Decoding matches member names regardless of case and ignores unknown members. A later duplicate
// overrides an earlier one, and an array field is replaced whole rather than merged into its old
// elements.
TEST(CatalogDecode, LenientLikeEveryEngineDocument) {
  auto v = json::Parse(R"({"NAME":"silero-vad","version":"2","kind":"file","urls":["https://github.com/x"],)"
                       R"("sha256":"ab","size":5,"extra":[1],"files":[{"Path":"p","sha256":null,"size":5}],)"
                       R"("name":"campplus"})");
  ASSERT_TRUE(v);
  CatalogEntry e;
  // Old contents that decoding must discard.
  e.files = {CatalogFile{"old", "kept?", 1}};
  ASSERT_TRUE(Decode(*v, e));
  EXPECT_EQ(e.name, "campplus");  // the last of two matching members wins
  EXPECT_EQ(e.urls, std::vector<std::string>{"https://github.com/x"});
  ASSERT_EQ(e.files.size(), 1u);
  EXPECT_EQ(e.files[0].path, "p");
  EXPECT_EQ(e.files[0].sha256, "");  // a null leaves the fresh element's value
  // A number where an object is expected fails, and the message names both the member and the
  // target type.
  auto bad = Decode(*json::Parse(R"({"files":[3]})"), e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "json: member \"files\": json: cannot decode a number into models.CatalogFile");
}

TEST(ModelsErrors, TextsAndSizes) {
  // FormatNeed rounds up to the next tenth of a gigabyte of 10^9 bytes: 1 byte gives 0.1,
  // 150,000,000 gives 0.2, and 1,000,000,001 gives 1.1.
  EXPECT_EQ(DiskFull(2'500'000'000).Text(), "disk_full: Not enough free space: 2.5 GB needed");
  EXPECT_EQ(FormatNeed(1), "0.1 GB");
  EXPECT_EQ(FormatNeed(150'000'000), "0.2 GB");
  EXPECT_EQ(FormatNeed(1'000'000'001), "1.1 GB");
  EXPECT_EQ(Damaged().Text(), "download_damaged: The download was damaged; try again");
  Progress p{"silero-vad", "failed", std::nullopt, std::nullopt, "network_error", "a <b>"};
  EXPECT_EQ(
      p.Encode(),
      R"({"name":"silero-vad","state":"failed","error_kind":"network_error","message":"a \u003cb\u003e"})");
  // Zero is still written, since only nullopt is omitted.
  Progress q{"x", "queued", 0, 10, std::nullopt, std::nullopt};
  EXPECT_EQ(q.Encode(), R"({"name":"x","state":"queued","bytes_done":0,"bytes_total":10})");
}

}  // namespace
}  // namespace quillon::models
