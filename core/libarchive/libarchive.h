#pragma once
// libarchive, opened on first use through common/dl. Callers include <archive.h> and call its
// functions as usual; the library is opened by the first call, or here to learn why it cannot be.
#include "common/dl/dl.h"

namespace quillon::libarchive {

dl::Library& ArchiveLibrary();

}  // namespace quillon::libarchive
