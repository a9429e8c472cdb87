// The wiring of serve mode that the integration tests cannot reach directly: the home folder, the
// settings handed to the pipeline and to the job manager, and the ready gate.
#include "engine/cmd/quillon-engine/app.h"

#include <gtest/gtest.h>

#include "core/store/test_util.h"

namespace quillon::engine {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;
using store::testing::WriteText;

TEST(EngineApp, HomeFromHelloFolders) {
  struct Case {
    std::map<std::string, std::string> dirs;
    std::string home;
  } cases[] = {
      {{{"home", "/home/ann"}, {"data", "/elsewhere/data"}}, "/home/ann"},
      {{{"home", ""}, {"data", "/Users/ann/Library/Application Support/com.norvik.quillon"}}, "/Users/ann"},
      {{{"data", "/Users/ann/Library/x/Library/y"}}, "/Users/ann/Library/x"},
      {{{"data", "/Library/Application Support/q"}}, "/Library/Application Support"},
      {{{"data", "/home/ann/.local/share/com.norvik.quillon"}}, "/home/ann/.local/share"},
  };
  for (const Case& c : cases) EXPECT_EQ(homeFromDirs(c.dirs), c.home) << c.dirs.at("data");
}

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol::ServerConfig sc;
    sc.Proc = kProc;
    sc.Log = logx::New(kProc, logx::WithWriter([](std::string_view) {}));
    srv = std::make_unique<protocol::Server>(std::move(sc));
    app = std::make_unique<App>(*srv, logx::New(kProc, logx::WithWriter([](std::string_view) {})));
  }
  void TearDown() override { app->Stop(); }
  void Hello() {
    protocol::Hello h;
    h.Dirs = {{"home", tmp / "home"},
              {"data", tmp / "data"},
              {"models", tmp / "data/models"},
              {"emergency", tmp / "data/emergency"},
              {"logs", tmp / "logs"}};
    app->OnHello(h);
  }
  void Settings(std::string_view json) { WriteText(tmp / "data/config.json", json); }

  TempDir tmp;
  std::unique_ptr<protocol::Server> srv;
  std::unique_ptr<App> app;
};

TEST_F(Started, PipelineSettingsFollowTheFile) {
  // Before hello, and whenever the file cannot be read: the fixed defaults.
  EXPECT_EQ(app->settings(), pipeline::DefaultSettings());
  Hello();
  Settings(
      R"({"transcription": {"language": "auto", "engine": "parakeet"}, "ui": {"consent_language": "fr"}})");
  pipeline::Settings s = app->settings();
  EXPECT_EQ(s.Language, "auto");
  EXPECT_EQ(s.PreferredLanguage, "fr");
  EXPECT_EQ(s.Engine, "parakeet");
  Settings(R"({"transcription": {"language": "it"}, "ui": {"consent_language": "fr"}})");
  EXPECT_EQ(app->settings().PreferredLanguage, "it");
  // The whisper file's size is that of the model list in use, which a catalog may change.
  EXPECT_EQ(app->settings().WhisperBytes, asr::WhisperModelBytes);
  EXPECT_EQ(app->settings().WhisperSHA256,
            "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");
  Settings("{");
  pipeline::Settings fallback = pipeline::DefaultSettings();
  fallback.WhisperBytes = asr::WhisperModelBytes;
  fallback.WhisperSHA256 = app->settings().WhisperSHA256;
  EXPECT_EQ(app->settings(), fallback);
}

TEST_F(Started, FullFolderCheckOncePerFolder) {
  Settings(R"({"recordings_dir": ")" + tmp / "rec" + R"(", "transcription": {"max_attempts": 5}})");
  Hello();
  auto c = app->jobsConfig();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RecordingsDir, tmp / "rec");
  EXPECT_EQ(c->MaxAttempts, 5);
  EXPECT_TRUE(c->TranscriptionEnabled);
  // The earlier product's log in the folder fails only the full check, which has already passed.
  WriteText(tmp / "rec/.menubar.log", "");
  EXPECT_TRUE(app->jobsConfig());
  // Another folder with the same trouble is checked in full, and again at every call.
  WriteText(tmp / "rec2/.menubar.log", "");
  Settings(R"({"recordings_dir": ")" + tmp / "rec2" + R"("})");
  EXPECT_FALSE(app->jobsConfig());
  EXPECT_FALSE(app->jobsConfig());
  std::filesystem::remove(tmp / "rec2/.menubar.log");
  EXPECT_TRUE(app->jobsConfig());
  Settings("[]");
  EXPECT_FALSE(app->jobsConfig());
}

TEST_F(Started, ReadyGate) {
  // Before the job manager has started, a request waits until its context ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto st = app->waitReady(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  Hello();
  auto [later, stop] = Context::WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(app->waitReady(later));
}

TEST(EngineApp, ModelErrors) {
  const auto kindOf = [](const quillon::Error& e) {
    const protocol::Error* pe = As<protocol::Error>(e);
    return pe ? pe->Kind + ": " + pe->Message : "(passed on) " + e.Text();
  };
  EXPECT_EQ(kindOf(modelsError(quillon::Error::Wrap("start", models::ErrUnknownModel))),
            "invalid_params: The parameters are not valid.");
  EXPECT_EQ(kindOf(modelsError(models::DiskFull(2'500'000'000))),
            "disk_full: Not enough free space: 2.5 GB needed");
  EXPECT_EQ(kindOf(modelsError(models::NetworkError())),
            std::string("network_error: ") + std::string(models::kMsgNetwork));
  EXPECT_EQ(kindOf(modelsError(models::Internal(models::kMsgCannotWrite))),
            std::string("internal_error: ") + std::string(models::kMsgCannotWrite));
  EXPECT_EQ(kindOf(modelsError(quillon::Error("other"))), "(passed on) other");
}

}  // namespace
}  // namespace quillon::engine
