// The shell on the GTK desktop under Xvfb (test-bin/quillon-shell-gtk: the installed program's
// start-up with the test build's catalog key), with a tray of our own on a private session bus: the
// start to the status item's registration on the tray, what the shell holds at rest with no window
// (and whether WebKit is mapped), after a page window was opened from the tray's menu and closed,
// and its CPU time and wake-ups at rest.
// Run: shell_gtk_bench [--starts N] [--idle SECONDS]
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/process/process.h"
#include "tests/desktop/session.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/sound_server.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/test_models.h"

// Asks the window titled `title` to close, as a window manager's close button does (x_close.cpp).
bool close_window(const std::string& display, const std::string& title);

namespace {

using namespace quillon;
using namespace quillon::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long status_field(pid_t pid, const std::string& name, const std::string& file = "status") {
  std::istringstream in(read_text(fmt::format("/proc/{}/{}", pid, file)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

double rss_mb(pid_t pid) { return static_cast<double>(status_field(pid, "VmRSS")) / 1024.0; }

bool webkit_mapped(pid_t pid) {
  return read_text(fmt::format("/proc/{}/maps", pid)).find("libwebkit2gtk") != std::string::npos;
}

// CPU ticks (user + system) of the process.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Context switches of every thread: each is a wake-up or a preemption.
long switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    total += status_field(pid, "voluntary_ctxt_switches", "task/" + t.path().filename().string() + "/status");
    total +=
        status_field(pid, "nonvoluntary_ctxt_switches", "task/" + t.path().filename().string() + "/status");
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 3;
  int idle = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--starts") starts = std::stoi(argv[i + 1]);
    if (a == "--idle") idle = std::stoi(argv[i + 1]);
  }
  fixtures::TempDir dir;
  auto session = DesktopSession::Start(dir.path() + "/session");
  if (!session) {
    fmt::print("no desktop session: {}\n", session.error().Text());
    return 0;
  }
  auto env = (*session)->env();
  env.push_back("PATH=/usr/bin:/bin");
  auto tray = BusStandIn::Start(
      built_bin("").substr(0, built_bin("").size() - 4) + "test-bin/desktop-status-watcher", env);
  if (!tray) {
    fmt::print("no tray stand-in: {}\n", tray.error().Text());
    return 0;
  }
  // The shell's start-up over the GTK desktop with the test build's seams, so that a catalog signed
  // here pins the generated models: with its models present, the shell opens no window at start.
  const std::string test_bin_dir = built_bin("").substr(0, built_bin("").size() - 4) + "test-bin";
  const std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  fs::copy_file(test_bin_dir + "/quillon-shell-gtk", bin + "/quillon-shell");
  fs::create_symlink(built_bin("quillon-engine"), bin + "/quillon-engine");
  // The capture program answers the start's permission check from a private sound server.
  auto sound = fixtures::SoundServer::Start(dir.path() + "/sound");
  if (!sound) {
    fmt::print("no sound server: {}\n", sound.error().Text());
    return 0;
  }
  std::string env_args;
  for (const std::string& e : (*sound)->ClientEnv()) env_args += " '" + e + "'";
  std::ofstream(bin + "/quillon-capture")
      << "#!/bin/sh\nexec /usr/bin/env" << env_args << " '" << built_bin("quillon-capture") << "' \"$@\"\n";
  fs::permissions(bin + "/quillon-capture", fs::perms::owner_all);
  fs::create_directories(dir.path() + "/lib");
  fs::create_symlink(fs::path(built_bin("")).parent_path().parent_path() / "lib" / "quillon",
                     dir.path() + "/lib/quillon");
  fs::create_directories(dir.path() + "/share");
  fs::create_symlink(fs::path(built_bin("")).parent_path().parent_path() / "share" / "icons",
                     dir.path() + "/share/icons");
  const std::string identifier = "com.norvik.quillon";
  const auto key = fixtures::minisign::KeyPair::Generate();
  const std::string data = dir.path() + "/data/" + identifier;
  fs::create_directories(data);
  const std::string catalog = install_models(data + "/models");
  std::ofstream(data + "/models-catalog.json") << catalog;
  std::ofstream(data + "/models-catalog.json.sig") << fixtures::minisign::Sign(key, catalog);
  std::ofstream(data + "/config.json")
      << R"({"transcription":{"engine":"parakeet"},"ui":{"ask_before_recording":false,"consent_language":"en"}})";
  auto shell_env = env;
  for (const std::string& e :
       {"HOME=" + dir.path(), "XDG_DATA_HOME=" + dir.path() + "/data",
        "XDG_STATE_HOME=" + dir.path() + "/state", "XDG_CONFIG_HOME=" + dir.path() + "/config",
        "QUILLON_TEST_IDENTIFIER=" + identifier, "QUILLON_TEST_UPDATE_PUBKEY=" + key.KeyText()}) {
    shell_env.push_back(e);
  }
  auto start = [&]() -> std::unique_ptr<process::Process> {
    process::Command c;
    c.Program = bin + "/quillon-shell";
    c.Env = shell_env;
    c.Stderr = process::Io::From(2);
    auto p = process::Start(c);
    return p ? std::move(*p) : nullptr;
  };

  fmt::print("shell_gtk_bench: quillon-shell on Xvfb {}, tray stand-in on a private session bus\n",
             (*session)->display());
  std::vector<double> to_registered;
  std::unique_ptr<process::Process> shell;
  for (int i = 0; i < starts; ++i) {
    const std::size_t from = (*tray)->size();
    const auto t0 = Clock::now();
    shell = start();
    if (!shell || !(*tray)->wait_event("registered", from, 20s)) {
      fmt::print("start {}: the status item never registered\n", i + 1);
      return 0;
    }
    to_registered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i + 1 < starts) {
      (void)shell->Signal(SIGTERM);
      shell->WaitUntil(Clock::now() + 20s);
    }
  }
  std::sort(to_registered.begin(), to_registered.end());
  fmt::print(
      "start to status item registered: median {:.0f} ms (min {:.0f}, max {:.0f}, {} starts; goal < 500 "
      "ms)\n",
      to_registered[to_registered.size() / 2], to_registered.front(), to_registered.back(), starts);

  const pid_t pid = shell->Pid();
  std::this_thread::sleep_for(5s);
  const double rest = rss_mb(pid);
  fmt::print(
      "RSS at rest, no window: {:.1f} MB (goal < 50 MB; {:.1f} MB anonymous, {:.1f} MB of files); WebKit "
      "mapped: {}\n",
      rest, status_field(pid, "RssAnon") / 1024.0, status_field(pid, "RssFile") / 1024.0,
      webkit_mapped(pid) ? "yes" : "no");
  if (auto tree = (*session)->window_tree()) {
    std::istringstream lines(*tree);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"quillon-shell\"") != std::string::npos && line.find("10x10") == std::string::npos) {
        fmt::print("  window at rest: {}\n", line.substr(line.find_first_not_of(' ')));
      }
    }
  }

  const long cpu0 = cpu_ticks(pid), sw0 = switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const long cpu1 = cpu_ticks(pid), sw1 = switches(pid);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  fmt::print(
      "at rest over {} s: CPU {:.2f} s ({:.3f} %), {} context switches ({:.2f}/s; the engine ping is every "
      "10 s)\n",
      idle, static_cast<double>(cpu1 - cpu0) / hz, 100.0 * static_cast<double>(cpu1 - cpu0) / hz / idle,
      sw1 - sw0, static_cast<double>(sw1 - sw0) / idle);

  auto clicked = (*tray)->ask("click Settings…", "clicked");
  if (!clicked || clicked->FindExact("event")->Str() != "clicked") {
    fmt::print("could not open the settings window from the tray\n");
  } else {
    std::this_thread::sleep_for(4s);
    fmt::print("RSS with the settings window open: {:.1f} MB; WebKit mapped: {}\n", rss_mb(pid),
               webkit_mapped(pid) ? "yes" : "no");
    // With a tray there is no menu window: the one window titled so is the page's.
    if (!close_window((*session)->display(), "Quillon")) {
      fmt::print("could not find the settings window to close\n");
    } else {
      std::this_thread::sleep_for(5s);
      const double after = rss_mb(pid);
      fmt::print(
          "RSS after the window closed: {:.1f} MB ({:+.0f} % of rest; goal within 20 %; {:.1f} MB anonymous, "
          "{:.1f} MB of files)\n",
          after, 100.0 * (after - rest) / rest, status_field(pid, "RssAnon") / 1024.0,
          status_field(pid, "RssFile") / 1024.0);
    }
  }
  (void)shell->Signal(SIGTERM);
  shell->WaitUntil(Clock::now() + 20s);
  return 0;
}
