// libarchive, opened on first use: only installing a model or an update unpacks an archive, and a
// program at rest does not map it and the libraries it pulls in (libxml2, ICU, ...). These are the
// program's only forwarders of libarchive's functions: add a function here, never a second
// forwarder elsewhere.
#include "core/libarchive/libarchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

// The forwarders take their declarations from these headers, so the headers must be of the same
// major version as the library opened at run time.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "the library opened below is libarchive 3's");

namespace quillon::libarchive {

// A function-local static opens the library on the first call only. The language runs this
// initialisation once, even when first calls overlap, and every later call reuses the same object.
dl::Library& ArchiveLibrary() {
  static dl::Library lib("libarchive.so.13");
  return lib;
}

}  // namespace quillon::libarchive

using quillon::libarchive::ArchiveLibrary;

// Each line defines the libarchive function of that name by looking it up in ArchiveLibrary. The
// second argument is what a call yields when the function cannot be reached: ARCHIVE_FATAL for
// status codes, null or zero for the rest, and a readable text for archive_error_string.
QUILLON_DL_FORWARD(ArchiveLibrary, nullptr, struct archive*, archive_read_new, (void), ())
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_free, (struct archive * a), (a))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_support_filter_bzip2,
                   (struct archive * a), (a))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_support_filter_gzip,
                   (struct archive * a), (a))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_support_format_raw, (struct archive * a),
                   (a))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_support_format_tar, (struct archive * a),
                   (a))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_open,
                   (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
                    archive_close_callback* close),
                   (a, data, open, read, close))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_next_header,
                   (struct archive * a, struct archive_entry** entry), (a, entry))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, la_ssize_t, archive_read_data,
                   (struct archive * a, void* buf, size_t size), (a, buf, size))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_read_data_block,
                   (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
                   (a, buf, size, offset))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_filter_count, (struct archive * a), (a))
QUILLON_DL_FORWARD(ArchiveLibrary, ARCHIVE_FATAL, int, archive_filter_code, (struct archive * a, int n),
                   (a, n))
QUILLON_DL_FORWARD(ArchiveLibrary, 0, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
QUILLON_DL_FORWARD(ArchiveLibrary, nullptr, const char*, archive_entry_pathname, (struct archive_entry * e),
                   (e))
QUILLON_DL_FORWARD(ArchiveLibrary, nullptr, const char*, archive_entry_hardlink, (struct archive_entry * e),
                   (e))
QUILLON_DL_FORWARD(ArchiveLibrary, nullptr, const char*, archive_entry_symlink, (struct archive_entry * e),
                   (e))
QUILLON_DL_FORWARD(ArchiveLibrary, 0, la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
QUILLON_DL_FORWARD(ArchiveLibrary, 0, int, archive_entry_size_is_set, (struct archive_entry * e), (e))
QUILLON_DL_FORWARD(ArchiveLibrary, 0, __LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
QUILLON_DL_FORWARD(ArchiveLibrary, "libarchive is not available", const char*, archive_error_string,
                   (struct archive * a), (a))

// A variadic function cannot pass its arguments on: the text is formatted here and handed over
// whole.
void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  using Fn = void (*)(struct archive*, int, const char*, ...);
  // The symbol is looked up once, and the cast gives it the variadic type it is called through.
  static const auto fn = reinterpret_cast<Fn>(ArchiveLibrary().Symbol("archive_set_error"));
  // When the library or the symbol is missing, the error is dropped.
  if (fn == nullptr) return;
  // vsnprintf cuts longer messages to 511 characters and always ends the text with a null.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Passing the text as the argument of "%s" keeps any % in it from being read as a format
  // directive.
  fn(a, err, "%s", text);
}
