/*
 * Tests the catalog code with real minisign signatures made by a key pair that the fixture
 * generates for each test. Verify signs exactly the bytes it checks, so the content-rule cases can
 * fail only on content. KeyAndSignatureFailures mixes keys, signatures and trusted comments.
 * StoredCatalogTest writes pairs into a temporary folder and checks load results, size caps,
 * refusal of links and special files, and unreadable files. KindOf recovers the failure kind, so
 * each case asserts which kind was reported and not only that the call failed.
 */
#include "shell/update/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shell/update/update.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::update::catalog {
namespace {

namespace fx = fixtures::minisign;

// The failure's kind, whatever wraps it.
std::string KindOf(const Error& e) {
  // For an error that is not a CatalogError it returns a text that can never equal a kind, so the
  // failed assertion shows what actually came back.
  const CatalogError* c = As<CatalogError>(e);
  return c != nullptr ? c->Kind : "not a catalog error: " + e.Text();
}

// Version and size are pasted in raw, so a caller adds quotes for a string version and can pass
// invalid texts such as -5 or 1.5.
std::string Entry(std::string_view name, std::string_view version = "\"3\"", std::string_view size = "100") {
  return R"({"name":")" + std::string(name) + R"(","version":)" + std::string(version) + R"(,"size":)" +
         std::string(size) + "}";
}

// The default head is schema 1 and serial 7; cases replace it to test the schema and serial rules.
std::string Catalog(std::string_view models, std::string_view head = R"("schema":1,"serial":7)") {
  return "{" + std::string(head) + R"(,"models":[)" + std::string(models) + "]}";
}

class CatalogTest : public ::testing::Test {
 protected:
  // A fresh key pair per test means a signature from one test can never verify in another.
  fx::KeyPair key = fx::KeyPair::Generate();
  std::string Sign(std::string_view bytes, fx::SignOptions o = {}) { return fx::Sign(key, bytes, o); }
  Result<ModelCatalog> Verify(std::string_view bytes) {
    return verify_catalog(key.KeyText(), bytes, Sign(bytes));
  }
};

// A signature padded with spaces and CRLF must verify and be stored without the padding, for both
// signing forms the fixture offers.
TEST_F(CatalogTest, AVerifiedCatalogKeepsWhatWasSigned) {
  const std::string bytes =
      R"({"schema":1,"serial":12,"note":"kept","models":[)"
      R"({"name":"whisper-large","version":"4","size":1500000000,"urls":["https://a/b"],"sha256":"ab","ratio":2.50},)"
      R"({"name":"parakeet","version":"999999999","size":1}]})"
      "\n";
  for (bool prehashed : {true, false}) {
    const std::string sig = Sign(bytes, {.prehashed = prehashed});
    auto c = verify_catalog(key.KeyText(), bytes, "  " + sig + "\r\n");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->serial, 12u);
    EXPECT_EQ(c->bytes, bytes);
    EXPECT_EQ(c->signature, sig) << "surrounding white space is dropped";
    ASSERT_EQ(c->entries.size(), 2u);
    EXPECT_EQ(c->entries[0], (ModelCatalogEntry{"whisper-large", 4, 1500000000}));
    EXPECT_EQ(c->entries[1], (ModelCatalogEntry{"parakeet", 999999999, 1}));
    // The engine gets the models array exactly as signed, unknown members and number texts included.
    EXPECT_EQ(
        use_catalog_params(*c).Encode(false),
        R"({"serial":12,"models":[)"
        R"({"name":"whisper-large","version":"4","size":1500000000,"urls":["https://a/b"],"sha256":"ab","ratio":2.50},)"
        R"({"name":"parakeet","version":"999999999","size":1}]})");
  }
}

TEST_F(CatalogTest, KeyAndSignatureFailures) {
  const std::string bytes = Catalog(Entry("a"));
  const fx::KeyPair other = fx::KeyPair::Generate();
  // A key text of 152 characters with the word PLACEHOLDER written into it must be refused as
  // no_key, like any other unusable key.
  std::string placeholder(152, 'A');
  placeholder.replace(10, 11, "PLACEHOLDER");
  struct Case {
    const char* name;
    std::string key, sig, bytes;
    std::string_view kind;
  } cases[] = {
      {"key not Base64", "not a key", Sign(bytes), bytes, KindNoKey},
      {"placeholder key", placeholder, Sign(bytes), bytes, KindNoKey},
      {"empty key", "", Sign(bytes), bytes, KindNoKey},
      {"bad key wins over a bad signature", "not a key", "not a signature", bytes, KindNoKey},
      {"signature not Base64", key.KeyText(), "not a signature", bytes, KindSignature},
      {"empty signature", key.KeyText(), "", bytes, KindSignature},
      {"signed with another key", key.KeyText(), fx::Sign(other, bytes), bytes, KindSignature},
      {"another catalog's signature", key.KeyText(), Sign(Catalog(Entry("b"))), bytes, KindSignature},
      {"flipped signature", key.KeyText(), Sign(bytes, {.fault = fx::Fault::FlippedData}), bytes,
       KindSignature},
      {"broken global signature", key.KeyText(), Sign(bytes, {.fault = fx::Fault::BrokenGlobal}), bytes,
       KindSignature},
      {"signed for another file", key.KeyText(),
       Sign(bytes, {.trusted_comment = "timestamp:1\tfile:latest.json"}), bytes, KindSignature},
      {"signed for the signature file", key.KeyText(),
       Sign(bytes, {.trusted_comment = "file:models.json.sig"}), bytes, KindSignature},
      {"file field not TAB-separated", key.KeyText(),
       Sign(bytes, {.trusted_comment = "timestamp:1 file:models.json"}), bytes, KindSignature},
      {"no trusted fields", key.KeyText(), Sign(bytes, {.trusted_comment = ""}), bytes, KindSignature},
      {"signature before content", key.KeyText(), Sign("x", {}), "x", KindFormat},
  };
  for (const auto& c : cases) {
    auto r = verify_catalog(c.key, c.bytes, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.name << ": " << r.error().Text();
  }
  // A trusted comment holding only the file field is enough; no other field is required.
  EXPECT_TRUE(verify_catalog(key.KeyText(), bytes, Sign(bytes, {.trusted_comment = "file:models.json"})));
}

// Builds two lists: entries m0 to m31 go into entries32; at i == 32, entries33 starts as a copy of
// entries32 and gets m32 appended, giving 33 distinct names.
TEST_F(CatalogTest, ContentRules) {
  std::string entries32, entries33;
  for (int i = 0; i < 33; ++i) {
    std::string& to = i < 32 ? entries32 : entries33;
    if (i == 32) to = entries32;
    to += (to.empty() ? "" : ",") + Entry("m" + std::to_string(i));
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"empty models", Catalog(""), true},
      {"32 models", Catalog(entries32), true},
      {"serial 0", Catalog(Entry("a"), R"("schema":1,"serial":0)"), true},
      {"largest serial", Catalog(Entry("a"), R"("schema":1,"serial":18446744073709551615)"), true},
      {"name of 64 bytes", Catalog(Entry(std::string(64, 'n'))), true},
      {"white space around", " \n" + Catalog(Entry("a")) + "\n ", true},
      {"not JSON", "{\"schema\":1,", false},
      {"JSON array", "[" + Catalog("") + "]", false},
      {"not UTF-8 JSON text", "\xff", false},
      {"33 models", Catalog(entries33), false},
      {"schema 2", Catalog("", R"("schema":2,"serial":7)"), false},
      {"schema as text", Catalog("", R"("schema":"1","serial":7)"), false},
      {"schema 1.0", Catalog("", R"("schema":1.0,"serial":7)"), false},
      {"no schema", Catalog("", R"("serial":7)"), false},
      {"negative serial", Catalog("", R"("schema":1,"serial":-1)"), false},
      {"fractional serial", Catalog("", R"("schema":1,"serial":1.5)"), false},
      {"serial as text", Catalog("", R"("schema":1,"serial":"7")"), false},
      {"serial too large", Catalog("", R"("schema":1,"serial":18446744073709551616)"), false},
      {"no serial", Catalog("", R"("schema":1)"), false},
      {"no models", R"({"schema":1,"serial":7})", false},
      {"models an object", R"({"schema":1,"serial":7,"models":{}})", false},
      {"entry not an object", Catalog(R"("a")"), false},
      {"no name", Catalog(R"({"version":"1","size":1})"), false},
      {"empty name", Catalog(Entry("")), false},
      {"name of 65 bytes", Catalog(Entry(std::string(65, 'n'))), false},
      {"name a number", Catalog(R"({"name":5,"version":"1","size":1})"), false},
      {"duplicate name", Catalog(Entry("a") + "," + Entry("b") + "," + Entry("a")), false},
      {"version 0", Catalog(Entry("a", "\"0\"")), false},
      {"version with a leading zero", Catalog(Entry("a", "\"07\"")), false},
      {"version of 10 digits", Catalog(Entry("a", "\"1234567890\"")), false},
      {"version with a letter", Catalog(Entry("a", "\"1a\"")), false},
      {"version with a sign", Catalog(Entry("a", "\"+1\"")), false},
      {"empty version", Catalog(Entry("a", "\"\"")), false},
      {"version a number", Catalog(Entry("a", "3")), false},
      {"size 0", Catalog(Entry("a", "\"1\"", "0")), false},
      {"negative size", Catalog(Entry("a", "\"1\"", "-5")), false},
      {"fractional size", Catalog(Entry("a", "\"1\"", "1.5")), false},
      {"size as text", Catalog(Entry("a", "\"1\"", "\"10\"")), false},
      {"no size", Catalog(R"({"name":"a","version":"1"})"), false},
  };
  // Every refused case must be "format", because Verify always supplies a matching signature;
  // passing cases have no kind to check.
  for (const auto& c : cases) {
    auto r = Verify(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().Text());
    if (!r && !c.ok) {
      EXPECT_EQ(KindOf(r.error()), KindFormat) << c.name;
    }
  }
}

// Checks the edges of the version rule: the smallest and largest accepted values, and texts with
// zeros, ten digits, signs, dots or spaces.
TEST(ModelVersion, Rule) {
  EXPECT_EQ(parse_model_version("1"), 1u);
  EXPECT_EQ(parse_model_version("999999999"), 999999999u);
  EXPECT_EQ(parse_model_version("42"), 42u);
  for (const char* bad : {"", "0", "00", "01", "1000000000", "1.0", " 1", "1 ", "-1", "x"}) {
    EXPECT_EQ(parse_model_version(bad), std::nullopt) << bad;
  }
}

// A fetch failure reports the wrapped fetch error's own name, not "fetch"; the other kinds report
// themselves.
TEST(CatalogErrorText, Names) {
  EXPECT_EQ(catalog_error_text(CatalogError{KindFetch}.AsError(FetchError(FetchKind::TooLarge))),
            "too_large");
  EXPECT_EQ(catalog_error_text(CatalogError{KindFetch}.AsError(FetchError::refused(Refusal::Host))),
            "refused_host");
  EXPECT_EQ(catalog_error_text(CatalogError{KindSignature, "x"}), "signature");
  EXPECT_EQ(catalog_error_text(CatalogError{KindFormat, "x"}), "format");
  EXPECT_EQ(catalog_error_text(CatalogError{KindNoKey, "x"}), "no_key");
  EXPECT_EQ(catalog_error_text(CatalogError{KindDisk, "x"}), "disk");
}

class StoredCatalogTest : public CatalogTest {
 protected:
  // Each test gets its own temporary folder, and the file name matches the adopted catalog's name.
  fixtures::TempDir dir{"quillon-catalog"};
  const std::string name = "models-catalog.json";
  std::string bytes = Catalog(Entry("whisper"));

  // Writes the catalog and its .sig beside each other, as save_catalog_file does.
  void Store(std::string_view catalog, std::string_view sig) {
    dir.Write(name, catalog);
    dir.Write(name + ".sig", sig);
  }
  Result<std::optional<ModelCatalog>> Load() { return load_catalog_file(dir.path(), name, key.KeyText()); }
  void ExpectKind(std::string_view kind, const char* what) {
    auto r = Load();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(KindOf(r.error()), kind) << what << ": " << r.error().Text();
  }
};

TEST_F(StoredCatalogTest, AStoredPairLoadsAndVerifies) {
  // The trailing newline on the signature matches what save_catalog_file writes, and loading must
  // still succeed.
  Store(bytes, Sign(bytes) + "\n");
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->bytes, bytes);
  EXPECT_EQ((*r)->serial, 7u);
}

TEST_F(StoredCatalogTest, NoCatalogFileIsNothing) {
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());
  // A signature with no catalog beside it is still "nothing", not an error.
  dir.Write(name + ".sig", Sign(bytes));  // a signature alone is nothing too
  r = Load();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// Each step rewrites one of the files. The last step adds one space to the catalog and keeps the
// old signature, which must fail as "signature" before the content is looked at.
TEST_F(StoredCatalogTest, SignatureFileMissingOrNotText) {
  dir.Write(name, bytes);
  ExpectKind(KindSignature, "missing signature file");
  dir.Write(name + ".sig", Sign(bytes) + "\xff");
  ExpectKind(KindSignature, "signature file not UTF-8");
  dir.Write(name + ".sig", Sign(Catalog(Entry("other"))));
  ExpectKind(KindSignature, "signature of another catalog");
  Store(bytes + " ", Sign(bytes));
  ExpectKind(KindSignature, "catalog changed after signing");
}

TEST_F(StoredCatalogTest, SizeCaps) {
  // Exactly at the caps: accepted.
  std::string full = bytes + std::string(kCatalogCap - bytes.size(), ' ');
  std::string sig = Sign(full);
  Store(full, sig + std::string(kSignatureCap - sig.size(), '\n'));
  EXPECT_TRUE(Load()) << "files of exactly their caps";

  // One byte over the cap is refused as "disk" even though its signature is valid, so the size
  // check comes before verification.
  Store(full + " ", Sign(full + " "));
  ExpectKind(KindDisk, "catalog one byte over its cap");
  Store(bytes, Sign(bytes) + std::string(kSignatureCap, '\n'));
  ExpectKind(KindDisk, "signature over its cap");
}

// The links point to a pair that verifies, so only the refusal to follow a link can make these
// cases fail. Each case removes its file before the next one starts.
TEST_F(StoredCatalogTest, OnlyRegularFilesAreRead) {
  const std::string elsewhere = dir.Write("elsewhere/models.json", bytes);
  const std::string elsewhere_sig = dir.Write("elsewhere/models.json.sig", Sign(bytes));

  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / name).c_str()), 0);
  dir.Write(name + ".sig", Sign(bytes));
  ExpectKind(KindDisk, "catalog file is a link");
  ASSERT_EQ(::unlink((dir / name).c_str()), 0);

  dir.Write(name, bytes);
  ASSERT_EQ(::unlink((dir / (name + ".sig")).c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere_sig.c_str(), (dir / (name + ".sig")).c_str()), 0);
  ExpectKind(KindDisk, "signature file is a link");
  ASSERT_EQ(::unlink((dir / (name + ".sig")).c_str()), 0);
  ASSERT_EQ(::unlink((dir / name).c_str()), 0);

  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / name).c_str()), 0);
  ExpectKind(KindDisk, "catalog file is a dangling link");
  ASSERT_EQ(::unlink((dir / name).c_str()), 0);

  ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
  ExpectKind(KindDisk, "catalog file is a folder");
  ASSERT_EQ(::rmdir((dir / name).c_str()), 0);

  // A FIFO is neither a regular file nor a link and must also be refused as "disk".
  ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
  ExpectKind(KindDisk, "catalog file is a pipe");
}

TEST_F(StoredCatalogTest, UnreadableFileIsADiskFailure) {
  // Root ignores permission bits, so the unreadable case cannot be produced and the test is
  // skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Store(bytes, Sign(bytes));
  ASSERT_EQ(::chmod((dir / name).c_str(), 0), 0);
  ExpectKind(KindDisk, "catalog file without read permission");
}

}  // namespace
}  // namespace quillon::update::catalog
