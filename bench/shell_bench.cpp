// The shell's side of the line protocol: building a request line (sorted keys, minimal escaping,
// wiped buffers), then requests through the engine supervisor's handle to the real engine; then the
// costs a user feels: the engine's start to its hello answer, the shell's start to its first menu
// (and to the first menu with the engine ready), and what an idle shell holds and how often it wakes.
// Run: shell_bench [--engine PATH] [--requests N] [--shell PATH] [--starts N] [--idle SECONDS] [--recording SECONDS]
// The shell is the headless build of quillon-shell (../test-bin/quillon-shell-headless by default).
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ping_bench.h"
#include "shell/ipc/envelope.h"
#include "shell/supervisor/engine.h"
#include "tests/engine/child.h"
#include "tests/shell/headless.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;

// A listener that ignores state changes and notifications and answers every engine request with an
// empty object, so the supervisor can run with no shell behind it.
class Quiet : public supervisor::EngineListener {
 public:
  void state_changed(const supervisor::EngineState&) override {}
  void notification(const std::string&, const json::Value&) override {}
  ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
};

void line_bench() {
  std::vector<json::Member> members;
  // The keys are inserted as key_19 down to key_00, the reverse of sorted order. Each value is 40
  // copies of one letter, 'a' + i.
  for (int i = 0; i < 20; ++i) {
    members.push_back({fmt::format("key_{:02}", 19 - i), json::Value::String(std::string(40, 'a' + i % 26))});
  }
  const json::Value params = json::Value::Object(std::move(members));
  const int rounds = 200000;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    bytes += ipc::envelope::request_line(i + 1, "config.set", params).bytes().size();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("request line ({} bytes): {:>9.0f} lines/s  ({:.2f} us each)\n", bytes / rounds, rounds / secs,
             secs / rounds * 1e6);
}

void engine_bench(const std::string& engine, int rounds) {
  testing::TempDir dir;
  const std::string& d = dir.path();
  supervisor::EngineSupervisorConfig config;
  config.engine_path = engine;
  config.app_version = "bench";
  // One temporary folder d is the root, and the other four folders sit under it.
  config.dirs = supervisor::Dirs{d, d + "/data", d + "/logs", d + "/data/models", d + "/data/emergency"};
  auto log = eventlog::create(d + "/logs");
  auto helper = eventlog::open_helper_log(d + "/logs", "engine.stderr.log");
  // Without the helper log nothing is measured, and nothing is printed.
  if (!helper) return;
  supervisor::EngineHandle handle;
  handle.set(supervisor::engine::spawn_engine_supervisor(config, std::make_shared<Quiet>(), log, *helper));
  const json::Value empty = json::Value::Object();
  // The first ping also waits for the engine to come up and is not timed.
  if (!handle.request("ping", empty)) {
    fmt::print("engine: no answer\n");
    handle.shutdown();
    return;
  }
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // In the sequential loop, one failed request shuts the engine down and ends the bench without
    // a figure.
    if (!handle.request("ping", empty)) return handle.shutdown();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("engine ping, one caller:   {:>9.0f} requests/s  ({:.1f} us each)\n", rounds / secs,
             secs / rounds * 1e6);
  // Each of 8 threads sends rounds / 8 requests, but the rate divides rounds. For example, rounds
  // 20001 sends 8 * 2500 = 20000 requests yet counts 20001.
  constexpr int kCallers = 8;
  std::atomic<int> failed{0};
  t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < rounds / kCallers; ++i) {
        // Failures in the threaded loop are counted and the loop carries on, so one failure does
        // not stop the other callers.
        if (!handle.request("ping", empty)) ++failed;
      }
    });
  }
  for (auto& t : callers) t.join();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("engine ping, {} callers:    {:>9.0f} requests/s  ({} failed)\n", kCallers, rounds / secs,
             failed.load());
  // The time to shut down is measured from the call until it returns.
  t0 = Clock::now();
  handle.shutdown();
  fmt::print("engine shutdown:           {:>9.1f} ms\n",
             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Returns the upper middle element when the size is even. For example, {3,1,2,4} sorts to
// {1,2,3,4} and gives v[2] = 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The engine program alone: spawn to the answer of its hello.
void engine_start_bench(const std::string& engine, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    // Each start gets a fresh folder. Only spawn to hello reply is timed; shutdown and wait fall
    // outside the measurement.
    testing::TempDir dir;
    const auto t0 = Clock::now();
    testing::Child child(engine, {"serve"});
    child.SendLine(bench::HelloLine(dir.path()));
    if (!child.ReadLine()) {
      fmt::print("engine start: no hello reply\n");
      return;
    }
    times.push_back(ms_since(t0));
    child.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})");
    child.ReadLine();
    child.Wait();
  }
  fmt::print("engine start to hello:     {:>9.1f} ms median, {:.1f} ms slowest ({} starts)\n", median(times),
             *std::max_element(times.begin(), times.end()), rounds);
}

// A field of a /proc status file ("VmRSS:", "voluntary_ctxt_switches:"), or -1.
long long status_field(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // atoll skips the spaces after the key and stops at the unit. For example, "VmRSS:    5120 kB"
    // gives 5120. An unreadable file or a missing key gives -1.
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

struct ThreadCount {
  std::string name;
  long long switches = 0;
};

// Voluntary context switches of every thread of `pid`, by thread id: each is one wake-up.
std::map<int, ThreadCount> thread_switches(int pid) {
  namespace fs = std::filesystem;
  std::map<int, ThreadCount> out;
  std::error_code ec;
  // The error_code overload turns a process that has already gone into an empty map instead of an
  // exception.
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const long long n = status_field(task.path() / "status", "voluntary_ctxt_switches:");
    if (n < 0) continue;  // the thread ended meanwhile
    std::string name;
    // The thread's name from its comm file, used only for the printout.
    std::getline(std::ifstream(task.path() / "comm"), name);
    out[std::atoi(task.path().filename().c_str())] = {name, n};
  }
  return out;
}

// Searches the menu items and every nested items array for the engine-starting text.
bool says_engine_starting(const json::Value& items) {
  for (const json::Value& item : items.Items()) {
    const json::Value* text = item.FindExact("text");
    if (text != nullptr && text->Str() == "Starting the engine…") return true;
    const json::Value* sub = item.FindExact("items");
    if (sub != nullptr && says_engine_starting(*sub)) return true;
  }
  return false;
}

struct ShellStart {
  // Each time stays empty if that menu did not appear within the 30 s deadline.
  std::optional<double> first_menu_ms, ready_menu_ms;
};

// Watches the record file closely: the shared waiter looks only every 10 ms, too coarse here.
ShellStart watch_start(const testing::HeadlessShell& shell, Clock::time_point t0) {
  ShellStart out;
  // seen carries over between polls, so each record is examined once. A menu gets the time of the
  // poll that found it, within about half a millisecond of sleeping plus the read.
  std::size_t seen = 0;
  const auto deadline = t0 + std::chrono::seconds(30);
  // The watch ends at the first menu that no longer says the engine is starting, or after 30 s.
  while (!out.ready_menu_ms && Clock::now() < deadline) {
    const auto records = shell.records();
    const double now = ms_since(t0);
    for (; seen < records.size(); ++seen) {
      const json::Value* call = records[seen].FindExact("call");
      if (call == nullptr || call->Str() != "set_status_menu") continue;
      if (!out.first_menu_ms) out.first_menu_ms = now;
      const json::Value* menu = records[seen].FindExact("menu");
      if (menu != nullptr && !says_engine_starting(*menu)) {
        out.ready_menu_ms = now;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return out;
}

// Met only when strictly below the limit.
std::string goal(double value, double limit) { return value < limit ? "met" : "MISSED"; }

void shell_bench(const std::string& shell_program, const std::string& engine, int starts, int idle_secs) {
  namespace fs = std::filesystem;
  testing::TempDir dir("quillon-bench");
  // The shell finds its helpers beside its own executable.
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(shell_program, bin + "/quillon-shell");
  fs::create_symlink(fs::absolute(engine), bin + "/quillon-engine");
  const fs::path capture = fs::absolute(engine).parent_path() / "quillon-capture";
  // The capture program is linked only if it sits beside the engine.
  if (fs::exists(capture)) fs::create_symlink(capture, bin + "/quillon-capture");
  const std::string home = dir / "home";
  // Home and the XDG folders point into the temporary folder, so the shell reads and writes
  // nothing of the real user's files.
  const std::vector<std::string> env{
      "HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state",
      "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache"};
  const std::string log = home + "/.local/state/com.norvik.quillon.dev/logs/shell.log";

  std::unique_ptr<testing::HeadlessShell> shell;
  for (int i = 0; i < starts; ++i) {
    // The first start finds an empty home; the later ones find what it left.
    const std::string run = dir / fmt::format("run{}", i);
    fs::create_directories(run);
    std::error_code ec;
    // The log's size before this start, so the search below reads only the lines this start wrote.
    const auto log_from = fs::exists(log) ? fs::file_size(log, ec) : 0;
    const auto t0 = Clock::now();
    auto s = testing::HeadlessShell::Start({bin + "/quillon-shell", {}, env, run});
    if (!s) {
      fmt::print("shell: {}\n", s.error().Text());
      return;
    }
    const ShellStart t = watch_start(**s, t0);
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(log_from));
    const bool ready_logged =
        std::string(std::istreambuf_iterator<char>(in), {}).find("\"engine.ready\"") != std::string::npos;
    const char* kind = i == 0 ? "first run" : "again";
    if (!t.first_menu_ms) {
      fmt::print("shell start ({}): no menu within 30 s\n", kind);
      return;
    }
    fmt::print("shell start to first menu {:<12} {:>7.1f} ms  (goal < 150 ms: {})\n",
               fmt::format("({}):", kind), *t.first_menu_ms, goal(*t.first_menu_ms, 150));
    if (t.ready_menu_ms) {
      fmt::print("  ... to menu with engine ready:       {:>7.1f} ms  (goal < 150 ms: {}; engine.ready {})\n",
                 *t.ready_menu_ms, goal(*t.ready_menu_ms, 150), ready_logged ? "logged" : "NOT logged");
    } else {
      fmt::print("  ... the menu still said the engine was starting after 30 s\n");
    }
    // Every start but the last is terminated with a 5 s limit; the last shell is kept running for
    // the idle measurement.
    if (i + 1 < starts) {
      const auto status = (*s)->process().Terminate(std::chrono::seconds(5));
      if (!status.Success()) fmt::print("  shell ended with {}\n", status.Text());
    } else {
      shell = std::move(*s);
    }
  }
  if (!shell) return;

  const int pid = shell->process().Pid();
  fmt::print("idle: letting the shell sit {} s, then watching it for {} s\n", idle_secs, idle_secs);
  // The shell first sits for idle_secs before memory is read. Wake-ups are then counted over a
  // second window of the same length.
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const long long rss_kb = status_field(fmt::format("/proc/{}/status", pid), "VmRSS:");
  fmt::print("idle resident memory:      {:>9.1f} MB  (goal < 15 MB: {})\n", rss_kb / 1024.0,
             goal(rss_kb / 1024.0, 15));
  const auto before = thread_switches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const auto after = thread_switches(pid);
  // Scales a window's count to a minute. For example, idle 30 makes per_minute 2, so 5 switches
  // print as 10 per minute.
  const double per_minute = 60.0 / idle_secs;
  long long total = 0;
  std::vector<std::pair<long long, std::string>> by_thread;
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    // A thread that started inside the window counts from zero.
    const long long n = now.switches - (was == before.end() ? 0 : was->second.switches);
    total += n;
    if (n > 0) by_thread.emplace_back(n, fmt::format("{} ({})", now.name, tid));
  }
  // A thread that ended inside the window took its count with it: name it at least.
  for (const auto& [tid, was] : before) {
    if (!after.contains(tid))
      by_thread.emplace_back(0, fmt::format("{} ({}) ended meanwhile", was.name, tid));
  }
  fmt::print(
      "idle wake-ups:             {:>9.1f} per minute over {} threads  (goal: only the engine ping, "
      "every 10 s)\n",
      total * per_minute, after.size());
  // Sorting with reverse iterators orders by count descending, so the busiest thread prints first.
  std::sort(by_thread.rbegin(), by_thread.rend());
  for (const auto& [n, name] : by_thread) fmt::print("  {:>7.1f}/min  {}\n", n * per_minute, name);

  // After SIGTERM, the time to exit is measured with a 10 s limit.
  if (auto st = shell->process().Signal(SIGTERM); !st) fmt::print("shell: {}\n", st.error().Text());
  const auto t0 = Clock::now();
  const auto status = shell->wait_exit(std::chrono::seconds(10));
  if (!status) {
    fmt::print("shell quit: still running 10 s after SIGTERM\n");
  } else {
    fmt::print("shell quit on SIGTERM:     {:>9.1f} ms, {} ({})\n", ms_since(t0), status->Text(),
               status->Success() ? "ok" : "NOT 0");
  }
}

// CPU time (user + system) of a process so far, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses can hold spaces, so parsing starts after the last ')'. The +2 skips ")
  // ", and the counter starts at 3, the field after the name. Fields 14 and 15 are user and system
  // time in clock ticks, so 250 ticks at 100 per second give 2.5 s. A file without ')' gives -1.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The shell while it records: the title changes every second. Fake children stand in for the
// engine and the capture program, so that only the shell's own work is counted.
void recording_bench(const std::string& shell_program, const std::string& fake, int secs) {
  namespace fs = std::filesystem;
  testing::TempDir dir("quillon-bench");
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(shell_program, bin + "/quillon-shell");
  fs::create_symlink(fs::absolute(fake), bin + "/quillon-engine");
  fs::create_symlink(fs::absolute(fake), bin + "/quillon-capture");
  // The fake child reads this scenario from beside the shell. It supplies the probe output and
  // canned replies, so the menu can offer a start with no question asked.
  std::ofstream(bin + "/scenario.json")
      << R"({"probe_output":["screen_audio=authorized microphone=authorized identity=none\n"],)"
         R"("replies":{"models.status":{"models":[{"name":"asr","version":"1","present":true}]},)"
         R"("config.get":{"config":{"ui":{"ask_before_recording":false}}},"jobs.list":{"jobs":[]}}})";
  const std::string home = dir / "home";
  const std::vector<std::string> env{"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
                                     "XDG_STATE_HOME=" + home + "/.local/state"};
  fs::create_directories(dir / "run");
  auto s = testing::HeadlessShell::Start({bin + "/quillon-shell", {}, env, dir / "run"});
  if (!s) {
    fmt::print("recording: {}\n", s.error().Text());
    return;
  }
  auto& shell = **s;
  // Waits up to 20 s for a status menu that holds the given item id and no longer says the engine
  // is starting.
  auto menu_has = [&](const std::string& id) {
    return shell.wait_record(
        [&](const json::Value& r) {
          const json::Value* c = r.FindExact("call");
          return c != nullptr && c->Str() == "set_status_menu" &&
                 r.Encode().find(fmt::format(R"("id":"{}")", id)) != std::string::npos &&
                 !says_engine_starting(*r.FindExact("menu"));
        },
        0, std::chrono::seconds(20));
  };
  if (!menu_has("start:en") || !shell.act(R"({"op":"menu","id":"start:en"})")) {
    fmt::print("recording: the menu offered no start\n");
    return;
  }
  // The title reaching 00:02 shows the recording clock is ticking before CPU time is sampled.
  auto ticking = shell.wait_record(
      [](const json::Value& r) {
        const json::Value* c = r.FindExact("call");
        const json::Value* t = r.FindExact("title");
        return c != nullptr && c->Str() == "set_status_title" && t != nullptr && t->Str().starts_with("00:02");
      },
      0, std::chrono::seconds(20));
  if (!ticking) {
    fmt::print("recording: the title did not count\n");
    return;
  }
  const int pid = shell.process().Pid();
  const double c0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  const double used = cpu_seconds(pid) - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // CPU seconds over wall seconds as a share of one core. For example, 0.3 s used in 60 s is 0.5
  // %.
  const double percent = 100.0 * used / wall;
  fmt::print("shell CPU while recording: {:>9.2f} % of one core over {:.0f} s  (goal < 0.5 %: {})\n", percent,
             wall, goal(percent, 0.5));
  (void)shell.act(R"({"op":"menu","id":"stop"})");
  (void)shell.process().Signal(SIGTERM);
  (void)shell.wait_exit(std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::ReadEngineBenchArgs(argc, argv, "--requests", 20000);
  // The default shell path is resolved against this program's folder. The loop stops one short of
  // argc, so each flag has its value, and --starts, --idle and --recording are raised to at least
  // 1.
  std::string shell = (std::filesystem::path(argv[0]).parent_path() / "../test-bin/quillon-shell-headless")
                          .lexically_normal();
  int starts = 3, idle = 60, recording = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--shell") shell = argv[i + 1];
    if (flag == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle") idle = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--recording") recording = std::max(1, std::atoi(argv[i + 1]));
  }
  line_bench();
  // Without a runnable engine, only the request-line figure is printed.
  if (args.engine.empty()) return 0;
  engine_bench(args.engine, args.rounds);
  // Engine start is measured over a fixed 10 starts, whatever --requests says.
  engine_start_bench(args.engine, 10);
  if (access(shell.c_str(), X_OK) != 0) {
    fmt::print("shell: {} not found (pass --shell PATH)\n", shell);
    return 0;
  }
  try {
    shell_bench(shell, args.engine, starts, idle);
    recording_bench(shell, (std::filesystem::path(shell).parent_path() / "shell_fake_child").string(),
                    recording);
  } catch (const std::exception& e) {  // the temporary folder and its copies
    fmt::print("shell: {}\n", e.what());
  }
  return 0;
}
