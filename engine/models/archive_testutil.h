#pragma once
// Archive building shared by the models tests and fuzz targets (no test framework inside).
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>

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

}  // namespace quillon::models::testutil
