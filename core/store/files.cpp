/*
 * Reads and writes the store's files through the FS interface. WriteFile replaces a file
 * atomically: it writes a temporary sibling in the form IsTempName accepts, syncs it, renames it
 * over the target and flushes the folder. ReadFile reads only regular files, up to a size limit.
 * ResolveLink lets callers follow a link to a regular file before either call. Confine checks that
 * a relative path stays under a base folder without crossing links, RealPath resolves links in the
 * part of a path that exists, and HashFile computes a SHA-256 hex digest. A process-wide logger
 * set by SetLogger receives warnings.
 */
#include "core/store/files.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/io/io.h"
#include "core/logx/logx.h"
#include "core/store/errors.h"
#include "core/store/path.h"

namespace quillon::store {

namespace {

std::mutex g_log_mu;
std::shared_ptr<logx::Logger> g_log;

// The pointer is copied under the lock, so a concurrent SetLogger cannot release the logger while
// a caller is using it.
std::shared_ptr<logx::Logger> CurrentLogger() {
  std::lock_guard lk(g_log_mu);
  return g_log;
}

Result<std::string> RandomHex12() {
  unsigned char b[6];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop resumes where the last read stopped.
  // The 6 bytes become 12 hex digits, two per byte, high nibble first.
  while (got < sizeof b) {
    const ssize_t n = io::Retry([&] { return ::getrandom(b + got, sizeof b - got, 0); });
    if (n < 0) return Fail(Error::FromErrno(errno, "getrandom"));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// realpath(3) that reports failure as an error value.
Result<std::string> EvalLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(Error::FromErrno(errno, "realpath " + path));
  return std::string(buf);
}

}  // namespace

void SetLogger(std::shared_ptr<logx::Logger> log) {
  std::lock_guard lk(g_log_mu);
  g_log = std::move(log);
}

Status WriteFile(FS& fs, const std::string& path, std::string_view data) {
  const std::string dir = DirPath(path);
  if (auto st = fs.MkdirAll(dir, 0700); !st) return st;

  const std::string base = BasePath(path);
  std::unique_ptr<File> f;
  std::string tmp;
  std::optional<Error> last_exists;
  // O_EXCL makes creation fail if the name already exists. Such a clash is retried with fresh
  // digits, up to 8 attempts; any other open error ends the write at once, and after 8 clashes the
  // last clash error is returned.
  for (int attempt = 0; attempt < 8 && !f; ++attempt) {
    auto hex = RandomHex12();
    if (!hex) return Fail(hex.error());
    // The temporary sits in the target's folder, and its name matches IsTempName, so CleanTemps
    // can remove one left behind by an interrupted write once it is older than 10 minutes.
    tmp = JoinPath({dir, "." + base + "." + *hex + ".tmp"});
    auto opened = fs.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened) {
      f = std::move(*opened);
    } else if (IsExist(opened.error())) {
      last_exists = opened.error();
    } else {
      return Fail(opened.error());
    }
  }
  if (!f) return Fail(*last_exists);

  // Every failure before the rename removes the temporary, so the target keeps its old content.
  if (auto n = f->Write(data); !n) {
    (void)f->Close();
    (void)fs.Remove(tmp);
    return Fail(n.error());
  }
  // Syncing before the rename means the data, not just the name, is on disk once the new name can
  // be seen.
  if (auto st = f->Sync(); !st) {
    (void)f->Close();
    (void)fs.Remove(tmp);
    return st;
  }
  if (auto st = f->Close(); !st) {
    (void)fs.Remove(tmp);
    return st;
  }
  if (auto st = fs.Rename(tmp, path); !st) {
    (void)fs.Remove(tmp);
    return st;
  }
  // The new content is in place and visible once the rename has happened; a failed flush of the
  // folder only weakens its durability across a power loss. Reporting it as a failed write would
  // tell callers (and the user) that the old content is still there, which is false.
  if (auto st = fs.SyncDir(dir); !st) {
    if (auto log = CurrentLogger()) log->Warn("store.dir_sync_failed", {logx::ErrType(st.error())});
  }
  return {};
}

Result<std::string> MarshalIndent(const json::Value& value) { return json::MarshalIndent(value); }

Status WriteJSON(FS& fs, const std::string& path, const json::Value& value) {
  auto bytes = store::MarshalIndent(value);
  if (!bytes) return Fail(bytes.error());
  return WriteFile(fs, path, *bytes);
}

Result<std::string> ReadFile(FS& fs, const std::string& path, std::int64_t limit) {
  // A limit of zero or less means kDefaultReadLimit.
  if (limit <= 0) limit = kDefaultReadLimit;
  // Opening a FIFO or a device could block or never end; state files are regular files.
  auto info = fs.Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(Error("open " + path + ": not a regular file"));
  auto opened = fs.OpenFile(path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) return Fail(opened.error());
  auto& f = *opened;
  // Reading up to limit + 1 bytes finds an oversized file without reading all of it. A file of
  // exactly limit bytes passes; one byte more gives ErrTooLarge.
  const std::size_t cap = static_cast<std::size_t>(limit) + 1;
  std::string out;
  // The size from Lstat only sizes the reservation, capped at cap; the read loop does not rely on
  // it, since the file can change in between.
  out.reserve(
      std::min<std::size_t>(cap, static_cast<std::size_t>(std::max<std::int64_t>(info->size, 0)) + 1));
  char buf[65536];
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buf, cap - out.size());
    auto n = f->Read(std::span<char>(buf, want));
    if (!n) {
      (void)f->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)f->Close();
  if (out.size() > static_cast<std::size_t>(limit)) return Fail(ErrTooLarge);
  return out;
}

Result<std::string> ResolveLink(FS& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) {
    // A path that does not exist is returned unchanged, so a write can create it.
    if (IsNotExist(info.error())) return path;
    return Fail(info.error());
  }
  if (!info->IsSymlink()) return path;
  auto target = EvalLinks(path);
  // A failed resolution, a missing target or a target that is not a regular file all become
  // ErrBrokenLink.
  if (!target) return Fail(ErrBrokenLink);
  auto st = fs.Stat(*target);
  if (!st || !st->IsRegular()) return Fail(ErrBrokenLink);
  return *target;
}

Status WriteFileFollow(FS& fs, const std::string& path, std::string_view data) {
  auto target = ResolveLink(fs, path);
  if (!target) return Fail(target.error());
  return WriteFile(fs, *target, data);
}

Result<std::string> ReadFileFollow(FS& fs, const std::string& path, std::int64_t limit) {
  auto target = ResolveLink(fs, path);
  if (!target) return Fail(target.error());
  return ReadFile(fs, *target, limit);
}

Result<std::string> Confine(FS& fs, const std::string& base, std::string_view rel) {
  // Empty paths, paths containing NUL and absolute paths are refused before any cleaning.
  if (rel.empty() || rel.find('\0') != std::string_view::npos || rel[0] == '/') return Fail(ErrEscapes);
  const std::string clean = CleanPath(rel);
  // After CleanPath, a path that still leaves the base starts with "../", and "." would name the
  // base itself.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Fail(ErrEscapes);
  std::string cur = base;
  std::string_view rest = clean;
  // Lstat checks each prefix of the cleaned path. A symlink anywhere refuses the path, and a
  // missing element is allowed so the rest can be created later; any other error is returned.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    cur = JoinPath({cur, elem});
    auto info = fs.Lstat(cur);
    if (!info) {
      if (IsNotExist(info.error())) continue;
      return Fail(info.error());
    }
    if (info->IsSymlink()) return Fail(ErrEscapes);
  }
  return JoinPath({base, clean});
}

std::string RealPath(std::string_view path) {
  std::string cur = CleanPath(path);
  std::string cut;
  // Walks up from the full path until realpath succeeds, then appends the components it cut off.
  // For /a/b/c/d where only /a/b exists, /a/b is resolved and c/d is appended. When even the root
  // cannot be resolved, the cleaned input is returned.
  for (;;) {
    if (auto resolved = EvalLinks(cur)) {
      return cut.empty() ? *resolved : JoinPath({*resolved, cut});
    }
    const std::string parent = DirPath(cur);
    if (parent == cur) return CleanPath(path);
    cut = cut.empty() ? BasePath(cur) : JoinPath({BasePath(cur), cut});
    cur = parent;
  }
}

Status RemoveAll(FS& fs, const std::string& path) { return fs.RemoveAll(path); }

// Reads in 256 KiB blocks and checks ctx before each one, so a cancellation stops the hash within
// one block. A null ctx is never checked.
Result<std::string> HashFile(FS& fs, const std::string& path, const Context* ctx) {
  if (auto st = OpenDigests(); !st) return Fail(st.error());
  auto f = fs.OpenFile(path, O_RDONLY, 0);
  if (!f) return Fail(f.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(262144);
  for (;;) {
    if (ctx != nullptr && ctx->Done()) {
      (void)(*f)->Close();
      // The context's own error is wrapped when it has one, and ErrCanceled otherwise.
      return Fail(Error::Wrap("store: hashing", ctx->Err().value_or(ErrCanceled)));
    }
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  (void)(*f)->Close();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  std::string hex;
  // Each digest byte becomes two lowercase hex digits, giving 64 for SHA-256.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

}  // namespace quillon::store
