/*
 * Tests the minisign reader: Base64 decoding, parsing of public-key and signature texts,
 * verification of data signed in the prehashed and the legacy form, and lookup of fields in a
 * trusted comment. Keys and signatures come from a fixture that generates a fresh key pair and can
 * sign with a chosen fault, so every refusal can be checked against the stage that should catch
 * it. Key and signature texts are given as the Base64 of the whole file; the file itself is
 * refused. Each refused input must carry its stage's kind: KindKey, KindSignature, KindKeyId,
 * KindData or KindTrustedComment.
 */
#include "shell/update/minisign.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fixtures/minisign.h"

namespace quillon::update::minisign {
namespace {

namespace fx = fixtures::minisign;

// Gives the Kind of a minisign Error, or a text naming the foreign error, so that a failed
// comparison shows what came back instead of a kind.
std::string KindOf(const quillon::Error& e) {
  const auto* d = As<Error>(e);
  return d ? d->Kind : "(not a minisign error: " + e.Text() + ")";
}

// White space is trimmed only around the text, not inside it; after trimming, the length must be a
// whole number of four-character groups, padding may appear only at the end of the last group, and
// an empty or blank input decodes to none.
TEST(Base64, DecodesTheStandardPaddedForm) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QR==", "A"},  // left-over low bits are not checked
      {" \t\r\nQUJD\n\n", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"+/+/", "\xfb\xff\xbf"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"QUJ", std::nullopt},
      {"QUJDR", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJD\nQUJD", std::nullopt},
      {"Q===", std::nullopt},
      {"=QUJ", std::nullopt},
      {"QU=D", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding only in the last group
      {"QUJD====", std::nullopt},
      {"QUJ-", std::nullopt},  // the URL alphabet is not accepted
      {"QUJ_", std::nullopt},
  };
  // The input is printed with each failure because the cases are not named.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

// Each test gets its own freshly generated key pair and a small JSON text to sign.
class MinisignTest : public ::testing::Test {
 protected:
  fx::KeyPair key = fx::KeyPair::Generate();
  std::string data = "{\"schema\":1,\"serial\":7,\"models\":[]}\n";
};

// The key text is the Base64 of the whole key file, and its length is fixed whatever key is
// generated; parsing must give back the fixture's key id and public key bytes.
TEST_F(MinisignTest, KeyTextHasTheLengthOfTheConfiguredKey) {
  EXPECT_EQ(key.KeyText().size(), 152u);
  auto parsed = parse_public_key(key.KeyText());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->key_id, key.key_id);
  EXPECT_EQ(parsed->key, key.public_key);
}

// Runs once per form: parse_signature must report the form the fixture signed with, and a
// successful verify returns the trusted comment exactly as it was signed.
TEST_F(MinisignTest, BothFormsVerifyAndGiveTheTrustedComment) {
  for (bool prehashed : {true, false}) {
    fx::SignOptions o;
    o.prehashed = prehashed;
    o.trusted_comment = "timestamp:1\tfile:latest.tar.gz\tversion:0.4.0";
    const std::string sig = fx::Sign(key, data, o);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->prehashed, prehashed);
    auto comment = verify(key.KeyText(), data, sig);
    ASSERT_TRUE(comment) << "prehashed " << prehashed << ": " << comment.error().Text();
    EXPECT_EQ(*comment, o.trusted_comment);
  }
}

TEST_F(MinisignTest, EmptyDataAndLargeDataVerify) {
  // 3 << 20 is 3,145,728 bytes, all 0x5a, checked beside the empty string in both forms.
  const std::string big(3 << 20, '\x5a');
  for (const std::string& d : {std::string(), big}) {
    for (bool prehashed : {true, false}) {
      fx::SignOptions o;
      o.prehashed = prehashed;
      EXPECT_TRUE(verify(key.KeyText(), d, fx::Sign(key, d, o)))
          << d.size() << " bytes, prehashed " << prehashed;
    }
  }
}

// The expected kinds show the order of the checks: the key id is compared before the data
// signature, and the global signature over the trusted comment only after the data signature has
// passed.
TEST_F(MinisignTest, EveryMismatchIsRefusedWithItsKind) {
  const fx::KeyPair other = fx::KeyPair::Generate();
  // Another key that claims our key id: only the signature itself can tell them apart.
  const fx::KeyPair impostor = fx::KeyPair::FromSeed(key.key_id, other.seed);
  // Each case pairs a signature and the data it is checked against with the kind its refusal must
  // carry.
  struct Case {
    const char* name;
    std::string sig;
    std::string data;
    std::string_view kind;
  } cases[] = {
      {"wrong key id", fx::Sign(key, data, {.fault = fx::Fault::WrongKeyId}), data, KindKeyId},
      {"other key", fx::Sign(other, data), data, KindKeyId},
      {"flipped signature", fx::Sign(key, data, {.fault = fx::Fault::FlippedData}), data, KindData},
      {"flipped legacy signature", fx::Sign(key, data, {.prehashed = false, .fault = fx::Fault::FlippedData}),
       data, KindData},
      {"other data", fx::Sign(key, data), data + " ", KindData},
      {"other data, legacy", fx::Sign(key, data, {.prehashed = false}), "x" + data, KindData},
      {"impostor key", fx::Sign(impostor, data), data, KindData},
      {"broken global signature", fx::Sign(key, data, {.fault = fx::Fault::BrokenGlobal}), data,
       KindTrustedComment},
  };
  // ASSERT_FALSE ends the test at the first case that verifies, so the following cases are not
  // run.
  for (const auto& c : cases) {
    auto r = verify(key.KeyText(), c.data, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.name << ": " << r.error().Text();
  }
}

TEST_F(MinisignTest, AnEditedTrustedCommentIsRefused) {
  // The data signature stays valid; only the global signature notices the new comment.
  std::string file = fx::SignatureFile(key, data, {.trusted_comment = "file:latest.tar.gz"});
  // 18 is the length of "file:latest.tar.gz"; the shorter replacement changes the file's length,
  // but the signature line is left as it was.
  const auto at = file.find("file:latest.tar.gz");
  file.replace(at, 18, "file:models.json");
  // The edited file is encoded again because verify takes the Base64 text, not the file.
  auto r = verify(key.KeyText(), data, fx::Base64(file));
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), KindTrustedComment);
}

TEST_F(MinisignTest, KeyTextsThatAreNotKeys) {
  const std::string file = key.KeyFile();
  // line1 keeps its newline; keyline drops both line1 and the file's final newline, so the cases
  // can add or leave out line ends themselves.
  const std::string line1 = file.substr(0, file.find('\n') + 1);
  const std::string keyline = file.substr(line1.size(), file.size() - line1.size() - 1);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as generated", fx::Base64(file), true},
      {"white space around", "\n  " + fx::Base64(file) + "\r\n", true},
      {"no final newline", fx::Base64(line1 + keyline), true},
      {"CRLF lines", fx::Base64(line1.substr(0, line1.size() - 1) + "\r\n" + keyline + "\r\n"), true},
      {"empty", "", false},
      {"not Base64", "this is not a key", false},
      {"the key line alone", keyline, false},
      {"Base64 of the key line alone", fx::Base64(keyline + "\n"), false},
      {"not UTF-8", fx::Base64("untrusted comment: \xff\n" + keyline + "\n"), false},
      {"no untrusted comment prefix", fx::Base64("comment: x\n" + keyline + "\n"), false},
      {"extra empty line", fx::Base64(file + "\n"), false},
      {"extra line", fx::Base64(file + "more\n"), false},
      {"lone CR", fx::Base64(line1 + keyline + "\r"), false},
      {"CR inside a line", fx::Base64("untrusted comment: a\rb\n" + keyline + "\n"), false},
      {"white space in the key line", fx::Base64(line1 + " " + keyline + "\n"), false},
      {"short key line", fx::Base64(line1 + keyline.substr(0, 52) + "\n"), false},
      {"long key line", fx::Base64(line1 + keyline + "AAAA\n"), false},
      {"not Ed", fx::Base64(line1 + fx::Base64("Xd" + std::string(40, 'k')) + "\n"), false},
      {"prehashed algorithm name", fx::Base64(line1 + fx::Base64("ED" + std::string(40, 'k')) + "\n"), false},
      {"unpadded outer text", fx::Base64(file).substr(0, 150), false},
  };
  // Every case is parsed as given; "the key line alone" and "not Base64" are plain text, all
  // others are Base64.
  for (const auto& c : cases) {
    auto r = parse_public_key(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The kind is checked only when a refusal was expected and happened; an unexpected result is
    // already reported above.
    if (!r && !c.ok) {
      EXPECT_EQ(KindOf(r.error()), KindKey) << c.name;
    }
  }
}

// The cases are built from the generated signature file's lines, so each breaks exactly one rule
// of an otherwise valid file.
TEST_F(MinisignTest, SignatureTextsThatAreNotSignatures) {
  const std::string file = fx::SignatureFile(key, data);
  std::vector<std::string> l;
  // Splits on '\n' into lines without their newline; the generated file must have exactly four
  // lines.
  for (std::size_t at = 0; at < file.size();) {
    const auto nl = file.find('\n', at);
    l.push_back(file.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(l.size(), 4u);
  // join puts `end` after every part, the last one included; a case without a final newline
  // appends its last line itself.
  auto join = [](std::initializer_list<std::string> parts, std::string_view end = "\n") {
    std::string out;
    for (const auto& p : parts) out += p + std::string(end);
    return out;
  };
  // The decoded binary signature line, edited to make the cases with another algorithm name or
  // another length.
  const std::string sigbin = *decode_base64(l[1]);
  struct Case {
    const char* name;
    std::string file;
    bool ok;
  } cases[] = {
      {"as generated", file, true},
      {"no final newline", join({l[0], l[1], l[2]}) + l[3], true},
      {"CRLF lines", join({l[0], l[1], l[2], l[3]}, "\r\n"), true},
      {"three lines", join({l[0], l[1], l[2]}), false},
      {"five lines", join({l[0], l[1], l[2], l[3], "x"}), false},
      {"extra empty line", file + "\n", false},
      {"no untrusted comment prefix", join({"untrusted: x", l[1], l[2], l[3]}), false},
      {"no trusted comment prefix", join({l[0], l[1], "trusted comment:x", l[3]}), false},
      {"trusted comment not UTF-8", join({l[0], l[1], "trusted comment: \xc3", l[3]}), false},
      {"unknown algorithm", join({l[0], fx::Base64("Ex" + sigbin.substr(2)), l[2], l[3]}), false},
      {"short signature line", join({l[0], fx::Base64(sigbin.substr(0, 73)), l[2], l[3]}), false},
      {"long signature line", join({l[0], fx::Base64(sigbin + "x"), l[2], l[3]}), false},
      {"short global signature", join({l[0], l[1], l[2], l[3].substr(0, 84)}), false},
      {"global signature without padding", join({l[0], l[1], l[2], l[3].substr(0, 86)}), false},
      {"white space in a line", join({l[0], l[1] + " ", l[2], l[3]}), false},
      {"lone CR at the end", join({l[0], l[1], l[2]}) + l[3] + "\r", false},
  };
  for (const auto& c : cases) {
    // Every case file is passed as its Base64 text, as a real signature is.
    auto r = parse_signature(fx::Base64(c.file));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r && !c.ok) {
      EXPECT_EQ(KindOf(r.error()), KindSignature) << c.name << ": " << r.error().Text();
    }
  }
  // Text that is not Base64 as a whole is refused, even when it is a well-formed signature file.
  EXPECT_FALSE(parse_signature(file)) << "the file itself rather than its Base64 text";
  EXPECT_FALSE(parse_signature(""));
}

// has_field matches only a whole TAB-separated field, at either end or between TABs. field_value
// takes everything after the first ':' of the one field whose name matches exactly; it gives none
// when the name is absent, has no ':', or occurs twice.
TEST(TrustedComment, Fields) {
  const std::string_view c = "timestamp:1700000000\tfile:models.json\tversion:0.4.0";
  EXPECT_TRUE(has_field(c, "file:models.json"));
  EXPECT_TRUE(has_field(c, "timestamp:1700000000"));
  EXPECT_FALSE(has_field(c, "file:models"));
  EXPECT_FALSE(has_field(c, "models.json"));
  EXPECT_FALSE(has_field("timestamp:1 file:models.json", "file:models.json")) << "only TAB separates fields";
  EXPECT_FALSE(has_field("file:models.json.sig", "file:models.json"));
  EXPECT_TRUE(has_field("file:models.json", "file:models.json"));
  EXPECT_TRUE(has_field("\tfile:models.json\t", "file:models.json"));

  EXPECT_EQ(field_value(c, "version"), "0.4.0");
  EXPECT_EQ(field_value(c, "file"), "models.json");
  EXPECT_EQ(field_value(c, "timestamp"), "1700000000");
  EXPECT_EQ(field_value(c, "name"), std::nullopt);
  EXPECT_EQ(field_value(c, "versio"), std::nullopt);
  EXPECT_EQ(field_value("version:", "version"), "");
  EXPECT_EQ(field_value("version", "version"), std::nullopt);
  EXPECT_EQ(field_value("version:1.0\tversion:2.0", "version"), std::nullopt) << "two answers are none";
  EXPECT_EQ(field_value("version:1.0:rc", "version"), "1.0:rc");
}

}  // namespace
}  // namespace quillon::update::minisign
