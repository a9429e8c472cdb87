#include "shell/keys/keys.h"

#include <gtest/gtest.h>

#include "shell/keys/commands.h"
#include "shell/keys/keys_testutil.h"

namespace quillon::keys {
namespace {

using Op = testing::MemoryKeyStore::Op;

TEST(KeyText, TrimsOnlyValidTextAndWipesTheInput) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  sk-abc\n", "sk-abc"},
      {"\t\xc2\xa0sk-abc\xe3\x80\x80", "sk-abc"},  // no-break and ideographic spaces count too
      {"sk\xff", ""},                              // not UTF-8: no text at all
      {"   ", ""},
  };
  for (auto& c : cases) {
    std::string in = c.in;
    EXPECT_EQ(secret_text(in), c.want) << c.in;
    EXPECT_TRUE(in.empty());
  }
}

TEST(KeyText, PiecesAndEngineMessages) {
  // Eight bytes of a long key, or the whole of a short one, count as a piece.
  EXPECT_TRUE(keychain::has_key_piece("saw 34567890 here", "sk-1234567890"));
  EXPECT_FALSE(keychain::has_key_piece("saw 4567890 here", "sk-1234567890"));
  EXPECT_TRUE(keychain::has_key_piece("xxabcdexx", "abcde"));
  EXPECT_FALSE(keychain::has_key_piece("xxabcdxx", "abcde"));
  EXPECT_FALSE(keychain::has_key_piece("anything", ""));

  const std::string key = "sk-1234567890";
  struct Case {
    std::string message;
    bool kept;
  } cases[] = {
      {"Your key has no credits left.", true},
      {std::string(300, 'a'), true},
      {std::string(301, 'a'), false},
      {"", false},
      {"tab\tinside", false},
      {"next\xc2\x85line", false},
      {"key 34567890 is bad", false},
  };
  for (const auto& c : cases) {
    const json::Value m = json::Value::String(c.message);
    EXPECT_EQ(clean_engine_message(&m, "fallback", key), c.kept ? c.message : "fallback") << c.message;
  }
  const json::Value number = json::Value::Int(3);
  EXPECT_EQ(clean_engine_message(&number, "fallback", key), "fallback");
  EXPECT_EQ(clean_engine_message(nullptr, "fallback", key), "fallback");
}

TEST(KeyText, FailureKinds) {
  EXPECT_EQ(status_kind(host::key_failure(host::kStatusUserCanceled)), "denied");
  EXPECT_EQ(status_kind(host::key_failure(host::kStatusInteractionNotAllowed)), "denied");
  EXPECT_EQ(status_kind(host::key_failure(-25299)), "status_25299");
  EXPECT_EQ(status_kind(host::key_failure(0)), "status_0");
}

class KeyCommands : public ::testing::Test, protected testing::KeysFixture {
 protected:
  KeyOutcome save(Provider p, std::string key, std::optional<std::string> region = std::nullopt) {
    KeyOutcome out = keys_save(*keys, p, key, std::move(region));
    EXPECT_TRUE(key.empty()) << "the received key was not wiped";
    return out;
  }
  static std::string json(const KeyOutcome& o) { return o.to_json().Encode(); }
  void TearDown() override {
    // Whatever happened, no key reached the log.
    EXPECT_EQ(shell_log().find("sk-"), std::string::npos);
  }
};

TEST_F(KeyCommands, SavesATrimmedKeyOnceTheEngineAcceptsIt) {
  start_engine(R"({"replies":{"keys.verify":{"ok":true}}})");
  EXPECT_EQ(json(save(Provider::Anthropic, "  sk-ant-0123456789\r\n")), R"({"ok":true})");
  EXPECT_EQ(store->get("anthropic"), "sk-ant-0123456789");
  EXPECT_EQ(requests(),
            std::vector<std::string>{R"(keys.verify {"key":"sk-ant-0123456789","provider":"anthropic"})"});
  EXPECT_EQ(events("keys."), std::vector<std::string>{"keys.saved"});
  // A region is only for the Oracle provider.
  EXPECT_EQ(json(save(Provider::OpenAI, "sk-oa-0123456789", "eu-frankfurt-1")), R"({"ok":true})");
  EXPECT_EQ(requests().back(), R"(keys.verify {"key":"sk-oa-0123456789","provider":"openai"})");
}

TEST_F(KeyCommands, RefusesKeysThatCannotBeKeysWithoutAskingTheEngine) {
  start_engine(R"({"replies":{"keys.verify":{"ok":true}}})");
  const std::string too_long(4097, 'k');
  struct Case {
    std::string key, message;
  } cases[] = {
      {" \n ", "Paste an API key first."},
      {"sk\xff", "Paste an API key first."},
      {too_long, "This is too long to be an API key."},
      {"sk-ant 0123", "This does not look like an API key: it has spaces or line breaks inside."},
      {"sk-ant\xe2\x80\x8b"
       "0123",
       "This does not look like an API key: it has spaces or line breaks inside."},
      {"sk-ant\x01"
       "0123",
       "This does not look like an API key: it has spaces or line breaks inside."},
  };
  for (const auto& c : cases) {
    const KeyOutcome o = save(Provider::Anthropic, c.key);
    EXPECT_EQ(json(o), json(key_refused("auth", c.message))) << c.key;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(store->get("anthropic"));
  // 4096 bytes is still a key.
  EXPECT_TRUE(save(Provider::Anthropic, std::string(4096, 'k')).ok);
}

TEST_F(KeyCommands, TheEnginesVerdict) {
  const std::string key = "sk-quotedwords-0123";
  struct Case {
    std::string scenario, want;
    bool stored;
  } cases[] = {
      {R"({"replies":{"keys.verify":{"ok":false,"reason":"rate_limit","message":"Slow down."}}})",
       R"({"ok":true,"warning":{"reason":"rate_limit","message":"Slow down."}})", true},
      {R"({"replies":{"keys.verify":{"ok":false,"reason":"invalid_key","message":"The key is wrong."}}})",
       R"({"ok":false,"reason":"invalid_key","message":"The key is wrong."})", false},
      {R"({"replies":{"keys.verify":{"ok":false,"reason":"Bad-Reason2","message":"No."}}})",
       R"({"ok":false,"reason":"unknown","message":"No."})", false},
      // An engine that quotes the key gets neither its reason nor its message through.
      {R"({"replies":{"keys.verify":{"ok":false,"reason":"quotedwords","message":"sk-quotedwords-0123 is bad"}}})",
       R"({"ok":false,"reason":"unknown","message":"The key could not be checked."})", false},
      {R"({"replies":{"keys.verify":[1]}})",
       R"({"ok":false,"reason":"unknown","message":"The key could not be checked."})", false},
      {R"({"errors":{"keys.verify":{"kind":"not_implemented","message":"x"}}})",
       R"({"ok":false,"reason":"unknown","message":"Summaries are not available in this build."})", false},
      {R"({"errors":{"keys.verify":{"kind":"canceled","message":"Canceled."}}})",
       R"({"ok":false,"reason":"canceled","message":"Canceled."})", false},
      {R"({"errors":{"keys.verify":{"kind":"invalid_params","message":"Bad."}}})",
       R"({"ok":false,"reason":"unknown","message":"Verification failed: internal error."})", false},
  };
  for (const auto& c : cases) {
    testing::KeysFixture f;
    f.start_engine(c.scenario);
    std::string k = key;
    EXPECT_EQ(keys_save(*f.keys, Provider::OpenAI, k, std::nullopt).to_json().Encode(), c.want) << c.scenario;
    EXPECT_EQ(f.store->get("openai").has_value(), c.stored) << c.scenario;
    EXPECT_EQ(f.shell_log().find("sk-"), std::string::npos);
  }
}

TEST_F(KeyCommands, OracleRegionIsSavedFirstAndTakenBackWhenTheWriteFails) {
  start_engine(R"({"replies":{"keys.verify":{"ok":true}},
      "config_reply":"{\"config\":{\"summary\":{\"oci_region\":\"us-ashburn-1\"}}}"})");
  // Without a region the key is checked, then refused, and nothing is written.
  EXPECT_EQ(
      json(save(Provider::Oci, "oci-0123456789", " \t")),
      R"({"ok":false,"reason":"invalid_region","message":"Choose the region of your Oracle OCI key."})");
  EXPECT_FALSE(store->get("oci"));

  store->fail(Op::Write, "oci", host::kStatusInteractionNotAllowed);
  EXPECT_EQ(
      json(save(Provider::Oci, "oci-0123456789", " eu-frankfurt-1 ")),
      R"({"ok":false,"reason":"keychain_write_failed","message":"Could not write to the login keyring."})");
  const auto r = requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], R"(keys.verify {"key":"oci-0123456789","provider":"oci","region":"eu-frankfurt-1"})");
  EXPECT_EQ(r[2], "config.get {}");
  EXPECT_EQ(r[3], R"(config.set {"changes":{"summary":{"oci_region":"eu-frankfurt-1"}}})");
  EXPECT_EQ(r[4], R"(config.set {"changes":{"summary":{"oci_region":"us-ashburn-1"}}})");
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().event, "keys.write_failed");
  EXPECT_EQ(lines.back().field("kind"), "\"denied\"");

  store->clear_failures();
  EXPECT_EQ(json(save(Provider::Oci, "oci-0123456789", "eu-frankfurt-1")), R"({"ok":true})");
  EXPECT_EQ(store->get("oci"), "oci-0123456789");
}

TEST_F(KeyCommands, RegionThatCannotBeSavedKeepsTheKeyOut) {
  start_engine(
      R"({"replies":{"keys.verify":{"ok":true}},"errors":{"config.set":{"kind":"config_write_failed"}}})");
  EXPECT_EQ(json(save(Provider::Oci, "oci-0123456789", "eu-frankfurt-1")),
            R"({"ok":false,"reason":"region_save_failed","message":"Could not save the OCI region."})");
  EXPECT_FALSE(store->get("oci"));
}

TEST_F(KeyCommands, RemovingTurnsOffAutomaticSummariesOfThatProvider) {
  start_engine(
      R"({"config_reply":"{\"config\":{\"summary\":{\"automatic\":true,\"default_model\":\"claude-haiku-5-5\"}}}"})");
  // Removing what is not there is done; the other provider's removal leaves the settings alone.
  EXPECT_EQ(json(keys_remove(*keys, Provider::OpenAI)), R"({"ok":true})");
  store->put("anthropic", "sk-ant-0123456789");
  EXPECT_EQ(json(keys_remove(*keys, Provider::Anthropic)), R"({"ok":true})");
  EXPECT_FALSE(store->get("anthropic"));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"config.get {}", "config.get {}",
                                      R"(config.set {"changes":{"summary":{"automatic":false}}})"}));

  store->fail(Op::Remove, "", -25244);
  EXPECT_EQ(
      json(keys_remove(*keys, Provider::Oci)),
      R"({"ok":false,"reason":"keychain_write_failed","message":"Could not delete the item from the login keyring."})");
  EXPECT_EQ(log_lines().back().field("kind"), "\"status_25244\"");
}

TEST_F(KeyCommands, StatusNeverReadsKeysAndReportsAnUnreadableStore) {
  store->put("anthropic", "sk-ant-0123456789");
  store->put_binary("oci");
  EXPECT_EQ(keys_status(*keys).Encode(),
            R"({"anthropic":true,"openai":false,"oci":true,"keychain_unreadable":false})");
  store->fail(Op::Presence, "anthropic", host::kStatusInteractionNotAllowed);
  EXPECT_EQ(keys_status(*keys).Encode(),
            R"({"anthropic":false,"openai":false,"oci":true,"keychain_unreadable":true})");
  EXPECT_EQ(store->calls(Op::Read), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"keys.presence_failed"});
}

}  // namespace
}  // namespace quillon::keys
