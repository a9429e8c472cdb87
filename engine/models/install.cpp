/*
 * Installs a verified download into the models folder. A single-file model's part file is renamed
 * into place. A tar.bz2 part is read by one libarchive reader that accepts only bzip2; its output
 * goes through a byte limit into a second reader that parses tar. Only the files the model lists
 * are written into a scratch folder, each checked for size and SHA-256 with OpenSSL. swapIn then
 * replaces the model's top-level entry, keeping the previous one as ".old" until the new one is in
 * place, and recoverLeftovers cleans up scratch folders and ".old" entries left by an interrupted
 * install.
 */
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <map>

#include "engine/models/internal.h"
#include "core/store/files.h"

namespace quillon::models {
namespace {

// Caps used by extractTar on decompressed bytes and on tar entries.
constexpr std::int64_t kExtraDecompressed = 67'108'864;
constexpr int kMaxEntries = 10'000;
constexpr size_t kChunk = 65536;

// Frees a libarchive reader when its owning pointer goes out of scope.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A read buffer of kChunk bytes. Never cleared: every byte used was read into it first.
using Chunk = std::unique_ptr<char[]>;
Chunk NewChunk() { return Chunk(new char[kChunk]); }

// The compressed file, read only while the job runs.
struct FileSource {
  store::File* file;
  const Context* ctx;
  Chunk buf = NewChunk();
  bool canceled = false;
};

// libarchive read callback over the part file. It checks the job's context before each chunk, so a
// cancel stops decompression, and returns the count of bytes read, 0 at end of file.
la_ssize_t ReadFileSource(archive* a, void* p, const void** out) {
  auto* s = static_cast<FileSource*>(p);
  if (s->ctx->Done()) {
    s->canceled = true;
    archive_set_error(a, ECANCELED, "canceled");
    return -1;
  }
  auto n = s->file->Read(std::span<char>(s->buf.get(), kChunk));
  if (!n) {
    archive_set_error(a, EIO, "read failed");
    return -1;
  }
  *out = s->buf.get();
  return static_cast<la_ssize_t>(*n);
}

// The decompressed stream, cut off past its limit before the tar reader sees the extra bytes.
struct LimitedSource {
  // total counts every decompressed byte handed over; too_big records that the limit, not a read
  // error, stopped the stream.
  const TarRead* read;
  std::int64_t limit;
  std::int64_t total = 0;
  bool too_big = false;
  Chunk buf = NewChunk();
};

la_ssize_t ReadLimited(archive* a, void* p, const void** out) {
  auto* s = static_cast<LimitedSource*>(p);
  const la_ssize_t n = (*s->read)(s->buf.get(), kChunk);
  if (n < 0) {
    archive_set_error(a, EIO, "decompression failed");
    return -1;
  }
  s->total += n;
  // Fails as soon as the running total passes the limit, before these bytes are returned to the
  // tar reader.
  if (s->total > s->limit) {
    s->too_big = true;
    archive_set_error(a, EFBIG, "archive too big");
    return -1;
  }
  *out = s->buf.get();
  return n;
}

// Keeps Damaged's kind and text for the user, and attaches ErrArchiveTooBig so callers can tell
// this case apart.
quillon::Error TooBig() {
  quillon::Error d = Damaged();
  return quillon::Error::With(*As<Error>(d), d.Text(), ErrArchiveTooBig);
}

// What a failed write, flush or close of an extracted file means for the user.
quillon::Error WriteFailure(const Context& ctx, const quillon::Error& err, std::int64_t need) {
  // A canceled job wins over the write error itself. A full disk reports need; any other failure
  // counts as a damaged archive.
  if (ctx.Done()) return Canceled();
  return IsDiskFull(err) ? DiskFull(need) : Damaged();
}

// Lowercase hex, two digits per byte, the form the catalog accepts for digests.
std::string Hex(const unsigned char* p, unsigned int n) {
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

}  // namespace

// Refuses empty names, names containing NUL, absolute names and any ".." element. Empty and "."
// elements are dropped, and the rest are rejoined with '/'. Examples: "./m//a.onnx" gives
// "m/a.onnx", while "a/../b" and "./" give nothing.
std::optional<std::string> safeName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The <= lets a trailing '/' yield one final empty element, which is dropped.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    std::string_view el =
        name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (el == "..") return std::nullopt;
    if (!el.empty() && el != ".") parts.push_back(el);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A single file needs no unpacking, since ensure already checked the archive digest, and an
// unknown kind is refused. The scratch folder is emptied before and after extraction, so a failed
// extraction leaves nothing behind.
quillon::Status Manager::Impl::install(const Context& ctx, const Model& m) {
  std::string target = Path(TopName(m));
  if (m.Kind == kKindFile) return swapIn(PartPath(m), target);
  if (m.Kind != kKindTarBz2) return Fail(Internal(kMsgNotFinished));
  Emit(Progress{m.Name, "extracting", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  std::string scratch = Path(".extract-" + m.Name);
  (void)store::RemoveAll(*fs_, scratch);
  if (!fs_->MkdirAll(scratch, 0700)) return Fail(Internal(kMsgCannotWrite));
  quillon::Status st = extractTarBz2(ctx, m, scratch);
  // Only the model's top-level entry inside the scratch folder is moved into place.
  if (st) st = swapIn(scratch + "/" + TopName(m), target);
  (void)store::RemoveAll(*fs_, scratch);
  return st;
}

quillon::Status Manager::Impl::extractTarBz2(const Context& ctx, const Model& m, const std::string& dest) {
  if (auto st = OpenUnpacking(); !st) return st;
  auto file = fs_->OpenFile(PartPath(m), O_RDONLY, 0);
  if (!file) return Fail(Internal(kMsgCannotRead));
  struct Closer {
    std::unique_ptr<store::File>& f;
    ~Closer() { (void)f->Close(); }
  } closer{*file};

  // Two readers: this one only decompresses (bzip2, nothing else); extractTar reads tar entries
  // from it through the size limit.
  FileSource src{file->get(), &ctx};
  ArchivePtr bz(archive_read_new());
  archive_read_support_filter_bzip2(bz.get());
  archive_read_support_format_raw(bz.get());
  archive_entry* raw = nullptr;
  // The raw format accepts any data. The checks that a second filter exists and that filter 0 is
  // bzip2 are what make an uncompressed or otherwise compressed part fail as Damaged.
  if (archive_read_open(bz.get(), &src, nullptr, ReadFileSource, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(bz.get(), &raw) != ARCHIVE_OK || archive_filter_count(bz.get()) < 2 ||
      archive_filter_code(bz.get(), 0) != ARCHIVE_FILTER_BZIP2) {
    // A cancel seen by the read callback or by the context takes precedence over calling the part
    // damaged.
    if (src.canceled || ctx.Done()) return Fail(Canceled());
    return Fail(Damaged());
  }
  // Pulls the decompressed bytes of the single raw entry; extractTar sees only this function, not
  // the file.
  const TarRead decompressed = [&bz](char* buf, std::size_t n) -> long {
    return archive_read_data(bz.get(), buf, n);
  };
  return extractTar(ctx, m, decompressed, dest);
}

quillon::Status Manager::Impl::extractTar(const Context& ctx, const Model& m, const TarRead& read,
                                          const std::string& dest) {
  if (auto st = OpenUnpacking(); !st) return st;
  std::int64_t wanted_total = 0;
  std::map<std::string, const File*> wanted;
  for (const File& f : m.Files) {
    wanted.emplace(f.Path, &f);
    wanted_total += f.Size;
  }
  // The limit is 67,108,864 bytes plus twice the listed total. For 100,000,000 listed bytes, up to
  // 267,108,864 decompressed bytes may pass before the archive counts as too big.
  LimitedSource lim{&read, kExtraDecompressed + 2 * wanted_total};
  ArchivePtr tar(archive_read_new());
  archive_read_support_format_tar(tar.get());
  if (archive_read_open(tar.get(), &lim, nullptr, ReadLimited, nullptr) != ARCHIVE_OK) {
    if (ctx.Done()) return Fail(Canceled());
    return Fail(lim.too_big ? TooBig() : Damaged());
  }
  auto read_failure = [&]() -> quillon::Error {
    if (ctx.Done()) return Canceled();
    if (lim.too_big) return TooBig();
    return Damaged();
  };

  std::set<std::string> written;
  int count = 0;
  for (;;) {
    // Bounds the number of entries read, so an archive of many empty entries cannot run on.
    if (count >= kMaxEntries + 1) return Fail(Damaged());
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(tar.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated; only real errors stop the loop, and read_failure classifies them.
    if (r < ARCHIVE_WARN) return Fail(read_failure());
    ++count;
    const char* name = archive_entry_pathname(e);
    const auto type = archive_entry_filetype(e);
    // Links and special files are refused outright, so no extracted entry can point outside the
    // scratch folder.
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR))
      return Fail(Damaged());
    auto safe = name == nullptr ? std::nullopt : safeName(name);
    if (!safe) return Fail(Damaged());
    // Folders come from writeChecked creating parents, not from the archive's folder entries.
    if (type == AE_IFDIR) continue;
    auto it = wanted.find(*safe);
    if (it == wanted.end()) {
      // Read through rather than skip, so that the bytes still count against the limit. Only the
      // stored blocks are read: the holes of a sparse entry are not data, and filling them with
      // zeros would let a tiny archive keep the job busy for hours.
      int rb;
      const void* block = nullptr;
      size_t block_size = 0;
      la_int64_t offset = 0;
      while ((rb = archive_read_data_block(tar.get(), &block, &block_size, &offset)) == ARCHIVE_OK) {
      }
      if (rb != ARCHIVE_EOF) return Fail(read_failure());
      continue;
    }
    const File& want = *it->second;
    // A wanted file may appear only once, and its header must state exactly the listed size.
    if (written.contains(*safe) || !archive_entry_size_is_set(e) || archive_entry_size(e) != want.Size)
      return Fail(Damaged());
    if (auto st = writeChecked(ctx, tar.get(), want, dest + "/" + *safe, read_failure); !st) return st;
    written.insert(*safe);
  }
  // Every wanted file must have come.
  if (written.size() != wanted.size()) return Fail(Damaged());
  return {};
}

quillon::Status Manager::Impl::writeChecked(const Context& ctx, archive* tar, const File& want,
                                            const std::string& path,
                                            const std::function<quillon::Error()>& read_failure) {
  // The path always contains '/' after dest, so rfind finds one, and the parent folders are
  // created first.
  if (auto slash = path.rfind('/'); !fs_->MkdirAll(path.substr(0, slash), 0700))
    return Fail(Internal(kMsgCannotWrite));
  // O_EXCL fails on a file already present, so nothing in the scratch folder is overwritten; an
  // open failure counts as Damaged.
  auto out = fs_->OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return Fail(Damaged());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const Chunk buf = NewChunk();
  std::int64_t copied = 0;
  std::optional<quillon::Error> failure;
  // At most one byte more than expected, so that a longer entry is noticed without reading it all.
  while (copied < want.Size + 1) {
    if (ctx.Done()) {
      failure = Canceled();
      break;
    }
    const size_t ask = static_cast<size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), want.Size + 1 - copied));
    const la_ssize_t n = archive_read_data(tar, buf.get(), ask);
    if (n < 0) {
      failure = read_failure();
      break;
    }
    // 0 marks the end of the entry; a short entry is caught by the size check below.
    if (n == 0) break;
    if (auto w = (*out)->Write(std::span<const char>(buf.get(), static_cast<size_t>(n))); !w) {
      failure = WriteFailure(ctx, w.error(), want.Size);
      break;
    }
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
    copied += n;
  }
  if (!failure) {
    if (auto s = (*out)->Sync(); !s) failure = WriteFailure(ctx, s.error(), want.Size);
  }
  // Close is always attempted, but its error counts only if nothing failed before.
  if (auto c = (*out)->Close(); !c && !failure) failure = WriteFailure(ctx, c.error(), want.Size);
  if (failure) return Fail(*failure);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // Size and digest are checked after the file is closed, so a mismatched file stays in the
  // scratch folder, which install removes.
  if (copied != want.Size || Hex(digest, len) != want.SHA256) return Fail(Damaged());
  return {};
}

// An existing target is first renamed to target.old, after any older .old is removed; then source
// is renamed to target, and if that fails the old entry is renamed back. The folder is synced
// before .old is removed, so after a crash either the new entry or the .old copy is left for
// recoverLeftovers.
quillon::Status Manager::Impl::swapIn(const std::string& source, const std::string& target) {
  std::string old = target + ".old";
  bool moved = false;
  if (fs_->Lstat(target)) {
    (void)store::RemoveAll(*fs_, old);
    if (!fs_->Rename(target, old)) return Fail(Internal(kMsgCannotWrite));
    moved = true;
  }
  if (!fs_->Rename(source, target)) {
    if (moved) (void)fs_->Rename(old, target);
    return Fail(Internal(kMsgCannotWrite));
  }
  (void)fs_->SyncDir(dir_);
  (void)store::RemoveAll(*fs_, old);
  return {};
}

// Scratch folders in the models folder are always removed. "X.old" is renamed back to X when X is
// missing, as after a crash between swapIn's two renames, and removed otherwise. A name that is
// just ".old" is left alone.
void Manager::Impl::recoverLeftovers() {
  auto entries = fs_->ReadDir(dir_);
  if (!entries) return;
  for (const store::DirEntry& e : *entries) {
    std::string path = Path(e.name);
    if (e.name.starts_with(".extract-")) {
      (void)store::RemoveAll(*fs_, path);
    } else if (e.name.ends_with(".old") && e.name.size() > 4) {
      std::string original = path.substr(0, path.size() - 4);
      if (!fs_->Lstat(original)) {
        (void)fs_->Rename(path, original);
      } else {
        (void)store::RemoveAll(*fs_, path);
      }
    }
  }
}

}  // namespace quillon::models
