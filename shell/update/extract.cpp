/*
 * Unpacks a tar archive held in memory, with gzip and bzip2 decompression enabled, into a folder
 * given as a descriptor. Each entry's path is split into components, refusing absolute paths and
 * "..". Its parent folders are then opened one at a time with O_NOFOLLOW, and the folder, regular
 * file or relative link is created relative to that descriptor. Hard links and other entry types
 * end the run. ExtractLimits bound the entry count and the bytes per file and in total, checked
 * against the announced size and again while data is read. The first failure returns at once; a
 * successful run ends with syncfs on the root.
 */
#include "shell/update/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "common/io/io.h"
#include "core/libarchive/libarchive.h"

namespace quillon::update {
namespace {

// Limit in bytes on an entry name or a link target; single components are also held to 255 bytes.
constexpr std::size_t kMaxPath = 4096;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

using io::Fd;

// The whole archive as one block; `given` records that it has been handed to libarchive.
struct Source {
  std::string_view data;
  bool given = false;
};

// The first call returns the entire buffer and every later call returns 0, which libarchive reads
// as end of input. `data` must stay alive while reading goes on, since libarchive gets a pointer
// into it.
la_ssize_t ReadWhole(archive*, void* self, const void** buf) {
  auto* s = static_cast<Source*>(self);
  if (s->given) return 0;
  s->given = true;
  *buf = s->data.data();
  return static_cast<la_ssize_t>(s->data.size());
}

// The entry's name as clean components; none for a name that is absolute, climbs or is empty.
std::optional<std::vector<std::string>> Components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.size() > kMaxPath) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  // `<=` lets the part after the last slash be visited. Empty and "." parts are skipped, so
  // "./a//b/" gives {"a", "b"}, and "./" gives an empty list that the caller handles.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    if (c == "..") return std::nullopt;
    if (c.size() > 255) return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// A link target must name something in the link's own folder or below it: relative, with no ".."
// anywhere. A target that climbs could pass through links made earlier and land outside the tree
// however the names add up; the tree itself only needs links beside their libraries.
bool LinkStaysInside(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.size() > kMaxPath ||
      target.find('\0') != std::string_view::npos)
    return false;
  // Uses the same walk as Components: "lib.so.1" and "sub/x" pass, while "../x" and "a/../b" fail.
  std::size_t i = 0;
  while (i <= target.size()) {
    std::size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    if (target.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

// The folder holding the entry, opened one component at a time without following links; every
// folder on the way must already exist (an archive lists folders before what they hold, and
// missing ones are made here).
Result<Fd> OpenParent(int root, const std::vector<std::string>& parts) {
  // Works on a duplicate, so reassigning cur never touches the caller's root descriptor.
  Fd cur(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return Fail(Error::FromErrno(errno, "dup"));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    // The loop stops before the last component, which is the entry itself. An existing folder is
    // accepted here, and O_NOFOLLOW on the next open then refuses a link or a file in its place.
    if (mkdirat(cur.Get(), parts[k].c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno(errno, "creating folder " + parts[k]));
    Fd next(openat(cur.Get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid())
      return Fail(Error::FromErrno(errno, "opening folder " + parts[k] + " (a link or a file?)"));
    cur = std::move(next);
  }
  return cur;
}

Status WriteEntry(archive* a, int dir, const std::string& name, bool executable, std::uint64_t size,
                  std::uint64_t& total, const ExtractLimits& limits) {
  // O_EXCL with O_NOFOLLOW makes creation fail when anything exists at the name, including a file
  // or link made by an earlier entry, so nothing is overwritten or followed. The mode stays 0600
  // until all data is written.
  Fd out(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return Fail(Error::FromErrno(errno, "creating " + name));
  std::vector<char> buf(1 << 16);
  std::uint64_t written = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return Fail(Error(std::string("reading ") + name + ": " + archive_error_string(a)));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    // Each chunk is counted before it is written, so a file never gets more than its announced
    // size or its limits allow.
    if (written > size || written > limits.file_bytes || total > limits.total_bytes)
      return Fail(Error(name + ": larger than allowed or announced"));
    if (auto st = io::WriteAll(out.Get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !st)
      return Fail(Error::Wrap("writing " + name, st.error()));
  }
  if (written != size) return Fail(Error(name + ": shorter than announced"));
  // Only two modes result: 0755 when any execute bit was set in the archive, else 0644; other bits
  // such as setuid are dropped.
  if (fchmod(out.Get(), executable ? 0755 : 0644) != 0)
    return Fail(Error::FromErrno(errno, "mode of " + name));
  return {};
}

}  // namespace

Status extract_tree_at(std::string_view data, int root, const ExtractLimits& limits) {
  if (auto st = libarchive::ArchiveLibrary().Open(); !st) return st;
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return Fail("the archive reader could not be made");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());
  Source src{data};
  if (archive_read_open(a.get(), &src, nullptr, ReadWhole, nullptr) != ARCHIVE_OK)
    return Fail(Error(std::string("not a tar archive: ") + archive_error_string(a.get())));

  std::uint64_t entries = 0, total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return Fail(Error(std::string("reading the archive: ") + archive_error_string(a.get())));
    // Counted before anything else is done for the entry, so the entries limit applies even to
    // entries refused later.
    if (++entries > limits.entries) return Fail("the archive holds too many entries");
    const char* raw = archive_entry_pathname(e);
    auto parts = raw != nullptr ? Components(raw) : std::nullopt;
    if (!parts) return Fail(Error(std::string("refused name: ") + (raw != nullptr ? raw : "(none)")));
    if (archive_entry_hardlink(e) != nullptr)
      return Fail(Error(std::string(raw) + ": hard links are refused"));
    const auto type = archive_entry_filetype(e);
    // A name that reduces to nothing, such as "./" or ".", is allowed only as a folder and is then
    // skipped.
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./" itself
      return Fail(Error(std::string(raw) + ": not a name"));
    }
    auto parent = OpenParent(root, *parts);
    if (!parent) return Fail(parent.error());
    const std::string& leaf = parts->back();
    if (type == AE_IFDIR) {
      // An existing folder is accepted. fstatat with AT_SYMLINK_NOFOLLOW makes a link to a folder,
      // or a file at that name, count as a failure.
      if (mkdirat(parent->Get(), leaf.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || fstatat(parent->Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return Fail(Error::FromErrno(errno == 0 ? EEXIST : errno, "creating folder " + std::string(raw)));
      }
    } else if (type == AE_IFREG) {
      if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
        return Fail(Error(std::string(raw) + ": no size"));
      // Refused on its announcement, before a byte of it is written.
      const auto announced = static_cast<std::uint64_t>(archive_entry_size(e));
      // The announced size is compared with what is left of the total budget; std::min keeps the
      // subtraction from wrapping. For example, with total_bytes 100 and 70 already written, an
      // announced 40 exceeds the 30 left and is refused.
      if (announced > limits.file_bytes ||
          announced > limits.total_bytes - std::min(total, limits.total_bytes))
        return Fail(Error(std::string(raw) + ": larger than allowed"));
      const bool exec = (archive_entry_perm(e) & 0111) != 0;
      if (auto st = WriteEntry(a.get(), parent->Get(), leaf, exec,
                               static_cast<std::uint64_t>(archive_entry_size(e)), total, limits);
          !st)
        return st;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      // symlinkat fails if the name already exists, so a link cannot replace an entry made
      // earlier.
      if (target == nullptr || !LinkStaysInside(target))
        return Fail(Error(std::string(raw) + ": a link must be relative and stay in its folder or below"));
      if (symlinkat(target, parent->Get(), leaf.c_str()) != 0)
        return Fail(Error::FromErrno(errno, "link " + std::string(raw)));
    } else {
      return Fail(Error(std::string(raw) + ": only folders, files and links are allowed"));
    }
  }
  // syncfs flushes the whole file system holding the root, so the unpacked data is on disk before
  // success is returned.
  if (syncfs(root) != 0) return Fail(Error::FromErrno(errno, "flushing the unpacked tree"));
  return {};
}

Status extract_tree(std::string_view data, const std::string& dest, const ExtractLimits& limits) {
  // O_NOFOLLOW requires that dest itself is a real folder, not a link to one.
  Fd root(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return Fail(Error::FromErrno(errno, "opening " + dest));
  return extract_tree_at(data, root.Get(), limits);
}

}  // namespace quillon::update
