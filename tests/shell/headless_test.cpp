// The frame over the headless desktop in a program of its own, driven through the control channel.
#include "tests/shell/headless.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/tempdir.h"

namespace quillon::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

std::string beside_me(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HeadlessShell::Start(
        {beside_me("shell-headless-frame"),
         {},
         {"XDG_STATE_HOME=" + dir_.path() + "/state", "XDG_DATA_HOME=" + dir_.path() + "/data"},
         dir_.path()});
    ASSERT_TRUE(s) << s.error().Text();
    shell_ = std::move(*s);
    ASSERT_TRUE(shell_->act(R"({"op":"ping"})"));
    ASSERT_TRUE(shell_->wait_call("create_status_item"));
  }
  std::string log_text() {
    std::ifstream in(dir_.path() + "/state/com.norvik.quillon.test/logs/shell.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fixtures::TempDir dir_;
  std::unique_ptr<HeadlessShell> shell_;
};

TEST_F(Frame, DevicesReopenAndTheLastWindow) {
  auto first = shell_->wait_event("DevicesChanged");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Encode(), R"({"event":"DevicesChanged","input":null,"output":null})");
  std::size_t from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"devices","input":"   ","output":" USB Speakers "})"));
  auto changed = shell_->wait_event("DevicesChanged", from);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Encode(), R"({"event":"DevicesChanged","input":null,"output":" USB Speakers "})");

  from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"reopen"})"));
  EXPECT_TRUE(shell_->wait_call("open_status_menu", from));

  auto allowed = shell_->act(R"({"op":"exit_request"})");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->Encode(), R"({"allowed":false})");
  EXPECT_FALSE(shell_->wait_exit(200ms));
  EXPECT_NE(log_text().find("\"tray.reopen\""), std::string::npos);
}

TEST_F(Frame, AQuestionWindowAnswersAndQuitNeedsConfirming) {
  std::size_t from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"ask-retry"})"));
  auto opened = shell_->wait_call("open_window", from);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->FindExact("label")->Str(), "ask-retry");
  auto current = shell_->act(R"({"op":"command","label":"ask-retry","command":"ask_retry_current"})");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Encode(), R"({"message":"Try again?","question":1})");
  // An answer of the wrong shape is refused and the question still waits.
  auto wrong = shell_->send(
      R"({"op":"command","label":"ask-retry","command":"ask_retry_answer","args":{"answer":{"retry":"yes"},"question":1}})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(
      wrong->Encode(),
      R"({"ok":false,"rejected":{"kind":"invalid_params","message":"That is not an answer this window can give."}})");
  ASSERT_TRUE(shell_->act(
      R"({"op":"command","label":"ask-retry","command":"ask_retry_answer","args":{"answer":{"retry":true},"question":1}})"));
  auto answer = shell_->wait_event("answer", from);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Encode(), R"({"event":"answer","value":{"retry":true}})");

  // Closing the window answers with the closed answer.
  from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"ask-retry"})"));
  ASSERT_TRUE(shell_->wait_call("open_window", from));
  ASSERT_TRUE(shell_->act(R"({"op":"close_window","label":"ask-retry"})"));
  answer = shell_->wait_event("answer", from);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Encode(), R"({"event":"answer","value":{"retry":false}})");

  from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"quit"})"));
  ASSERT_TRUE(shell_->wait_call("show_dialog", from));
  ASSERT_TRUE(shell_->act(R"({"op":"dialog","button":"Stay"})"));
  EXPECT_FALSE(shell_->wait_exit(200ms));
  from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"quit"})"));
  ASSERT_TRUE(shell_->wait_call("show_dialog", from));
  // The answer lets the program end, and it may be gone before its reply is written.
  auto quit = shell_->act(R"({"op":"dialog","button":"Quit anyway"})");
  if (!quit) {
    EXPECT_EQ(quit.error().Text(), "the control channel closed");
  }
  auto status = shell_->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  EXPECT_TRUE(shell_->wait_call("loop_ended", from, 0ms));
}

TEST_F(Frame, PageCommandsComeOnlyFromTheApplicationsPagesAndGrantedWindows) {
  const std::size_t from = shell_->records().size();
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"about"})"));
  auto opened = shell_->wait_call("open_window", from);
  ASSERT_TRUE(opened);
  EXPECT_EQ(
      opened->Encode(),
      R"({"call":"open_window","label":"about","url":"quillon://localhost/about.html","title":"About Quillon","width":540,"height":640,"resizable":true,"raised":false,"shown":true})");
  auto info = shell_->send(R"({"op":"command","label":"about","command":"app_info"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Encode(),
            R"({"ok":true,"result":{"features":null,"home":"/home/frame","version":"0.0.0-frame"}})");
  auto foreign =
      shell_->send(R"({"op":"command","label":"about","command":"app_info","origin":"https://example.com"})");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(
      foreign->Encode(),
      R"({"ok":false,"rejected":"command app_info not allowed: the caller is not one of the application's pages"})");
  auto refused = shell_->send(R"({"op":"command","label":"about","command":"open_logs"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Encode(), R"({"ok":false,"rejected":"open_logs not allowed on window \"about\""})");
  auto link = shell_->send(
      R"({"op":"command","label":"about","command":"open_link","args":{"url":"https://GitHub.com:443/x y"}})");
  ASSERT_TRUE(link);
  EXPECT_EQ(
      link->Encode(),
      R"({"ok":false,"rejected":{"kind":"link_refused","message":"This link cannot be opened from here."}})");
  ASSERT_TRUE(shell_->act(
      R"({"op":"command","label":"about","command":"open_link","args":{"url":"https://GitHub.com:443/x"}})"));
  auto open = shell_->wait_call("open_with_system", from);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->FindExact("target")->Str(), "https://github.com/x");
}

TEST_F(Frame, ASignalQuits) {
  ASSERT_TRUE(shell_->process().Signal(SIGHUP));
  EXPECT_TRUE(shell_->wait_event("QuitSignal"));
  auto status = shell_->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
}

}  // namespace
}  // namespace quillon::testing
