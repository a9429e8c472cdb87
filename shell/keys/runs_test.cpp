#include "shell/keys/runs.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/keys/keys_testutil.h"
#include "tests/shell/loop_testutil.h"

namespace quillon::keys::runs {
namespace {

using namespace std::chrono_literals;
using Op = testing::MemoryKeyStore::Op;

// Answers the choice question with what the test set.
class AskingHost : public orchestrator::testing::FakeHost {
 public:
  json::Value ask_choice(const json::Value& params) override {
    asked = params.Encode();
    return choice;
  }
  json::Value ask_retry(const json::Value& params) override { return params; }
  json::Value choice = json::Value::Null();
  std::string asked;
};

class KeyRequests : public ::testing::Test, protected testing::KeysFixture {
 protected:
  void SetUp() override {
    settings(R"({"summary":{"automatic":true,"default_model":"gpt-6-luna"}})");
    store->put("anthropic", "sk-ant-0123456789");
    store->put("openai", " sk-oa-0123456789\n");
    store->put("oci", "oci-0123456789");
  }
  void settings(const std::string& text) { dir.Write("data/config.json", text); }
  // The key answered, or "null".
  std::string need(const std::string& provider, const std::string& run) {
    return need_with(json::Value::Object(
        {{"provider", json::Value::String(provider)}, {"run_id", json::Value::String(run)}}));
  }
  std::string need_with(const json::Value& params) {
    auto r = handle_engine_request(*keys, host, "keys.need", params);
    EXPECT_TRUE(r.has_value());
    if (!r) return "error";
    const json::Value* key = r->FindExact("key");
    EXPECT_NE(key, nullptr);
    return key != nullptr && key->IsString() ? key->Str() : "null";
  }
  // The "why" of the last refusal.
  std::string why() const {
    const auto lines = log_lines();
    return lines.empty() ? "" : lines.back().event + " " + lines.back().field("why");
  }
  void add(const std::string& run, std::vector<Provider> providers) {
    begin_registration(*keys);
    register_run(*keys, run, "2024-01-01T10-00-00", std::move(providers));
    end_registration(*keys);
  }

  AskingHost host;
};

TEST_F(KeyRequests, OneKeyPerRunAndOnlyForTheModelsProvider) {
  add("r1", {Provider::Anthropic, Provider::OpenAI});
  EXPECT_EQ(need("openai", "r1"), "sk-oa-0123456789");
  EXPECT_EQ(need("openai", "r1"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "already_answered")");

  // A refusal uses the run up too.
  add("r2", {Provider::Anthropic, Provider::OpenAI});
  EXPECT_EQ(need("anthropic", "r2"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "not_the_chosen_provider")");
  EXPECT_EQ(need("openai", "r2"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "already_answered")");

  add("r3", {Provider::Anthropic, Provider::OpenAI});
  EXPECT_EQ(need("oci", "r3"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "no_key_reported")");
  const auto last = log_lines().back();
  EXPECT_EQ(last.field("provider"), "\"oci\"");
  EXPECT_EQ(last.field("run"), "\"r3\"");

  EXPECT_EQ(shell_log().find("sk-"), std::string::npos);
  EXPECT_EQ(events("keys.need_answered").size(), 1u);
}

TEST_F(KeyRequests, WaitsOnlyForARegistrationInFlight) {
  EXPECT_EQ(need("openai", "later"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "unknown_run")");

  begin_registration(*keys);
  std::thread registrar([&] {
    std::this_thread::sleep_for(200ms);
    register_run(*keys, "later", "s", {Provider::OpenAI});
    end_registration(*keys);
  });
  EXPECT_EQ(need("openai", "later"), "sk-oa-0123456789");
  registrar.join();

  // A registration that brings another run ends the wait without waiting out the limit.
  begin_registration(*keys);
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    register_run(*keys, "other", "s", {Provider::OpenAI});
    end_registration(*keys);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(need("openai", "never"), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(why(), R"(keys.need_refused "unknown_run")");
  other.join();

  // Counting off never goes below zero.
  end_registration(*keys);
  end_registration(*keys);
  EXPECT_EQ(keys->runs.pending, 0u);
}

TEST_F(KeyRequests, TheUsersChoiceDecides) {
  add("declined", {Provider::OpenAI});
  host.choice = *json::Parse(R"({"model_id":null,"response_language":null})");
  auto answer =
      handle_engine_request(*keys, host, "ui.ask_choice", *json::Parse(R"({"run_id":"declined","x":1})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Encode(), R"({"model_id":null,"response_language":null})");
  EXPECT_EQ(host.asked, R"({"run_id":"declined","x":1})");
  EXPECT_EQ(need("openai", "declined"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "declined")");

  add("chosen", {Provider::OpenAI, Provider::Oci});
  host.choice = *json::Parse(R"({"model_id":"openai.gpt-oss-120b"})");
  ASSERT_TRUE(handle_engine_request(*keys, host, "ui.ask_choice", *json::Parse(R"({"run_id":"chosen"})")));
  EXPECT_EQ(need("oci", "chosen"), "oci-0123456789");

  // Without a choice, only an automatic default model counts.
  settings(R"({"summary":{"automatic":"yes","default_model":"gpt-6-luna"}})");
  add("nochoice", {Provider::OpenAI});
  EXPECT_EQ(need("openai", "nochoice"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "no_choice")");
  settings(R"({"summary":{"automatic":true,"default_model":"gpt-6-luna"}})" + std::string(1'048'577, ' '));
  add("huge", {Provider::OpenAI});
  EXPECT_EQ(need("openai", "huge"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "no_choice")");
}

TEST_F(KeyRequests, BadParamsAreRefusedWithoutNamingThem) {
  add(std::string(64, 'a'), {Provider::OpenAI});
  const json::Value cases[] = {
      json::Value::String("openai"),
      *json::Parse(R"({"provider":"openai"})"),
      *json::Parse(R"({"provider":"openai","run_id":""})"),
      *json::Parse(R"({"provider":"openai","run_id":7})"),
      *json::Parse(R"({"provider":"OPENAI","run_id":"r"})"),
      *json::Parse(R"({"provider":"openai","run_id":"a b"})"),
      *json::Parse(R"({"provider":"openai","run_id":"a/b"})"),
      json::Value::Object({{"provider", json::Value::String("openai")},
                           {"run_id", json::Value::String(std::string(65, 'a'))}}),
  };
  for (const auto& params : cases) {
    EXPECT_EQ(need_with(params), "null") << params.Encode();
    const auto last = log_lines().back();
    EXPECT_EQ(last.field("why"), "\"bad_params\"");
    EXPECT_EQ(last.field("provider"), "");
    EXPECT_EQ(last.field("run"), "");
  }
  EXPECT_EQ(need("openai", std::string(64, 'a')), "sk-oa-0123456789");
}

TEST_F(KeyRequests, ForgottenRunsAndUnusableItems) {
  add("gone", {Provider::OpenAI});
  add("ended", {Provider::OpenAI});
  forget_run(*keys, "ended");
  EXPECT_EQ(need("openai", "ended"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "unknown_run")");
  forget_all(*keys);
  EXPECT_EQ(need("openai", "gone"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "unknown_run")");

  store->put("openai", "   ");
  add("spaces", {Provider::OpenAI});
  EXPECT_EQ(need("openai", "spaces"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "no_usable_entry")");
  store->put_binary("openai");
  add("binary", {Provider::OpenAI});
  EXPECT_EQ(need("openai", "binary"), "null");
  EXPECT_EQ(why(), R"(keys.need_refused "no_usable_entry")");

  store->fail(Op::Read, "openai", host::kStatusUserCanceled);
  add("locked", {Provider::OpenAI});
  EXPECT_EQ(need("openai", "locked"), "null");
  const auto last = log_lines().back();
  EXPECT_EQ(last.event, "keys.need_unreadable");
  EXPECT_EQ(last.field("kind"), "\"denied\"");
}

TEST_F(KeyRequests, OtherRequests) {
  auto retry = handle_engine_request(*keys, host, "ui.ask_retry", *json::Parse(R"({"run_id":"r","a":[1]})"));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->Encode(), R"({"run_id":"r","a":[1]})");

  auto ping = handle_engine_request(*keys, host, "ping", json::Value::Object());
  ASSERT_FALSE(ping);
  EXPECT_EQ(ipc::rpc_error_of(ping.error()).error.Code, 1001);
  EXPECT_EQ(ipc::rpc_error_of(ping.error()).error.Kind, "not_implemented");
  EXPECT_EQ(ipc::rpc_error_of(ping.error()).error.Message, "This function is not available yet.");
  EXPECT_EQ(ipc::rpc_error_of(ping.error()).error.Extra.at("method").Str(), "ping");
}

}  // namespace
}  // namespace quillon::keys::runs
