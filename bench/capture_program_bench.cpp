// What a recording costs the machine: quillon-capture (and the capture library in it) records both
// tracks from a private PulseAudio server, which plays a tone into the default sink and another one
// into the sink behind the default source. Prints the program's CPU time per minute of recording
// (goal: under 1 % of one core) and its resident memory while recording (goal: under 20 MB).
//
//   capture_program_bench [--seconds N] [--capture PATH]
//
// The CPU time is counted from the first second of recording on, so the start's one-off work
// (session folder, connection, streams) is left out; the memory is the largest resident size seen
// in once-a-second samples.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/child.h"
#include "tests/fixtures/sound_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fx = quillon::fixtures;
using quillon::testing::Child;
using quillon::testing::TempDir;

// User plus system CPU seconds of a process, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command, which is in parentheses and may hold blanks.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  if (f.size() < 13) return 0;
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident set size in MB (VmRSS), 0 when unknown.
double ResidentMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "capture_program_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::string capture = (fs::path(argv[0]).parent_path() / "quillon-capture").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--capture") capture = argv[i + 1];
  }
  if (!(seconds >= 5)) return Fail("--seconds must be at least 5");

  TempDir dir;
  auto sound = fx::SoundServer::Start(dir.path() + "/sound");
  if (!sound) return Fail(sound.error().Text());
  const double toneSeconds = seconds + 30;
  if (!fx::WriteTone(dir.path() + "/system.wav", 1000, 48000, toneSeconds) ||
      !fx::WriteTone(dir.path() + "/mic.wav", 440, 44100, toneSeconds) ||
      !(*sound)->Play(dir.path() + "/system.wav", "speakers") ||
      !(*sound)->Play(dir.path() + "/mic.wav", "voice")) {
    return Fail("cannot play the tones");
  }

  std::vector<std::string> env = (*sound)->ClientEnv();
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.path() + "/no-bus");
  Child c(capture, {}, env);
  auto call = [&](const std::string& line, const std::string& id) -> bool {
    if (!c.SendLine(line)) return false;
    while (auto reply = c.ReadLine(30s)) {
      if (reply->find("\"id\":" + id + ",") != std::string::npos)
        return reply->find("\"error\"") == std::string::npos;
    }
    return false;
  };
  const std::string logs = dir.path() + "/logs", rec = dir.path() + "/rec";
  if (!call(
          R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"protocol":1,"app_version":"bench","dirs":{"logs":")" +
              logs + R"("}}})",
          "1")) {
    return Fail("hello failed");
  }
  if (!call(R"({"jsonrpc":"2.0","id":2,"method":"capture.start","params":{"recordings_dir":")" + rec +
                R"(","options":{}}})",
            "2")) {
    return Fail("capture.start failed; see " + logs);
  }
  const pid_t pid = c.Pid();
  std::this_thread::sleep_for(1s);
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  double rssMax = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds - 1)) {
    rssMax = std::max(rssMax, ResidentMB(pid));
    std::this_thread::sleep_for(1s);
  }
  const double cpu = CpuSeconds(pid) - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double serverCpu = CpuSeconds((*sound)->Pid());
  if (!call(R"({"jsonrpc":"2.0","id":3,"method":"capture.stop"})", "3")) return Fail("capture.stop failed");
  c.Wait(20s);

  std::printf("recording: %.1f s, both tracks (48 kHz stereo system audio, 44.1 kHz mono microphone)\n",
              wall);
  std::printf(
      "quillon-capture CPU: %.3f s = %.3f s per minute of recording = %.3f %% of one core (goal < 1 %%)\n",
      cpu, cpu * 60 / wall, cpu / wall * 100);
  std::printf("quillon-capture resident memory while recording: max %.1f MB (goal < 20 MB)\n", rssMax);
  std::printf("sound server CPU over its whole life, for comparison: %.3f s\n", serverCpu);
  return 0;
}
