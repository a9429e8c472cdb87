#pragma once
// Unpacking an update archive (a tarball of the whole install tree, optionally gzip or bzip2
// compressed) into a folder of its own, under rules that keep everything inside that folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::update {

struct ExtractLimits {
  std::uint64_t entries = 20'000;
  std::uint64_t file_bytes = 1ull << 30;   // one file
  std::uint64_t total_bytes = 3ull << 30;  // everything unpacked
};

// Unpacks the archive into the folder `dest` (which exists and is empty). Only folders, regular
// files and relative links to their own folder or below (no ".." in a target); no absolute names,
// no "..", nothing written through a link, no entry twice, no file announced larger than the
// limits (refused before it is written); files 0644, or 0755 when the archive marks them
// executable; folders 0755. Stops at the first entry that breaks a rule; `dest` may then hold a
// part.
Status extract_tree(std::string_view archive, const std::string& dest, const ExtractLimits& limits = {});

// The same, into the folder held open as `dest`; the unpacked files are flushed to disk.
Status extract_tree_at(std::string_view archive, int dest, const ExtractLimits& limits = {});

}  // namespace quillon::update
