// A stand-in for the engine's worker mode in the parent's tests. It reads the request line and
// behaves as the last element of "session_dir" says; "out_dir" may carry a raw line to print.
// Nothing here checks the request: the parent sends what it is given.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/json/json.h"

extern char** environ;

namespace {

volatile sig_atomic_t terminated = 0;

void put(const std::string& line) {
  const std::string s = line + "\n";
  for (std::size_t off = 0; off < s.size();) {
    const ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) ::_exit(9);
    off += static_cast<std::size_t>(n);
  }
}

std::string quoted(const std::string& s) {
  std::string out;
  quillon::json::AppendString(out, s);
  return out;
}

std::string okWith(const std::vector<std::string>& warnings) {
  std::string out = R"({"t":"result","ok":true,"warnings":[)";
  for (std::size_t i = 0; i < warnings.size(); ++i) out += (i ? "," : "") + quoted(warnings[i]);
  return out + "]}";
}

const char* kProgress =
    R"({"t":"progress","phase":"loading_models","fraction":0.05,"detail":"Reading the audio","indeterminate":true})";

[[noreturn]] void sleepForever() {
  for (;;) ::pause();
}

void onTerm(int) { terminated = 1; }

}  // namespace

int main() {
  // A test that fails half way must not leave a sleeping child behind for long.
  ::alarm(60);
  std::string request;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') request += c;
  auto v = quillon::json::Parse(request);
  if (!v) return 8;
  const auto* dir = v->Find("session_dir");
  const auto* out = v->Find("out_dir");
  const std::string sessionDir = dir ? dir->Str() : "";
  const std::string how = sessionDir.substr(sessionDir.rfind('/') + 1);
  const std::string raw = out ? out->Str() : "";

  if (how == "ok") {
    put(kProgress);
    put(okWith({"first", "second"}));
  } else if (how == "env") {
    std::vector<std::string> facts;
    for (char** e = environ; *e != nullptr; ++e) facts.push_back(*e);
    char cwd[4096];
    facts.push_back(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
    DIR* d = ::opendir("/proc/self/fd");
    std::string fds = "fds=";
    for (dirent* e; d != nullptr && (e = ::readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds += std::string(e->d_name) + ",";
    }
    if (d) ::closedir(d);
    facts.push_back(fds);
    facts.push_back("request=" + std::to_string(request.size()));
    put(okWith(facts));
  } else if (how == "exit0") {
    put(kProgress);
    return 0;
  } else if (how == "exit1") {
    put(kProgress);
    return 1;
  } else if (how == "segv") {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  } else if (how == "emit") {
    put(raw);
  } else if (how == "huge") {
    put(std::string(70'000, 'x'));
    sleepForever();
  } else if (how == "stderr") {
    const std::string chunk(4096, 'e');
    for (int i = 0; i < 50; ++i) {
      if (::write(2, chunk.data(), chunk.size()) < 0) return 7;
    }
    put(okWith({}));
  } else if (how == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    put(kProgress);
    sleepForever();
  } else if (how == "chatty") {
    // Progress every 10 ms until killed.
    ::signal(SIGTERM, SIG_IGN);
    for (;;) {
      put(kProgress);
      ::usleep(10'000);
    }
  } else if (how == "lateok" || how == "latefail") {
    // SIGTERM stays blocked except inside sigsuspend, so it cannot slip in before the wait.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &old);
    ::signal(SIGTERM, onTerm);
    put(kProgress);
    while (!terminated) ::sigsuspend(&old);
    put(how == "lateok" ? okWith({"late"})
                        : R"({"t":"result","kind":"canceled","message":"The attempt was stopped."})");
    return 0;
  }
  return 0;
}
