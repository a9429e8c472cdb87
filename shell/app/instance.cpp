#include "shell/app/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/io/io.h"
#include "common/process/process.h"

extern char** environ;

namespace quillon::app {
namespace {

constexpr std::size_t kMaxPlist = 1 << 20;

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = io::Read(fd.Get(), buf, sizeof(buf));
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return std::nullopt;
  }
}

std::optional<std::string> read_link(const std::string& path) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The fourth field of /proc/<pid>/stat; the command name before it may hold anything, so the
// fields are counted from its closing parenthesis.
std::optional<pid_t> parent_of(const std::string& stat_text) {
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string::npos || close + 4 > stat_text.size()) return std::nullopt;
  const char* p = stat_text.c_str() + close + 2;  // the state letter
  if (*p == '\0' || p[1] != ' ') return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(p + 2, &end, 10);
  if (end == p + 2) return std::nullopt;
  return static_cast<pid_t>(v);
}

// XML: only the entities a property list writer produces.
std::string decode_entities(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, c] : kEntities) {
      if (s.substr(i).starts_with(name)) {
        out += c;
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

std::optional<std::string> xml_identifier(std::string_view x) {
  int depth = 0;  // open dict/array elements; the top-level dict's members are at depth 1
  bool top_seen = false;
  bool want_value = false;  // the last depth-1 key was the one asked for
  std::size_t i = 0;
  while ((i = x.find('<', i)) != std::string_view::npos) {
    if (x.substr(i).starts_with("<!--")) {
      const std::size_t end = x.find("-->", i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    const std::size_t close = x.find('>', i);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view tag = x.substr(i + 1, close - i - 1);
    i = close + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    const bool closing = tag[0] == '/';
    const bool self_closing = tag.back() == '/';
    std::string_view name = tag.substr(closing ? 1 : 0);
    name = name.substr(0, name.find_first_of(" \t\r\n/"));
    if (name == "plist") continue;
    if (name == "dict" || name == "array") {
      if (closing) {
        if (--depth == 0) return std::nullopt;
      } else if (!self_closing) {
        if (depth == 0) {
          if (top_seen || name != "dict") return std::nullopt;
          top_seen = true;
        }
        ++depth;
      }
      if (depth == 1 && !closing) want_value = false;
      continue;
    }
    if (closing || depth != 1) continue;
    // A leaf element at depth 1: a key or a value.
    std::string_view body;
    if (!self_closing) {
      const std::string end_tag = "</" + std::string(name) + ">";
      const std::size_t end = x.find(end_tag, i);
      if (end == std::string_view::npos) return std::nullopt;
      body = x.substr(i, end - i);
      i = end + end_tag.size();
    }
    if (name == "key") {
      want_value = decode_entities(body) == "CFBundleIdentifier";
      continue;
    }
    if (want_value) {
      if (name == "string") return decode_entities(body);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint64_t be(std::string_view b, std::size_t off, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[off + k]);
  return v;
}

// Binary form: the trailer gives the offset table; the top object must be a dictionary.
std::optional<std::string> binary_identifier(std::string_view b) {
  if (b.size() < 8 + 32) return std::nullopt;
  const std::size_t t = b.size() - 32;
  const std::size_t off_size = static_cast<unsigned char>(b[t + 6]);
  const std::size_t ref_size = static_cast<unsigned char>(b[t + 7]);
  const std::uint64_t count = be(b, t + 8, 8);
  const std::uint64_t top = be(b, t + 16, 8);
  const std::uint64_t table = be(b, t + 24, 8);
  if (off_size < 1 || off_size > 8 || ref_size < 1 || ref_size > 8 || top >= count || table > t ||
      count > (t - table) / off_size) {
    return std::nullopt;
  }
  auto offset_of = [&](std::uint64_t ref) -> std::optional<std::size_t> {
    if (ref >= count) return std::nullopt;
    const std::uint64_t o = be(b, table + ref * off_size, off_size);
    if (o < 8 || o >= table) return std::nullopt;
    return static_cast<std::size_t>(o);
  };
  // The marker's count, with a following integer object for 15 and above; where the body begins.
  auto count_at = [&](std::size_t o) -> std::optional<std::pair<std::uint64_t, std::size_t>> {
    const unsigned low = static_cast<unsigned char>(b[o]) & 0x0F;
    if (low != 0x0F) return std::make_pair<std::uint64_t, std::size_t>(low, o + 1);
    if (o + 1 >= table || (static_cast<unsigned char>(b[o + 1]) & 0xF0) != 0x10) return std::nullopt;
    const std::size_t n = std::size_t{1} << (static_cast<unsigned char>(b[o + 1]) & 0x0F);
    if (n > 8 || o + 2 + n > table) return std::nullopt;
    return std::make_pair(be(b, o + 2, n), o + 2 + n);
  };
  auto string_at = [&](std::uint64_t ref) -> std::optional<std::string> {
    auto o = offset_of(ref);
    if (!o) return std::nullopt;
    const unsigned type = static_cast<unsigned char>(b[*o]) >> 4;
    auto c = count_at(*o);
    if (!c || (type != 0x5 && type != 0x6)) return std::nullopt;
    const std::uint64_t bytes = type == 0x5 ? c->first : c->first * 2;
    if (bytes > table - c->second) return std::nullopt;
    if (type == 0x5) return std::string(b.substr(c->second, bytes));
    // UTF-16 big-endian; an identifier is ASCII, anything else cannot equal it.
    std::string out;
    for (std::uint64_t k = 0; k < c->first; ++k) {
      const std::uint64_t u = be(b, c->second + 2 * k, 2);
      out += u < 0x80 ? static_cast<char>(u) : '\x7F';
    }
    return out;
  };
  auto d = offset_of(top);
  if (!d || (static_cast<unsigned char>(b[*d]) >> 4) != 0xD) return std::nullopt;
  auto c = count_at(*d);
  if (!c || c->first > (table - c->second) / (2 * ref_size)) return std::nullopt;
  for (std::uint64_t k = 0; k < c->first; ++k) {
    auto key = string_at(be(b, c->second + k * ref_size, ref_size));
    if (key && *key == "CFBundleIdentifier")
      return string_at(be(b, c->second + (c->first + k) * ref_size, ref_size));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bundle_identifier(std::string_view plist) {
  if (plist.starts_with("bplist00")) return binary_identifier(plist);
  return xml_identifier(plist);
}

std::optional<std::string> bundle_of(std::string_view executable) {
  std::filesystem::path p(executable);
  for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() == ".app") return p.string();
  }
  return std::nullopt;
}

bool find_running_copies(const ProcessScan& scan) {
  const pid_t self = scan.self != 0 ? scan.self : ::getpid();
  const uid_t uid = scan.uid != static_cast<uid_t>(-1) ? scan.uid : ::getuid();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(scan.proc.c_str()), ::closedir);
  if (!dir) return false;
  std::map<std::string, bool> seen;  // bundle folder -> names the earlier product
  while (const dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string base = scan.proc + "/" + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
    const auto exe = read_link(base + "/exe");
    if (!exe) continue;
    const auto stat_text = read_small_file(base + "/stat", 4096);
    if (stat_text) {
      if (auto parent = parent_of(*stat_text); parent && *parent == self) continue;
    }
    const auto bundle = bundle_of(*exe);
    if (!bundle) continue;
    auto it = seen.find(*bundle);
    if (it == seen.end()) {
      const auto plist = read_small_file(*bundle + "/Contents/Info.plist", kMaxPlist);
      const auto id = plist ? bundle_identifier(*plist) : std::nullopt;
      it = seen.emplace(*bundle, id && *id == kEarlierBundleId).first;
    }
    if (it->second) return true;
  }
  // The system's list of running applications by bundle identifier has no counterpart here.
  return false;
}

std::string running_executable() { return read_link("/proc/self/exe").value_or(""); }

void relaunch(const std::string& executable) {
  if (executable.empty()) return;
  process::Command cmd;
  cmd.Program = "/bin/sh";
  cmd.Args = {"-c", "sleep 1; exec \"$1\"", "brindle-relaunch", executable};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  auto started = process::Start(cmd);
  if (!started) return;
  // Never waited for, and never killed by its handle on the way out: the handle is kept for the
  // rest of the process.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<process::Process>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(*started));
}

}  // namespace quillon::app
