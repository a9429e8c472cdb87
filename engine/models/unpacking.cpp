/*
 * Prepares model unpacking: opens digest support first, then the archive library, and reports
 * either failure as an internal models error.
 */
#include "core/libarchive/libarchive.h"
#include "core/store/files.h"
#include "engine/models/internal.h"

namespace quillon::models {

quillon::Status OpenUnpacking() {
  if (auto st = store::OpenDigests(); !st) return Fail(Internal(st.error().Text()));
  if (auto st = libarchive::ArchiveLibrary().Open(); !st)
    return Fail(Internal("models: " + st.error().Text()));
  return {};
}

}  // namespace quillon::models
