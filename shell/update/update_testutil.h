#pragma once
// A local update site for the updater's tests: one HTTPS server on 127.0.0.1 that the allowed host
// name reaches through the client's dial seam, with paths answered from a table, and tarballs
// written with libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/netx/testing/https_server.h"
#include "shell/update/http.h"

namespace quillon::update::testutil {

using netx::testing::Conn;
using netx::testing::HttpRequest;
using netx::testing::Server;

inline constexpr char kHost[] = "updates.example.com";
inline constexpr char kOtherHost[] = "other.example.com";

// The whole content of a file, empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Site {
 public:
  using Handler = std::function<void(const HttpRequest&, Conn&)>;

  Site()
      : cert_(ca_.Issue({kHost, kOtherHost})),
        server_(Server::Mode::kTLS, cert_, [this](const HttpRequest& r, Conn& c) { Dispatch(r, c); }),
        other_(Server::Mode::kTLS, cert_, [this](const HttpRequest& r, Conn& c) { Dispatch(r, c); }) {}

  // Answers `path` (the request target) with `handler`, or with a status and a body.
  void On(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(handler);
  }
  void On(const std::string& path, int status, std::string body) {
    On(path, [status, body](const HttpRequest&, Conn& c) { c.Respond(status, {}, body); });
  }

  FetchRules rules() const { return FetchRules{{kHost}, 443, true}; }
  Transport transport(std::chrono::milliseconds read_timeout = std::chrono::seconds(10)) const {
    Transport t;
    t.dial = netx::testing::DialTo({{kHost, server_.port()}, {kOtherHost, other_.port()}});
    t.root_cas = ca_.pem();
    t.connect_timeout = std::chrono::seconds(5);
    t.read_timeout = read_timeout;
    return t;
  }
  std::string url(const std::string& path) const { return std::string("https://") + kHost + path; }

  // Requests, in order (both servers).
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
  }
  int connections() const { return server_.connections() + other_.connections(); }
  // For a program started by a test: where the allowed host is reached, and the trust anchor.
  int port() const { return server_.port(); }
  const std::string& ca_pem() const { return ca_.pem(); }
  const Server& other() const { return other_; }

 private:
  void Dispatch(const HttpRequest& r, Conn& c) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      auto it = routes_.find(r.target);
      if (it != routes_.end()) h = it->second;
    }
    if (h) {
      h(r, c);
    } else {
      c.Respond(404, {}, "not here");
    }
  }

  netx::testing::TestCA ca_;
  netx::testing::KeyPair cert_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequest> seen_;
  Server server_;
  Server other_;
};

struct TarEntry {
  TarEntry(std::string n, std::string c = {}, unsigned m = 0644, char t = 'f', std::string l = {})
      : name(std::move(n)), content(std::move(c)), mode(m), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;   // regular files
  unsigned mode = 0644;  // permission bits (setuid and friends included)
  char type = 'f';       // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' fifo
  std::string link;      // target of 'l' and 'h'
};

// A tarball of the entries, gzip-compressed when asked.
inline std::string Tar(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("tar open");
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, t.mode);
    switch (t.type) {
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error("tar header");
    if (t.type == 'f' && !t.content.empty()) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A small install tree: the three programs and a library.
inline std::vector<TarEntry> InstallTree(const std::string& mark) {
  return {{"bin", "", 0755, 'd'},
          {"bin/quillon-shell", "shell " + mark, 0755},
          {"bin/quillon-engine", "engine " + mark, 0755},
          {"bin/quillon-capture", "capture " + mark, 0755},
          {"lib", "", 0755, 'd'},
          {"lib/quillon", "", 0755, 'd'},
          {"lib/quillon/libbrindle_capture.so", "library " + mark, 0644}};
}

}  // namespace quillon::update::testutil
