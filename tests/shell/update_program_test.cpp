// A release build of quillon-shell (over the headless desktop, with fake child programs) against a
// local update site: an HTTPS server with a test CA that the update host name reaches, a release
// manifest and archive signed with a test key, and a signed speech-model catalog beside them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/context/context.h"
#include "common/process/process.h"
#include "shell/update/replaceable.h"
#include "shell/update/update_testutil.h"
#include "tests/fixtures/account.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/signal.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"
#include "tests/shell/headless.h"

namespace quillon::testing {
namespace {

namespace fs = std::filesystem;
namespace sign = fixtures::minisign;
using namespace std::chrono_literals;
using json::Value;
using update::testutil::Site;

const std::string kIdentifier = "com.norvik.quillon";  // a release build: it has an updater
constexpr char kLatest[] = "/quillon/linux/x86_64/latest.json";
constexpr char kArchive[] = "/quillon/quillon-0.4.0.tar";
constexpr char kCatalog[] = "/quillon/linux/x86_64/models.json";
constexpr char kCatalogSig[] = "/quillon/linux/x86_64/models.json.sig";
// Starts a program as another user of the computer, or with no capabilities (util-linux).
const std::string kSetpriv = "/usr/bin/setpriv";
// A user other than the test's ("nobody"): the one who shares the install tree's folder, or who
// owns the tree where the shell's user does not.
constexpr uid_t kOtherUser = 65534;

bool as_root() { return ::geteuid() == 0; }

// The install tree belongs to the shell's user, or is not theirs to replace: as the Debian
// package's /opt/quillon belongs to root, or because it is that package's tree, which not even
// root replaces (the shell's user owns it, and dpkg's database lists it).
enum class TreeOwner { ShellUser, System, Package };

std::string beside_me(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int parent_of(int pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("PPid:", 0) == 0) return std::stoi(line.substr(5));
  return -1;
}

class UpdateProgram : public ::testing::Test {
 protected:
  UpdateProgram() {
    // The install tree is a folder of its own: an update swaps the whole of it.
    fs::create_directories(bin());
    // Made here, so that nothing needs to be written beside the install tree once it is the
    // system's.
    for (const char* folder : {"/home", "/data", "/state", "/runs"}) fs::create_directories(root() + folder);
    fs::copy_file(beside_me("quillon-shell-headless"), bin() + "/quillon-shell");
    for (const char* name : {"quillon-engine", "quillon-capture"})
      fs::create_symlink(beside_me("shell_fake_child"), bin() + "/" + name);
    std::ofstream(root() + "/ca.pem") << site_.ca_pem();
  }
  ~UpdateProgram() override {
    fixtures::Signal(relaunched_, SIGKILL);
    ::chmod(root().c_str(), 0700);  // removable again by the test's user
  }

  // As root (whose shell then runs without capabilities, as a plain user's does), the system's
  // tree is another user's; otherwise the test's user owns it in a folder it may not write.
  void own_tree(TreeOwner owner) const {
    if (as_root()) {
      const uid_t uid = owner == TreeOwner::System ? kOtherUser : 0;
      ASSERT_EQ(::lchown(app().c_str(), uid, uid), 0);
    } else {
      ASSERT_EQ(::chmod(root().c_str(), owner == TreeOwner::System ? 0555 : 0700), 0);
    }
    // The shell reads the package's file list from the test's own dpkg database.
    const std::string list = update::package_file_list(package_db());
    fs::create_directories(fs::path(list).parent_path());
    if (owner == TreeOwner::Package) {
      std::ofstream(list) << "/.\n" << app() << "\n" << bin() << "\n" << bin() << "/quillon-shell\n";
    } else {
      fs::remove(list);
    }
  }

  void scenario(const std::string& text) const { std::ofstream(bin() + "/scenario.json") << text; }

  // The install tree moves into `folder` (made with `mode`), where another user may write: the
  // folders above it only let that user through.
  // Only root can act as another user (setpriv); the shell itself then runs without capabilities.
  void move_into_shared(const std::string& folder, fs::perms mode) {
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(root() + "/" + folder);
    fs::permissions(root() + "/" + folder, mode);
    fs::rename(app(), root() + "/" + folder + "/app");
    place_ = folder + "/app";
  }
  std::string shared() const { return fs::path(app()).parent_path().string(); }
  // `script` run by /bin/sh as the other user, in the shared folder.
  process::Command as_other_user(const std::string& folder, const std::string& script) const {
    process::Command cmd;
    cmd.Program = kSetpriv;
    cmd.Args = {"--reuid=" + std::to_string(other_.first),
                "--regid=" + std::to_string(other_.second),
                "--clear-groups",
                "--",
                "/bin/sh",
                "-c",
                "cd \"$1\" && " + script,
                "other-user",
                folder};
    return cmd;
  }
  void other_user_does(const std::string& script) const {
    auto run = process::Run(Context::Background(), as_other_user(shared(), script), {});
    ASSERT_TRUE(run) << run.error().Text();
    ASSERT_TRUE(run->Status.Success()) << script << ": " << run->Stderr.Kept;
  }
  static uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  // What an update may leave beside the tree.
  std::vector<std::string> left_beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(shared())) {
      const std::string name = e.path().filename();
      if (name.starts_with(".app.")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // `without_capabilities`: when the test runs as root, the shell runs with no capability at
  // all, so that which trees it may replace depends on their owners and modes alone.
  void start(bool without_capabilities = false) {
    std::vector<std::string> env = {"HOME=" + root() + "/home",
                                    "XDG_DATA_HOME=" + root() + "/data",
                                    "XDG_STATE_HOME=" + root() + "/state",
                                    "QUILLON_TEST_IDENTIFIER=" + kIdentifier,
                                    "QUILLON_TEST_UPDATE_PUBKEY=" + key_.KeyText(),
                                    "QUILLON_TEST_UPDATE_ENDPOINT=https://" +
                                        std::string(update::testutil::kHost) +
                                        "/quillon/{{target}}/{{arch}}/latest.json",
                                    "QUILLON_TEST_UPDATE_HOST=" + std::string(update::testutil::kHost),
                                    "QUILLON_TEST_UPDATE_CA=" + root() + "/ca.pem",
                                    "QUILLON_TEST_UPDATE_DIAL=127.0.0.1:" + std::to_string(site_.port()),
                                    "QUILLON_TEST_PACKAGE_DB=" + package_db()};
    // A record file of its own for each start.
    const std::string run = root() + "/runs/" + std::to_string(++runs_);
    fs::create_directories(run);
    HeadlessShell::Options options{bin() + "/quillon-shell", {}, env, run};
    if (without_capabilities && as_root()) {
      options.args = {"--bounding-set", "-all", "--inh-caps", "-all", "--", options.program};
      options.program = kSetpriv;
    }
    auto s = HeadlessShell::Start(std::move(options));
    ASSERT_TRUE(s) << s.error().Text();
    shell_ = std::move(*s);
  }
  void quit() {
    ASSERT_TRUE(shell_->process().Signal(SIGTERM));
    auto status = shell_->wait_exit(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
  }

  // How the shell of a published tree starts: at once, never (it still answers "--version" as its
  // version), or once the test lets it (update_fake_shell's gate).
  enum class Shell { Starts, Fails, Gated };

  // A manifest offering `version`, its archive signed for it by `signer`.
  void publish(const std::string& version, const sign::KeyPair& signer, Shell shell = Shell::Starts) {
    archive_ = update::testutil::Tar(new_tree(version, shell), false);
    sign::SignOptions o;
    o.trusted_comment = "timestamp:1\tfile:quillon-0.4.0.tar\tversion:" + version + "\tplatform:linux-x86_64";
    const std::string manifest =
        R"({"version":")" + version + R"(","notes":"Fixes","platforms":{"linux-x86_64":{)" + R"("url":")" +
        site_.url(kArchive) + R"(","signature":")" + sign::Sign(signer, archive_, o) + R"("}}})";
    site_.On(kLatest, 200, manifest);
    site_.On(kArchive, 200, archive_);
  }
  // The next release's tree: this very shell (which answers "--version" with the mark) and the
  // fake children, and the mark.
  static std::vector<update::testutil::TarEntry> new_tree(const std::string& version, Shell shell) {
    std::vector<update::testutil::TarEntry> tree = {
        {"bin", "", 0755, 'd'},
        {"bin/quillon-shell",
         slurp(beside_me(shell == Shell::Starts ? "quillon-shell-headless" : "update_fake_shell")), 0755},
        {"bin/quillon-engine", slurp(beside_me("shell_fake_child")), 0755},
        {"bin/quillon-capture", slurp(beside_me("shell_fake_child")), 0755},
        {"bin/release", version, 0644}};
    if (shell == Shell::Gated) {
      tree.push_back({"bin/gate", "", 0644});
      tree.push_back({"bin/quillon-shell-headless", slurp(beside_me("quillon-shell-headless")), 0755});
    }
    return tree;
  }
  void publish_catalog(std::uint64_t serial) {
    const std::string bytes = R"({"schema":1,"serial":)" + std::to_string(serial) +
                              R"(,"models":[{"name":"whisper","version":"3","size":3000000},)"
                              R"({"name":"parakeet","version":"1","size":1000000}]})";
    site_.On(kCatalog, 200, bytes);
    site_.On(kCatalogSig, 200, sign::Sign(key_, bytes));
  }

  std::string root() const { return dir_.path(); }
  std::string app() const { return root() + "/" + place_; }
  std::string bin() const { return app() + "/bin"; }
  std::string data() const { return root() + "/data/" + kIdentifier; }
  std::string logs() const { return root() + "/state/" + kIdentifier + "/logs"; }
  std::string shell_log() const { return logs() + "/shell.log"; }
  std::string state_file() const { return data() + "/update-check.json"; }
  std::string package_db() const { return root() + "/dpkg"; }

  std::optional<LogEvent> wait_logged(const std::string& event, std::chrono::milliseconds limit = 15s) const {
    std::optional<LogEvent> found;
    eventually(
        [&] {
          for (auto& e : read_events(shell_log()))
            if (e.event == event) found = e;
          return found.has_value();
        },
        limit);
    return found;
  }
  int requests_for(const std::string& target) const {
    int n = 0;
    for (const auto& t : site_.targets()) n += t == target;
    return n;
  }
  bool menu_shows(const std::string& text, std::chrono::milliseconds limit = 15s) const {
    return static_cast<bool>(shell_->wait_record(
        [&](const Value& r) {
          const Value* call = r.FindExact("call");
          return call != nullptr && call->Str() == "set_status_menu" &&
                 r.Encode().find(Value::String(text).Encode()) != std::string::npos;
        },
        0, limit));
  }
  std::optional<Value> notification(const std::string& body_start) const {
    auto at = shell_->wait_record(
        [&](const Value& r) {
          const Value* call = r.FindExact("call");
          const Value* body = r.FindExact("body");
          return call != nullptr && call->Str() == "post_notification" && body != nullptr &&
                 body->Str().rfind(body_start, 0) == 0;
        },
        0, 15s);
    if (!at) return std::nullopt;
    return shell_->records()[*at];
  }
  // Chooses "Update to …" and sees it refused before anything is fetched: logged with `kind`,
  // told in a notification saying `text`, with no dialog and no archive asked for.
  void choose_update_refused_before_download(const std::string& kind, const std::string& text) const {
    const std::size_t before = shell_->records().size();
    ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"update_install"})"));
    auto failed = wait_logged("update.install_failed", 60s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("kind"), Value::String(kind).Encode());
    auto told = notification("Quillon could not install the update");
    ASSERT_TRUE(told);
    EXPECT_EQ(told->FindExact("body")->Str(), text);
    EXPECT_FALSE(shell_->wait_call("show_dialog", before, 0ms));
    EXPECT_EQ(requests_for(kArchive), 0);
  }
  std::vector<std::string> engine_requests(const std::string& folder, int start) const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(read_text(folder + "/in-" + std::to_string(start) + ".log"))) {
      auto v = json::Parse(line);
      if (!v || !v->IsObject() || v->FindExact("method") == nullptr) continue;
      const std::string m = v->FindExact("method")->Str();
      if (m == "models.use_catalog" || m == "models.download")
        out.push_back(m + " " + v->FindExact("params")->Encode());
    }
    return out;
  }
  // The fake's starts as the engine ("serve"; the others are permission probes), 1-based.
  static std::vector<int> engine_starts(const std::string& folder) {
    std::vector<int> out;
    for (int n = 1; fs::exists(folder + "/start-" + std::to_string(n)); ++n) {
      auto rec = json::Parse(read_text(folder + "/start-" + std::to_string(n)));
      const Value* argv = rec ? rec->FindExact("argv") : nullptr;
      if (argv != nullptr && argv->Items().size() == 1 && argv->Items()[0].Str() == "serve") out.push_back(n);
    }
    return out;
  }
  int engine_pid(const std::string& folder, int start) const {
    auto rec = json::Parse(read_text(folder + "/start-" + std::to_string(start)));
    return rec ? static_cast<int>(rec->FindExact("pid")->Int64().value_or(-1)) : -1;
  }

  // Chooses the offered update and waits for the running shell to end (after the install, or
  // after an install that failed); `old_pid` is that shell's.
  void install_offered_update(int& old_pid) {
    ASSERT_TRUE(menu_shows("Update to 0.4.0…"));
    ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"update_install"})"));
    old_pid = static_cast<int>(shell_->process().Pid());
    auto status = shell_->wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
  }

  // The install ran: the old shell ended, the tree was swapped with the old one kept beside, and
  // the new shell started from the new tree (its engine is the new tree's) and cleared the old one.
  void expect_installed_and_started_again() {
    const int old_pid = static_cast<int>(shell_->process().Pid());
    auto status = shell_->wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->Code, 0);
    EXPECT_TRUE(wait_logged("update.installed", 0ms));
    EXPECT_EQ(read_text(bin() + "/release"), "0.4.0");

    ASSERT_TRUE(eventually([&] { return !engine_starts(bin()).empty(); }, 20s));
    expect_shell_runs_from_the_tree(old_pid);
    // The old tree, kept while the new shell started, is left for the next start to remove, and
    // nothing else is: no unpacking, no mark of a rollback.
    const std::string previous = root() + "/.app.previous";
    EXPECT_EQ(left_beside(), std::vector<std::string>{".app.previous"});
    EXPECT_TRUE(fs::exists(previous + "/bin/quillon-shell"));
    EXPECT_FALSE(fs::exists(previous + "/bin/release"));
    EXPECT_EQ(event_names(shell_log(), "app.start").size(), 2u);
    stop_relaunched();
  }
  // The shell started again runs from the install tree's path (whichever tree is there) and is
  // the parent of the newest engine.
  void expect_shell_runs_from_the_tree(int old_pid) {
    relaunched_ = parent_of(engine_pid(bin(), engine_starts(bin()).back()));
    ASSERT_GT(relaunched_, 0);
    EXPECT_NE(relaunched_, old_pid);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(relaunched_) + "/exe").string(),
              bin() + "/quillon-shell");
  }
  void stop_relaunched() {
    ASSERT_EQ(fixtures::Signal(relaunched_, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !pid_alive(relaunched_); }, 15s));
    relaunched_ = -1;
  }

  fixtures::TempDir dir_;
  Site site_;
  sign::KeyPair key_ = sign::KeyPair::Generate();
  std::string archive_;
  std::unique_ptr<HeadlessShell> shell_;
  int relaunched_ = -1;
  int runs_ = 0;
  std::string place_ = "app";                              // the install tree, below root()
  std::pair<uid_t, gid_t> other_{kOtherUser, kOtherUser};  // who as_other_user runs as

  void expect_renamed_folders_neither_removed_nor_updated();
};

TEST_F(UpdateProgram, TheDailyCheckRemembersWhatItFound) {
  struct Case {
    std::string name;
    std::string published;  // the manifest's version; empty: no manifest
    std::string logged;
    std::string kind;  // the failure's kind, when it failed
    bool offer;        // remembered in update-check.json
  } cases[] = {
      {"nothing published", "", "update.check_failed", R"("fetch_status")", false},
      {"the running version", "0.3.0", "update.none", "", false},
      {"an older version", "0.2.9", "update.none", "", false},
      {"a newer version", "0.4.0", "update.offered", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() + "/data");
    fs::remove_all(root() + "/state");
    if (!c.published.empty()) publish(c.published, key_);
    start();
    auto e = wait_logged(c.logged);
    ASSERT_TRUE(e);
    if (!c.kind.empty()) {
      EXPECT_EQ(e->field("kind"), c.kind);
    }
    ASSERT_TRUE(eventually([&] { return wait_logged("models_catalog.none", 0ms).has_value(); }));
    auto st = json::Parse(read_text(state_file()));
    ASSERT_TRUE(st) << read_text(state_file());
    const auto stamp = st->FindExact("last_check")->Uint64();
    ASSERT_TRUE(stamp);
    EXPECT_NEAR(static_cast<double>(*stamp), static_cast<double>(std::time(nullptr)), 120.0);
    EXPECT_EQ(st->FindExact("offer") != nullptr, c.offer);
    struct stat info {};
    ASSERT_EQ(::stat(state_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (c.offer) {
      EXPECT_EQ(st->FindExact("offer")->FindExact("version")->Str(), "0.4.0");
      auto posted = notification("Quillon 0.4.0 is available");
      EXPECT_TRUE(posted);
      EXPECT_TRUE(menu_shows("Update to 0.4.0…"));
    }
    quit();
  }

  // The next start, within the day: no request, the remembered offer is shown again.
  const int checks = requests_for(kLatest);
  start();
  ASSERT_TRUE(wait_logged("update.remembered"));
  EXPECT_EQ(wait_logged("update.remembered")->field("version"), R"("0.4.0")");
  EXPECT_TRUE(wait_logged("update.check_skipped"));
  EXPECT_TRUE(menu_shows("Update to 0.4.0…"));
  EXPECT_EQ(requests_for(kLatest), checks);
  EXPECT_EQ(requests_for(kCatalog), 4);  // one per check that ran
  quit();
}

// The Debian package's tree belongs to root: where the shell's user cannot replace the tree, an
// update is announced with where it comes from, and choosing it downloads nothing; so too for the
// package's tree when the shell's user owns it (root's shell on root's /opt/quillon). A tree of the
// user's own is offered for install. Which applies is decided again at every start.
TEST_F(UpdateProgram, TheOfferFitsWhoMayReplaceTheInstallTree) {
  publish("0.4.0", key_);
  const std::string packaged =
      "Quillon 0.4.0 is available. Install it with the system's package manager or software centre.";
  struct Case {
    std::string name;
    TreeOwner owner;
    std::string notice, item, installable;
  } cases[] = {
      {"the user's own tree", TreeOwner::ShellUser,
       "Quillon 0.4.0 is available. Choose «Update» in this notification, or «Update to 0.4.0…» in the "
       "Quillon menu.",
       "Update to 0.4.0…", "true"},
      {"the system's tree", TreeOwner::System, packaged, "Quillon 0.4.0 is available…", "false"},
      {"the Debian package's tree, the shell's user's own", TreeOwner::Package, packaged,
       "Quillon 0.4.0 is available…", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove_all(root() + "/state/" + kIdentifier);
    own_tree(c.owner);
    start(true);
    auto posted = notification("Quillon 0.4.0 is available");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->FindExact("body")->Str(), c.notice);
    EXPECT_TRUE(menu_shows(c.item));
    ASSERT_TRUE(wait_logged("update.offered"));
    EXPECT_EQ(wait_logged("update.offered")->field("installable"), c.installable);
    if (c.owner != TreeOwner::ShellUser) {
      // The notice has nothing to click, and the menu's item says where the update comes from.
      EXPECT_TRUE(posted->FindExact("actions")->Items().empty());
      const std::size_t before = shell_->records().size();
      auto clicked = shell_->act(R"({"op":"menu","id":"update_install"})");
      ASSERT_TRUE(clicked) << clicked.error().Text();
      auto dialog = shell_->wait_call("show_dialog", before, 10s);
      ASSERT_TRUE(dialog);
      EXPECT_EQ(dialog->FindExact("title")->Str(), "Quillon 0.4.0 is available");
      EXPECT_EQ(dialog->FindExact("text")->Str(),
                "Install it with the system's package manager or software centre. This copy of Quillon "
                "cannot update itself, because its files belong to the system.");
    }
    quit();
  }
  EXPECT_EQ(requests_for(kArchive), 0);
  for (const char* event : {"update.downloaded", "update.download_failed"})
    EXPECT_TRUE(event_names(shell_log(), event).empty()) << event;

  // The tree became the user's since: the remembered offer is one to install now, and is not
  // announced a second time.
  own_tree(TreeOwner::ShellUser);
  start(true);
  EXPECT_TRUE(menu_shows("Update to 0.4.0…"));
  ASSERT_TRUE(wait_logged("update.remembered"));
  EXPECT_EQ(wait_logged("update.remembered")->field("installable"), "true");
  for (const Value& r : shell_->records()) {
    const Value* call = r.FindExact("call");
    EXPECT_FALSE(call != nullptr && call->Str() == "post_notification") << r.Encode();
  }
  quit();
}

TEST_F(UpdateProgram, AnArchiveSignedByAnotherKeyIsDiscarded) {
  publish("0.4.0", sign::KeyPair::Generate());
  start();
  auto posted = notification("Quillon 0.4.0 is available");
  ASSERT_TRUE(posted);
  // The button the notice names.
  ASSERT_TRUE(shell_->act(R"({"op":"notification","id":)" +
                          std::to_string(*posted->FindExact("id")->Uint64()) +
                          R"(,"action":"brindle.update.action"})"));
  // The archive carries a whole shell: its download and check take as long as a good one's.
  auto failed = wait_logged("update.download_failed", 60s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("kind"), R"("signature")");
  auto dialog = shell_->wait_call("show_dialog", 0, 10s);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->FindExact("text")->Str(),
            "The update did not pass the security check and was discarded.");
  EXPECT_EQ(requests_for(kArchive), 1);
  EXPECT_FALSE(wait_logged("update.installing", 0ms));
  EXPECT_EQ(read_text(bin() + "/release"), "");
  // Offered again from the menu.
  EXPECT_TRUE(menu_shows("Update to 0.4.0…"));
  quit();
}

// The archive is downloaded and verified at once, but installed only once no transcript is being
// made; the old tree stays until the new shell has started from the new one.
TEST_F(UpdateProgram, AnUpdateWaitsForTheRunningJobThenSwapsTheTreeAndStartsAgain) {
  // Every engine reports a transcript in the making as soon as it is up.
  scenario(
      R"({"after_hello":["{\"jsonrpc\":\"2.0\",\"method\":\"job.updated\",\"params\":)"
      R"({\"session_id\":\"2026-03-05_1407\",\"state\":\"processing\",\"progress\":{\"phase\":\"transcribing\"}}}"]})");
  publish("0.4.0", key_);
  start();
  ASSERT_TRUE(menu_shows("Update to 0.4.0…"));
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"update_install"})"));
  ASSERT_TRUE(wait_logged("update.downloaded", 60s));
  ASSERT_TRUE(menu_shows("Update 0.4.0 installs when nothing is recording or being processed"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(wait_logged("update.installing", 0ms));
  EXPECT_FALSE(fs::exists(bin() + "/release"));

  // The engine stops, and its job with it: nothing holds the install back any more.
  ASSERT_EQ(engine_starts(bin()).size(), 1u);
  ASSERT_EQ(fixtures::Signal(engine_pid(bin(), engine_starts(bin())[0]), SIGKILL), 0);
  expect_installed_and_started_again();
}

// The offer was made for a tree of the user's own, which is no longer theirs to replace when the
// update is chosen: the Debian package was installed over it, or it went to another user while the
// archive waited for a transcript to end. Nothing is downloaded for the first and nothing is swapped
// for the second; both are told as an install that failed, and the shell goes on at its version.
TEST_F(UpdateProgram, ATreeThatChangedHandsSinceTheOfferIsNeitherDownloadedForNorSwapped) {
  scenario(
      R"({"after_hello":["{\"jsonrpc\":\"2.0\",\"method\":\"job.updated\",\"params\":)"
      R"({\"session_id\":\"2026-03-05_1407\",\"state\":\"processing\",\"progress\":{\"phase\":\"transcribing\"}}}"]})");
  publish("0.4.0", key_);
  start(true);
  ASSERT_TRUE(menu_shows("Update to 0.4.0…"));
  const std::string failed_text = "Quillon could not install the update and stays at the current version.";

  own_tree(TreeOwner::Package);
  ASSERT_NO_FATAL_FAILURE(choose_update_refused_before_download("install", failed_text));
  EXPECT_TRUE(event_names(shell_log(), "update.download_failed").empty());

  // The user's again: downloaded, and held back by the transcript in the making; then another
  // user's by the time the install runs.
  own_tree(TreeOwner::ShellUser);
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"update_install"})"));
  ASSERT_TRUE(wait_logged("update.downloaded", 60s));
  ASSERT_TRUE(menu_shows("Update 0.4.0 installs when nothing is recording or being processed"));
  own_tree(TreeOwner::System);
  const std::size_t before = shell_->records().size();
  const int old_pid = static_cast<int>(shell_->process().Pid());
  ASSERT_EQ(fixtures::Signal(engine_pid(bin(), engine_starts(bin())[0]), SIGKILL), 0);
  auto status = shell_->wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  EXPECT_TRUE(wait_logged("update.installing", 0ms));
  EXPECT_FALSE(wait_logged("update.installed", 0ms));
  std::vector<std::string> kinds;
  for (const auto& e : read_events(shell_log()))
    if (e.event == "update.install_failed") kinds.push_back(e.field("kind"));
  EXPECT_EQ(kinds, (std::vector<std::string>{R"("install")", R"("install")"}));
  auto posted = shell_->wait_record(
      [&](const Value& r) {
        const Value* body = r.FindExact("body");
        return body != nullptr && body->Str() == failed_text;
      },
      before, 0ms);
  EXPECT_TRUE(posted);
  EXPECT_FALSE(fs::exists(bin() + "/release"));
  EXPECT_EQ(owner_of(app()), as_root() ? kOtherUser : ::geteuid());
  EXPECT_TRUE(left_beside().empty()) << ::testing::PrintToString(left_beside());

  // The shell starts again at its version, and now offers the update as one it cannot install.
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<int> starts = engine_starts(bin());
        if (starts.empty()) return false;
        const int parent = parent_of(engine_pid(bin(), starts.back()));
        return parent > 1 && parent != old_pid;
      },
      30s));
  expect_shell_runs_from_the_tree(old_pid);
  auto remembered = wait_logged("update.remembered");
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->field("installable"), "false");
  stop_relaunched();
}

TEST_F(UpdateProgram, ARecordingHoldsTheInstallBackUntilItStops) {
  scenario(R"({"config_reply":"{\"config\":{\"ui\":{\"ask_before_recording\":false}}}",)"
           R"("probe_output":["screen_audio=authorized microphone=authorized identity=none\n"],)"
           R"("replies":{"models.status":{"models":[{"name":"whisper","version":"1","present":true}]}}})");
  publish("0.4.0", key_);
  start();
  ASSERT_TRUE(menu_shows("Update to 0.4.0…"));
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"start:en"})"));
  ASSERT_TRUE(menu_shows("Stop recording"));
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"update_install"})"));
  ASSERT_TRUE(wait_logged("update.downloaded", 60s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(wait_logged("update.installing", 0ms));
  EXPECT_FALSE(fs::exists(bin() + "/release"));

  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"stop"})"));
  expect_installed_and_started_again();
}

// A new tree that passes every check before the swap but whose shell does not start: the old
// tree is put back and its shell started again, and the failed tree goes at that start.
TEST_F(UpdateProgram, ANewTreeWhoseShellDoesNotStartIsRolledBack) {
  publish("0.4.0", key_, Shell::Fails);
  start();
  ASSERT_TRUE(menu_shows("Update to 0.4.0…"));
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"update_install"})"));
  const int old_pid = static_cast<int>(shell_->process().Pid());
  auto status = shell_->wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Code, 0);
  EXPECT_TRUE(wait_logged("update.installed", 0ms));

  // The old shell starts again: its engine is the second one the old tree's fake records.
  ASSERT_TRUE(eventually([&] { return engine_starts(bin()).size() >= 2; }, 30s));
  EXPECT_FALSE(fs::exists(bin() + "/release"));
  expect_shell_runs_from_the_tree(old_pid);
  EXPECT_TRUE(eventually(
      [&] { return !fs::exists(root() + "/.app.previous") && !fs::exists(root() + "/.app.rollback"); }, 15s));
  EXPECT_EQ(event_names(shell_log(), "app.start").size(), 2u);
  // The old shell, started again, says that the update failed, once.
  EXPECT_TRUE(notification("Quillon could not install the update"));
  EXPECT_TRUE(eventually([&] { return event_names(shell_log(), "update.rolled_back").size() == 1; }, 15s));
  EXPECT_FALSE(fs::exists(root() + "/.app.rolled-back"));
  stop_relaunched();
}

TEST_F(UpdateProgram, ANewerModelCatalogIsOfferedRememberedAndAdopted) {
  scenario(
      R"({"replies":{"models.status":{"models":[)"
      R"({"name":"whisper","version":"2","present":true},{"name":"parakeet","version":"1","present":true}]}}})");
  publish("0.3.0", key_);
  publish_catalog(4);
  start();
  auto posted = notification("New speech models");
  ASSERT_TRUE(posted);
  EXPECT_EQ(
      posted->FindExact("body")->Str(),
      "New speech models are available. Choose «Download» in this notification, or «Download new speech "
      "models…» in the Quillon menu.");
  ASSERT_TRUE(menu_shows("Download new speech models (3 MB)…"));
  auto found = wait_logged("models_catalog.found");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->field("serial"), "4");
  EXPECT_TRUE(fs::exists(data() + "/models-catalog-offer.json"));
  quit();

  // Remembered: the next start within the day offers it again without asking the server.
  const int fetches = requests_for(kCatalog);
  start();
  ASSERT_TRUE(wait_logged("update.check_skipped"));
  ASSERT_TRUE(menu_shows("Download new speech models (3 MB)…"));
  EXPECT_EQ(requests_for(kCatalog), fetches);

  // Adopted: the engine gets the catalog, then downloads the one newer model.
  ASSERT_TRUE(shell_->act(R"({"op":"menu","id":"models_update"})"));
  ASSERT_TRUE(wait_logged("models_catalog.adopted"));
  ASSERT_EQ(engine_starts(bin()).size(), 2u);
  const int engine = engine_starts(bin())[1];
  ASSERT_TRUE(eventually([&] { return engine_requests(bin(), engine).size() >= 2; }));
  auto requests = engine_requests(bin(), engine);
  EXPECT_EQ(requests[0].rfind(R"(models.use_catalog {"models":[{"name":"whisper")", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find(R"("serial":4)"), std::string::npos);
  EXPECT_EQ(requests[1], R"(models.download {"names":["whisper"]})");
  EXPECT_TRUE(fs::exists(data() + "/models-catalog.json"));
  EXPECT_FALSE(fs::exists(data() + "/models-catalog-offer.json"));
  quit();

  // The adopted catalog is not offered again, and goes to the next engine.
  fs::remove(state_file());
  start();
  auto none = wait_logged("models_catalog.none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->field("adopted_already"), "true");
  EXPECT_TRUE(wait_logged("models_catalog.sent"));
  quit();
}

// The new shell's standard error, which a shell that does not start uses to say why, reaches the
// logs folder while the update's start is watched, for the user's eyes only: a file left there by
// an earlier update, with wider rights, is emptied and narrowed.
TEST_F(UpdateProgram, TheNewShellsErrorsReachTheLogsFolder) {
  publish("0.4.0", key_, Shell::Fails);
  fs::create_directories(logs());
  fs::permissions(logs(), fs::perms::owner_all);
  std::ofstream(logs() + "/shell.stderr.log") << "an earlier update's errors\n";
  fs::permissions(logs() + "/shell.stderr.log", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
  start();
  int old_pid = 0;
  ASSERT_NO_FATAL_FAILURE(install_offered_update(old_pid));
  ASSERT_TRUE(eventually([&] { return engine_starts(bin()).size() >= 2; }, 30s));
  expect_shell_runs_from_the_tree(old_pid);
  ASSERT_TRUE(eventually([&] { return event_names(shell_log(), "update.rolled_back").size() == 1; }, 15s));
  EXPECT_EQ(read_text(logs() + "/shell.stderr.log"), "update_fake_shell: this shell cannot start\n");
  struct stat st {};
  ASSERT_EQ(::stat((logs() + "/shell.stderr.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stop_relaunched();
}

// The tree's folder is shared with other users (a folder everyone may write in, with the sticky
// bit): another user makes the names the update keeps the old tree under, before the update starts.
// The update installs all the same and stays; what the other user made stays theirs.
TEST_F(UpdateProgram, NamesAnotherUserMadeBesideTheTreeDoNotBlockTheUpdate) {
  if (!as_root()) GTEST_SKIP() << "acting as a second user of the computer needs root";
  move_into_shared("shared", fs::perms::all | fs::perms::sticky_bit);
  other_user_does("mkdir .app.previous .app.rollback && touch .app.rolled-back .app.previous/theirs");
  publish("0.4.0", key_);
  start(true);
  int old_pid = 0;
  ASSERT_NO_FATAL_FAILURE(install_offered_update(old_pid));
  EXPECT_TRUE(wait_logged("update.installed", 0ms));
  EXPECT_FALSE(wait_logged("update.install_failed", 0ms));
  ASSERT_TRUE(eventually([&] { return !engine_starts(bin()).empty(); }, 20s));
  expect_shell_runs_from_the_tree(old_pid);
  EXPECT_EQ(read_text(bin() + "/release"), "0.4.0");
  for (const char* name : {".app.previous", ".app.rollback", ".app.rolled-back"})
    EXPECT_EQ(owner_of(shared() + "/" + name), kOtherUser) << name;
  EXPECT_TRUE(fs::exists(shared() + "/.app.previous/theirs"));
  stop_relaunched();

  // The next start removes the old tree, kept under a name of the user's own, and nothing else.
  start(true);
  ASSERT_TRUE(eventually([&] { return event_names(shell_log(), "app.start").size() == 3; }, 15s));
  EXPECT_EQ(left_beside(), (std::vector<std::string>{".app.previous", ".app.rollback", ".app.rolled-back"}));
  EXPECT_TRUE(fs::exists(shared() + "/.app.previous/theirs"));
  EXPECT_EQ(read_text(bin() + "/release"), "0.4.0");
  quit();
}

// The same folder, and another user who makes the old tree's name again each time it is free
// (every 2 ms) while the new shell starts: the new shell that came up is not taken for one that
// failed, and the update stays.
TEST_F(UpdateProgram, AnotherUserRemakingTheOldTreesNameDoesNotUndoTheUpdate) {
  if (!as_root()) GTEST_SKIP() << "acting as a second user of the computer needs root";
  move_into_shared("shared", fs::perms::all | fs::perms::sticky_bit);
  publish("0.4.0", key_);
  start(true);
  int old_pid = 0;
  ASSERT_NO_FATAL_FAILURE(install_offered_update(old_pid));
  auto remaker = process::Start(
      as_other_user(shared(), "while :; do mkdir .app.previous 2>/dev/null; sleep 0.002; done"));
  ASSERT_TRUE(remaker) << remaker.error().Text();

  ASSERT_TRUE(eventually([&] { return !engine_starts(bin()).empty(); }, 20s));
  expect_shell_runs_from_the_tree(old_pid);
  const int shell = relaunched_;
  // The watch is over once the new shell's parent is no longer the old shell's watcher (a program
  // of the install tree), or once the new shell is gone.
  auto watched = [&] {
    const int parent = parent_of(shell);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec);
    return parent > 1 && exe.filename() == "quillon-shell";
  };
  ASSERT_TRUE(eventually([&] { return !pid_alive(shell) || !watched(); }, 30s));
  (*remaker)->Terminate(process::Duration::zero());
  EXPECT_TRUE(pid_alive(shell));
  EXPECT_EQ(read_text(bin() + "/release"), "0.4.0");
  EXPECT_TRUE(event_names(shell_log(), "update.rolled_back").empty());
  stop_relaunched();
}

// A folder in which other users may write without the sticky bit: another user there renames
// folders of the user's to the names an update leaves beside the tree. The start removes none of
// them, and no update is installed there; the log and the notification say why.
void UpdateProgram::expect_renamed_folders_neither_removed_nor_updated() {
  const std::vector<std::string> renamed = {".app.previous", ".app.rollback", ".app.update-AbC123"};
  for (std::size_t i = 0; i < renamed.size(); ++i) {
    const std::string mine = shared() + "/mine-" + std::to_string(i);
    fs::create_directory(mine);
    std::ofstream(mine + "/notes.txt") << "mine " << i;
    ASSERT_NO_FATAL_FAILURE(other_user_does("mv mine-" + std::to_string(i) + " " + renamed[i]));
  }
  auto all_mine_kept = [&] {
    for (std::size_t i = 0; i < renamed.size(); ++i) {
      if (read_text(shared() + "/" + renamed[i] + "/notes.txt") != "mine " + std::to_string(i)) return false;
    }
    return true;
  };
  publish("0.4.0", key_);
  start(true);
  // The clean-up runs before the engine starts.
  ASSERT_TRUE(wait_logged("engine.ready"));
  EXPECT_TRUE(all_mine_kept());
  auto skipped = wait_logged("update.cleanup_skipped", 0ms);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->field("why"), R"("shared_folder")");

  // Chosen, the update is refused before anything is fetched: the shell keeps running, at the
  // current version, and says why once.
  ASSERT_TRUE(menu_shows("Update to 0.4.0…"));
  ASSERT_NO_FATAL_FAILURE(choose_update_refused_before_download(
      "shared_folder",
      "Quillon could not install the update and stays at the current version: other users of this "
      "computer can change the folder it is installed in."));
  EXPECT_FALSE(wait_logged("update.installing", 0ms));
  EXPECT_FALSE(fs::exists(bin() + "/release"));
  quit();

  // The next start leaves the folders alone too.
  start(true);
  ASSERT_TRUE(
      eventually([&] { return event_names(shell_log(), "update.cleanup_skipped").size() == 2; }, 15s));
  EXPECT_TRUE(all_mine_kept());
  EXPECT_EQ(left_beside(),
            (std::vector<std::string>{".app.previous", ".app.rollback", ".app.update-AbC123"}));
  quit();
}

TEST_F(UpdateProgram, ATreeInAFolderOthersCanRenameInIsNeitherCleanedUpNorUpdated) {
  if (!as_root()) GTEST_SKIP() << "acting as a second user of the computer needs root";
  move_into_shared("shared", fs::perms::all);
  expect_renamed_folders_neither_removed_nor_updated();
}

// The folder is the user's, and only its group may write in it besides the user: the user's own
// group, which lists no other member. Another account made with that group as its primary group
// (useradd -g) is in it all the same, and can rename the user's folders there.
TEST_F(UpdateProgram, AnAccountWhosePrimaryGroupIsTheUsersMakesTheFolderShared) {
  if (!as_root()) GTEST_SKIP() << "making a second account of the computer needs root";
  move_into_shared("shared", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                 fs::perms::others_exec);
  ASSERT_EQ(::chown(shared().c_str(), ::geteuid(), ::getegid()), 0);
  const fixtures::TempAccount member(std::to_string(::getegid()));
  other_ = {member.uid(), member.gid()};
  expect_renamed_folders_neither_removed_nor_updated();
}

// The watcher dies while the new shell starts (out of memory, say): the new shell comes up without
// it, and that start resolves what the update left, keeping the tree that runs and nothing else.
TEST_F(UpdateProgram, AWatcherThatDiesMidWatchLeavesNothingBehindTheNextStart) {
  publish("0.4.0", key_, Shell::Gated);
  start();
  int old_pid = 0;
  ASSERT_NO_FATAL_FAILURE(install_offered_update(old_pid));

  // The new tree's shell waits at its gate; its parent is the watcher.
  ASSERT_TRUE(eventually([&] { return fs::exists(bin() + "/gate-parent"); }, 30s));
  int gate = 0, watcher = 0;
  std::istringstream(read_text(bin() + "/gate-parent")) >> gate >> watcher;
  relaunched_ = gate;  // stopped at the end, whatever happens before
  ASSERT_GT(watcher, 1);
  ASSERT_EQ(fixtures::Signal(watcher, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return parent_of(gate) != watcher; }, 10s));
  std::ofstream(bin() + "/go").close();

  ASSERT_TRUE(eventually([&] { return !engine_starts(bin()).empty(); }, 30s));
  relaunched_ = parent_of(engine_pid(bin(), engine_starts(bin()).back()));
  ASSERT_GT(relaunched_, 1);
  EXPECT_EQ(relaunched_, gate);
  EXPECT_EQ(read_text(bin() + "/release"), "0.4.0");
  EXPECT_TRUE(eventually([&] { return left_beside().empty(); }, 15s))
      << ::testing::PrintToString(left_beside());
  EXPECT_TRUE(event_names(shell_log(), "update.rolled_back").empty());
  stop_relaunched();
}

}  // namespace
}  // namespace quillon::testing
