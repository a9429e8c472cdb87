// Provider keys from the settings window to the engine, through the real program: the page
// commands' dispatcher, the session's Secret Service (a private gnome-keyring), the summary worker
// and the engine's key requests (a fake engine that records every line it reads). The key leaves
// the shell twice only: for its check, and for the one summary run the shell registered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"
#include "tests/shell/headless.h"
#include "tests/shell/keyring.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

const std::string kIdentifier = "com.norvik.quillon.dev";
// Also the test's fail pattern: the key must show up in none of its output.
const std::string kKey = std::string("sk-ant-") + "flowtest" + "9f8e7d6c5b4a";

std::string beside_me(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string need_line(const std::string& id, const std::string& provider, const std::string& run) {
  const Value line = Value::Object(
      {{"id", Value::String(id)},
       {"jsonrpc", Value::String("2.0")},
       {"method", Value::String("keys.need")},
       {"params", Value::Object({{"provider", Value::String(provider)}, {"run_id", Value::String(run)}})}});
  return line.Encode();
}

class KeysFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ring_.bus_up());
    ASSERT_TRUE(ring_.start_keyring());
    fs::create_directories(bin());
    fs::create_directories(root() + "/home");
    fs::copy_file(beside_me("quillon-shell-headless"), bin() + "/quillon-shell");
    for (const char* name : {"quillon-engine", "quillon-capture"})
      fs::create_symlink(beside_me("shell_fake_child"), bin() + "/" + name);
    // The engine's settings: automatic summaries with the Anthropic model.
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    std::ofstream(data() + "/config.json")
        << R"({"summary":{"automatic":true,"default_model":"claude-haiku-5-5"}})";
  }

  void start(const std::string& scenario, const std::string& identifier = kIdentifier) {
    std::ofstream(bin() + "/scenario.json") << scenario;
    // Only the private bus of the keyring's environment: the shell keeps its own folders.
    std::vector<std::string> env;
    for (const std::string& e : ring_.env())
      if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(e);
    for (const std::string& e :
         {"HOME=" + root() + "/home", "XDG_DATA_HOME=" + root() + "/data",
          "XDG_STATE_HOME=" + root() + "/state", "XDG_CONFIG_HOME=" + root() + "/config",
          "QUILLON_TEST_IDENTIFIER=" + identifier})
      env.push_back(e);
    fs::create_directories(root() + "/run");
    auto s = HeadlessShell::Start({bin() + "/quillon-shell", {}, env, root() + "/run"});
    ASSERT_TRUE(s) << s.error().Text();
    shell_ = std::move(*s);
  }

  // A page command from `label`: its answer, or {"rejected": value}.
  Value command(const std::string& label, const std::string& name, const Value& args) {
    const Value line = Value::Object({{"op", Value::String("command")},
                                      {"label", Value::String(label)},
                                      {"command", Value::String(name)},
                                      {"args", args}});
    auto r = shell_->send(line.Encode(), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return Value::Null();
    if (const Value* rejected = r->FindExact("rejected")) return Value::Object({{"rejected", *rejected}});
    const Value* result = r->FindExact("result");
    EXPECT_NE(result, nullptr) << r->Encode();
    return result != nullptr ? *result : Value::Null();
  }
  void open_window(const std::string& menu_id) {
    const std::size_t from = shell_->records().size();
    // The item can be clicked once the first menu is shown.
    std::string error;
    ASSERT_TRUE(eventually([&] {
      auto r = shell_->act(R"({"op":"menu","id":")" + menu_id + "\"}");
      if (!r) error = r.error().Text();
      return r.has_value();
    })) << error;
    ASSERT_TRUE(shell_->wait_record(
        [&](const Value& r) {
          const Value* call = r.FindExact("call");
          const Value* label = r.FindExact("label");
          return call != nullptr && call->Str() == "open_window" && label != nullptr &&
                 label->Str() == menu_id;
        },
        from));
  }
  std::vector<LogEvent> events(const std::string& name) const {
    std::vector<LogEvent> out;
    for (auto& e : read_events(logs() + "/shell.log"))
      if (e.event == name) out.push_back(e);
    return out;
  }
  // Every line the fake engine read (the fake also stands for the capture program's probes).
  std::string engine_input() const {
    std::string out;
    for (int n = 1; fs::exists(bin() + "/start-" + std::to_string(n)); ++n)
      out += read_text(bin() + "/in-" + std::to_string(n) + ".log");
    return out;
  }
  std::string everything_written() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_regular_file() && entry.path().filename().string().rfind("in-", 0) != 0)
        out += read_text(entry.path().string());
    }
    return out;
  }

  std::string root() const { return dir_.path(); }
  std::string bin() const { return root() + "/bin"; }
  std::string data() const { return root() + "/data/" + kIdentifier; }
  std::string logs() const { return root() + "/state/" + kIdentifier + "/logs"; }

  PrivateKeyring ring_;
  fixtures::TempDir dir_;
  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(KeysFlow, AKeyGoesOutOnlyForTheRegisteredRunAndOnlyOnce) {
  const std::string settled =
      R"({"jsonrpc":"2.0","method":"job.settled","params":{"outcome":"complete","session_id":"2024-01-01T10-00-00"}})";
  const Value scenario = Value::Object(
      {{"features", Value::Array({Value::String("summaries")})},
       {"config_reply",
        Value::String(R"({"config":{"summary":{"automatic":true,"default_model":"claude-haiku-5-5"}}})")},
       {"replies", *json::Parse(R"({"keys.verify":{"ok":true},"doctor.run":{"ok":true,"checks":[]},
                                   "summary.start":{"run_id":"run-1"}})")},
       // Asking for the doctor's checks finishes a transcript, which starts its summary.
       {"after:doctor.run", Value::Array({Value::String(settled)})},
       {"after:summary.start", Value::Array({Value::String(need_line("e1", "anthropic", "run-unknown")),
                                             Value::String(need_line("e2", "anthropic", "run-1")),
                                             Value::String(need_line("e3", "anthropic", "run-1"))})}});
  start(scenario.Encode());
  open_window("settings");

  // The page learns whether a key exists, never the key.
  EXPECT_EQ(command("settings", "keys_status", Value::Object()).Encode(),
            R"({"anthropic":false,"openai":false,"oci":false,"keychain_unreadable":false})");
  EXPECT_EQ(command("settings", "keys_save",
                    Value::Object({{"provider", Value::String("anthropic")},
                                   {"key", Value::String(" " + kKey + "\n")}}))
                .Encode(),
            R"({"ok":true})");
  EXPECT_EQ(command("settings", "keys_status", Value::Object()).Encode(),
            R"({"anthropic":true,"openai":false,"oci":false,"keychain_unreadable":false})");
  const Value refused =
      command("settings", "keys_save",
              Value::Object({{"provider", Value::String("Anthropic")}, {"key", Value::String(kKey)}}));
  ASSERT_NE(refused.FindExact("rejected"), nullptr);
  EXPECT_NE(refused.FindExact("rejected")->Str().find("unknown variant `Anthropic`"), std::string::npos);

  open_window("doctor");
  command("doctor", "doctor_run", Value::Object());
  // The two requests for the run race; whichever is taken on first gets the key.
  ASSERT_TRUE(eventually(
      [&] { return events("keys.need_refused").size() + events("keys.need_answered").size() >= 3; }, 20s));
  const auto started = events("summary.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("providers"), "1");

  std::vector<std::string> whys;
  for (const auto& e : events("keys.need_refused")) whys.push_back(e.field("why"));
  std::sort(whys.begin(), whys.end());
  EXPECT_EQ(whys, (std::vector<std::string>{R"("already_answered")", R"("unknown_run")"}));
  EXPECT_EQ(events("keys.need_answered").size(), 1u);

  // Once in the check, once in the one answer; nowhere else. The answer is logged before its line
  // reaches the engine, so the refusals' lines may be there first.
  ASSERT_TRUE(eventually([&] {
    const std::string in = engine_input();
    return count_of(in, R"("key":null)") == 2 && count_of(in, kKey) >= 2;
  }));
  const std::string input = engine_input();
  EXPECT_EQ(count_of(input, kKey), 2u);
  EXPECT_EQ(count_of(input, R"("key":")" + kKey + "\""), 2u);
  EXPECT_EQ(count_of(everything_written(), kKey), 0u);
  EXPECT_EQ(count_of(everything_written(), "flowtest9f8e"), 0u);

  // Removing it turns automatic summaries off: the default model is Anthropic's.
  EXPECT_EQ(
      command("settings", "keys_remove", Value::Object({{"provider", Value::String("anthropic")}})).Encode(),
      R"({"ok":true})");
  EXPECT_NE(
      engine_input().find(R"("method":"config.set","params":{"changes":{"summary":{"automatic":false}}})"),
      std::string::npos);
  EXPECT_EQ(command("settings", "keys_status", Value::Object()).Encode(),
            R"({"anthropic":false,"openai":false,"oci":false,"keychain_unreadable":false})");
}

TEST_F(KeysFlow, LoginItemIsUnavailableInADevelopmentBuild) {
  start("{}");
  open_window("settings");
  EXPECT_EQ(command("settings", "autostart_status", Value::Object()).Encode(),
            R"({"state":"unavailable","reason":"development"})");
  const Value r = command("settings", "autostart_set", Value::Object({{"enabled", Value::Bool(true)}}));
  ASSERT_NE(r.FindExact("rejected"), nullptr);
  EXPECT_EQ(r.FindExact("rejected")->Encode(),
            R"({"kind":"login_item","message":"Start at login is not available in this build."})");
  ASSERT_EQ(events("login_item.failed").size(), 1u);
  EXPECT_EQ(events("login_item.failed")[0].field("why"), R"("unavailable")");
}

TEST_F(KeysFlow, LoginItemOfAReleaseBuildIsAnAutostartEntry) {
  const std::string release = "com.norvik.quillon";
  start("{}", release);
  // Written for the program as it runs, in the test's own configuration folder.
  open_window("settings");
  const std::string entry = root() + "/config/autostart/" + release + ".desktop";
  EXPECT_EQ(command("settings", "autostart_status", Value::Object()).Encode(), R"({"state":"off"})");
  EXPECT_EQ(command("settings", "autostart_set", Value::Object({{"enabled", Value::Bool(true)}})).Encode(),
            R"({"state":"on"})");
  EXPECT_NE(read_text(entry).find("Exec=\"" + bin() + "/quillon-shell\"\n"), std::string::npos)
      << read_text(entry);
  EXPECT_EQ(command("settings", "autostart_set", Value::Object({{"enabled", Value::Bool(false)}})).Encode(),
            R"({"state":"off"})");
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace quillon::testing
