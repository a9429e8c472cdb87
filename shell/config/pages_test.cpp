/*
 * Checks the built-in pages against the page folder on disk: each key decompresses to exactly its
 * source file, the script hashes are the SHA-256 of those files, only exact keys are served, and
 * only HTML pages carry the policy with the hashes. kKeys is the expected set of files, and
 * SourceFile reads the originals from QUILLON_PAGE_FOLDER.
 */
#include "shell/config/pages.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "shell/config/config.h"

namespace quillon::shell_config {
namespace {

// Of the 32 keys, 23 end in .js, 8 in .html and one is the stylesheet.
const std::set<std::string> kKeys = {
    "/about.html",
    "/doctor.html",
    "/settings.html",
    "/welcome.html",
    "/consent.html",
    "/ask-choice.html",
    "/ask-retry.html",
    "/index.html",
    "/about.js",
    "/doctor.js",
    "/settings.js",
    "/welcome.js",
    "/consent.js",
    "/ask-choice.js",
    "/ask-retry.js",
    "/lib/bridge.js",
    "/lib/dom.js",
    "/lib/dialog.js",
    "/rules/about.js",
    "/rules/choice.js",
    "/rules/consent.js",
    "/rules/doctor.js",
    "/rules/models.js",
    "/rules/permissions.js",
    "/rules/retry.js",
    "/rules/settings.js",
    "/strings/consent.js",
    "/strings/models.js",
    "/strings/permissions.js",
    "/data/components.js",
    "/data/third-party.js",
    "/style.css",
};

std::string SourceFile(std::string_view key) {
  std::ifstream in(std::string(QUILLON_PAGE_FOLDER) + std::string(key), std::ios::binary);
  // A missing file fails the test yet still returns an empty string, so the comparison after it
  // fails too.
  EXPECT_TRUE(in) << key;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash in the policy's source form: base64 of the 32-byte digest is 44 characters with one '='
// pad, so with "'sha256-" and the closing quote it is 53 characters, the length checked below; the
// 64-byte buffer holds the 44 characters and the terminator.
std::string HashOf(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string Policy() { return generated_context().content_security_policy; }

TEST(EmbeddedPages, EveryKeyServesExactlyItsFile) {
  std::set<std::string> seen;
  for (const EmbeddedPage& page : embedded_pages()) {
    const std::string key(page.key);
    // insert reports false for a key already seen, which catches a file stored twice.
    EXPECT_TRUE(seen.insert(key).second) << "twice: " << key;
    const auto served = page_content(key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(*served, SourceFile(key)) << key;
    // Stored compressed, not as the plain file.
    EXPECT_NE(page.compressed, *served) << key;
  }
  EXPECT_EQ(seen, kKeys);
}

TEST(EmbeddedPages, ScriptHashesMatchTheScriptFiles) {
  std::vector<std::string> expected;
  for (const std::string& key : kKeys) {
    if (key.ends_with(".js")) expected.push_back(HashOf(SourceFile(key)));
  }
  // Sorted to match the ascending order script_hashes keeps; a std::set of keys iterates in path
  // order, not hash order.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 23u);
  std::vector<std::string> built(script_hashes().begin(), script_hashes().end());
  EXPECT_EQ(built, expected);
  for (const std::string& h : built) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(EmbeddedPages, OnlyExactKeysAreServed) {
  // Covers a missing slash, case, a query, a trailing slash, dot segments, a double slash, an
  // unknown file and files that sit beside the pages without being built in.
  for (const char* path :
       {"", "/", "welcome.html", "/WELCOME.HTML", "/welcome.html?x=1", "/welcome.html/", "/../welcome.html",
        "//welcome.html", "/lib/../welcome.html", "/missing.html", "/headers.json", "/test/rules.test.js"}) {
    EXPECT_FALSE(serve_page(path, Policy())) << path;
    EXPECT_FALSE(page_content(path)) << path;
  }
}

TEST(EmbeddedPages, HtmlCarriesThePolicyWithTheScriptHashes) {
  std::string hashes;
  for (std::string_view h : script_hashes()) hashes += " " + std::string(h);
  // The test fixes the generated policy's directives, with the hashes following script-src 'self'.
  const std::string expected = "default-src 'self'; script-src 'self'" + hashes +
                               "; style-src 'self'; img-src 'self'; object-src 'none'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'";
  for (const std::string& key : kKeys) {
    const auto page = serve_page(key, Policy());
    ASSERT_TRUE(page) << key;
    if (key.ends_with(".html")) {
      EXPECT_EQ(page->mime, "text/html");
      ASSERT_EQ(page->headers.size(), 1u) << key;
      EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
      EXPECT_EQ(page->headers[0].second, expected);
    } else {
      // Every other key is a script or the stylesheet, and neither carries headers.
      EXPECT_EQ(page->mime, key.ends_with(".js") ? "text/javascript" : "text/css") << key;
      EXPECT_TRUE(page->headers.empty()) << key;
    }
  }
}

TEST(EmbeddedPages, HashesGoIntoTheScriptDirectiveOnly) {
  std::string hashes;
  for (std::string_view h : script_hashes()) hashes += " " + std::string(h);
  struct Case {
    std::string policy;
    std::string expected;
  };
  // script-src-elem is skipped because the character after the ten-letter name is '-'; the third
  // policy has no script-src, so one is appended.
  const Case cases[] = {
      {"script-src 'self'", "script-src 'self'" + hashes},
      {"default-src 'self'; script-src-elem 'none'; script-src 'self'",
       "default-src 'self'; script-src-elem 'none'; script-src 'self'" + hashes},
      {"default-src 'self'", "default-src 'self'; script-src 'self'" + hashes},
  };
  for (const Case& c : cases) EXPECT_EQ(page_content_security_policy(c.policy), c.expected) << c.policy;
}

}  // namespace
}  // namespace quillon::shell_config
