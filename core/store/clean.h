#pragma once
// Removal of what interrupted writes and old runs leave behind. Clean-ups never fail: unreadable
// folders and failed removals are skipped; the count is of files actually removed.
#include <string>
#include <vector>

#include "core/store/clock.h"
#include "core/store/fs.h"

namespace quillon::store {

// True for the store's own temporary names: "." + name + "." + 12 lowercase hex digits + ".tmp".
bool IsTempName(std::string_view name);

// Removes temporary files of atomic writes older than 10 minutes: in each of `folders` and four
// levels below, directly in `recordings`, and in each sub-folder of `recordings` changed within
// 7 days and four levels below it. Links are never followed. The sub-folders of `recordings` are
// walked by several threads at once, so `fs` must allow calls from any thread.
int CleanTemps(FS& fs, Clock& clock, const std::vector<std::string>& folders, const std::string& recordings);
// Removes files older than 30 days from the per-session log folders of layout-3 sessions.
int CleanLogs(std::shared_ptr<FS> fs, Clock& clock, const std::string& recordings);

}  // namespace quillon::store
