/*
 * Tests strict version parsing and precedence, manifest evaluation against a running version of
 * "0.3.0", and the archive file name and trusted-comment checks. Table-driven cases compare each
 * Evaluation's variant index with the expected alternative, and one update is then inspected field
 * by field.
 */
#include "shell/update/manifest.h"

#include <gtest/gtest.h>

namespace quillon::update {
namespace {

TEST(SemVerTest, ParsesOnlyStrictVersions) {
  // "1.2.3-alpha-1.0a+x-y" shows dashes allowed inside pre-release and build identifiers.
  for (const char* ok : {"0.3.0", "1.2.3-rc.1", "1.2.3+build.7", "1.2.3-alpha-1.0a+x-y", "10.20.30"})
    EXPECT_TRUE(SemVer::parse(ok)) << ok;
  // Each bad text breaks one rule: the number of core parts, a prefix or leading space, a leading
  // zero, an empty or underscore identifier, an empty tail, or a number past 64 bits.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        "1.2.3-a_b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(SemVerTest, PrecedenceOrder) {
  // Each version must be strictly below the next in both argument orders, covering numeric against
  // alphanumeric identifiers, list length, "2" below "11" as numbers, and a release above its
  // pre-releases.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // parse drops build metadata, so versions differing only there compare equal.
  EXPECT_EQ(compare(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), 0);
}

// Wraps the given entries in a manifest whose notes and pub_date are strings, so those optional
// fields pass their checks.
std::string Platforms(const std::string& version, const std::string& entries) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{)" +
         entries + "}}";
}
const std::string kMine = R"("linux-x86_64":{"url":"https://u/a.tar.gz","signature":"c2ln"})";
const std::string kTheirs = R"("darwin-aarch64":{"url":"https://u/b.tar.gz","signature":"b3RoZXI="})";

TEST(ManifestTest, Evaluation) {
  struct Case {
    std::string name, manifest;
    int want;  // 0 update, 1 no update, 2 invalid
  };
  // An equal version without this platform's entry is only NoNewer, a newer one is invalid, and a
  // malformed foreign entry invalidates the manifest even beside a good one.
  const Case cases[] = {
      {"newer, this platform", Platforms("0.4.0", kTheirs + "," + kMine), 0},
      {"newer pre-release of the next", Platforms("0.3.1-beta.1", kMine), 0},
      {"same version", Platforms("0.3.0", kMine), 1},
      {"older", Platforms("0.2.9", kMine), 1},
      {"pre-release of the running one", Platforms("0.3.0-rc.1", kMine), 1},
      {"same version, no entry for this platform", Platforms("0.3.0", kTheirs), 1},
      {"newer, no entry for this platform", Platforms("0.4.0", kTheirs), 2},
      {"newer, another platform malformed", Platforms("0.4.0", kMine + R"(,"x-y":{"url":"https://u/c"})"), 2},
      {"url and signature directly", R"({"version":"0.4.0","url":"https://u/a","signature":"c2ln"})", 0},
      {"no signature", R"({"version":"0.4.0","url":"https://u/a"})", 2},
      {"signature not a text", R"({"version":"0.4.0","url":"https://u/a","signature":1})", 2},
      {"version not semantic", Platforms("0.4", kMine), 2},
      {"version missing", R"({"platforms":{)" + kMine + "}}", 2},
      {"version a number", R"({"version":1,"url":"https://u/a","signature":"c2ln"})", 2},
      {"platforms not an object", R"({"version":"0.4.0","platforms":[]})", 2},
      {"notes not a text", R"({"version":"0.4.0","notes":5,"url":"https://u/a","signature":"c2ln"})", 2},
      {"an array", "[1]", 2},
      {"not JSON", "{", 2},
  };
  for (const Case& c : cases) {
    Evaluation e = evaluate_manifest_text(c.manifest, "0.3.0");
    // The expected numbers follow the order of Evaluation's alternatives: UpdateObject, NoNewer,
    // ManifestInvalid.
    EXPECT_EQ(static_cast<int>(e.index()), c.want) << c.name;
  }
  // The chosen entry is kMine's although kTheirs comes first in the object.
  auto e = evaluate_manifest_text(Platforms("0.4.0", kTheirs + "," + kMine), "0.3.0");
  ASSERT_TRUE(std::holds_alternative<UpdateObject>(e));
  const auto& u = std::get<UpdateObject>(e);
  EXPECT_EQ(u.version, "0.4.0");
  EXPECT_EQ(u.url, "https://u/a.tar.gz");
  EXPECT_EQ(u.signature, "c2ln");
}

// The name an archive's signature must state: the address's last segment, as a file name.
TEST(ArchiveFileName, FromTheAddress) {
  // "%2" followed by "." is an incomplete escape, while "%2F" and "%00" decode to a slash and a
  // NUL; all three are refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://u/q/quillon-0.4.0-linux-x86_64.tar.bz2", "quillon-0.4.0-linux-x86_64.tar.bz2"},
      {"https://u/q/quillon%200.4.0.tar?sig=1#x", "quillon 0.4.0.tar"},
      {"https://u/q/", std::nullopt},
      {"https://u/q/..", std::nullopt},
      {"https://u/q/a%2Fb.tar", std::nullopt},
      {"https://u/q/a%00.tar", std::nullopt},
      {"https://u/q/a%2.tar", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(archive_file_name(url), want) << url;
  // Fields may come in any order and the extra "timestamp" field is ignored; appending a second
  // "platform:" field makes the check fail.
  const std::string good = "timestamp:1\tfile:q.tar\tversion:0.4.0\tplatform:" + std::string(kPlatform);
  EXPECT_TRUE(archive_signed_for(good, "0.4.0", "q.tar"));
  EXPECT_FALSE(archive_signed_for(good, "0.4.0", "r.tar"));
  EXPECT_FALSE(archive_signed_for(good + "\tplatform:linux-aarch64", "0.4.0", "q.tar"));
}

}  // namespace
}  // namespace quillon::update
