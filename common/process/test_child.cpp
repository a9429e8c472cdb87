// A small program the process tests start: it reports what it was given and behaves as asked.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void Put(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) std::_Exit(9);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* Disposition(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_IGN ? "ignored" : sa.sa_handler == SIG_DFL ? "default" : "handled";
}

// Writes `n` bytes of a repeating pattern to `fd` in 8 KiB writes.
void Flood(int fd, long n) {
  std::string block(8192, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (n > 0) {
    const auto len = static_cast<std::size_t>(std::min<long>(n, static_cast<long>(block.size())));
    if (::write(fd, block.data(), len) != static_cast<ssize_t>(len)) std::_Exit(9);
    n -= static_cast<long>(len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) Put(std::string(*e) + "\n");
  } else if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 8;
    std::string out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      out += std::string(out.empty() ? "" : " ") + e->d_name;
    }
    ::closedir(d);
    Put(out + "\n");
  } else if (mode == "cwd") {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return 8;
    Put(std::string(buf) + "\n");
  } else if (mode == "signals") {
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    for (int s = 1; s < NSIG; ++s) blocked += sigismember(&mask, s) == 1;
    Put(std::string("pipe=") + Disposition(SIGPIPE) + " term=" + Disposition(SIGTERM) +
        " blocked=" + std::to_string(blocked) + "\n");
  } else if (mode == "args") {
    for (int i = 0; i < argc; ++i) Put(std::string(argv[i]) + "\n");
  } else if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (mode == "sleep" || mode == "ignore-term") {
    if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    Put("ready\n");
    for (;;) ::pause();
  } else if (mode == "flood" && argc > 3) {
    // Both streams at once, so a parent that reads only one of them blocks this child for good.
    const long out = std::atol(argv[2]), err = std::atol(argv[3]);
    for (long done = 0; done < std::max(out, err); done += 65536) {
      if (done < out) Flood(1, std::min(65536L, out - done));
      if (done < err) Flood(2, std::min(65536L, err - done));
    }
  } else if (mode == "cat") {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      Put(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  } else if (mode == "grandchild") {
    // Leaves a grandchild that holds standard output open long after this program has ended.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(30);
      std::_Exit(0);
    }
    Put("grandchild " + std::to_string(pid) + "\n");
  } else {
    std::fputs("unknown mode\n", stderr);
    return 64;
  }
  return 0;
}
