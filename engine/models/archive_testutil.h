#pragma once
// Archive building and the digests shared by the models tests, fuzz targets and their seeds (no test
// framework inside).
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/models.h"

namespace quillon::models::testutil {

// Opens `a` (filters and format already chosen) so that everything it writes lands in `out`.
inline void OpenToString(archive* a, std::string* out) {
  archive_write_open(
      a, out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
}

// `raw` compressed as one bzip2 stream (a hand-made tar, say).
inline std::string Bzip2(std::string_view raw, const char* level = "9") {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_filter_option(a, "bzip2", "compression-level", level);
  archive_write_set_format_raw(a);
  archive_write_set_bytes_in_last_block(a, 1);
  OpenToString(a, &out);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(raw.size()));
  archive_write_header(a, e);
  archive_write_data(a, raw.data(), raw.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct TarEntry {
  TarEntry(std::string n, char t = 'f', std::string d = {}, std::string l = {}, std::int64_t z = 0)
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), zeros(z) {}
  std::string name;
  char type;  // f file, d folder, l symbolic link, h hard link, c character device, p pipe
  std::string data;
  std::string link;    // target of l and h
  std::int64_t zeros;  // for f: this many zero bytes instead of data
};

// A tar archive of the entries, bzip2-compressed at `level` unless `raw`.
inline std::string MakeTar(const std::vector<TarEntry>& entries, bool gnu = false, bool raw = false,
                           const char* level = "9") {
  std::string out;
  archive* a = archive_write_new();
  if (!raw) {
    archive_write_add_filter_bzip2(a);
    archive_write_set_filter_option(a, "bzip2", "compression-level", level);
  }
  if (gnu) {
    archive_write_set_format_gnutar(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  OpenToString(a, &out);
  std::string zeros_chunk(1 << 20, '\0');
  for (const TarEntry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, 0644);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case 'p':
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, e.zeros > 0 ? e.zeros : static_cast<std::int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (e.type == 'f') {
      if (e.zeros > 0) {
        for (std::int64_t left = e.zeros; left > 0;) {
          size_t n = static_cast<size_t>(
              std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros_chunk.size())));
          archive_write_data(a, zeros_chunk.data(), n);
          left -= static_cast<std::int64_t>(n);
        }
      } else {
        archive_write_data(a, e.data.data(), e.data.size());
      }
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string MakeTarBz2(const std::vector<TarEntry>& entries, bool gnu = false) {
  return MakeTar(entries, gnu);
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

// The model the archive fuzz target installs: three small files, one of them two folders deep.
struct WantedFile {
  std::string path;
  std::string data;
};
inline const std::vector<WantedFile>& FuzzWantedFiles() {
  static const std::vector<WantedFile> files = {
      {"seg-3/model.onnx", std::string("ONNX\x01\x02\x03\x04model weights")},
      {"seg-3/LICENSE", "licence text\n"},
      {"seg-3/test/deep.txt", ""},
  };
  return files;
}
inline Model FuzzModel() {
  Model m;
  m.Name = "seg";
  m.Check = "model_segmentation";
  m.Version = "1";
  m.License = "MIT";
  m.Kind = std::string(kKindTarBz2);
  m.URLs = {"https://github.com/m/seg.tar.bz2"};
  for (const WantedFile& w : FuzzWantedFiles())
    m.Files.push_back(File{w.path, Sha256Hex(w.data), static_cast<std::int64_t>(w.data.size())});
  return m;
}

}  // namespace quillon::models::testutil
