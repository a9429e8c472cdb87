#pragma once
// Shared pieces of the models tests: digests, tar.bz2 archives made on the spot,
// and a download fixture whose mirrors all lead to one local HTTPS server.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "engine/models/archive_testutil.h"
#include "engine/models/models.h"
#include "engine/netx/testing/https_server.h"
#include "tests/fixtures/tempdir.h"

namespace quillon::models::testutil {

namespace fs = std::filesystem;

using fixtures::TempDir;

inline std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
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

// A bzip2-compressed tar archive of the entries.
inline std::string MakeTarBz2(const std::vector<TarEntry>& entries, bool gnu = false) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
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

}  // namespace quillon::models::testutil
