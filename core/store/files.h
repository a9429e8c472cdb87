#pragma once
// State files: atomic replacement, bounded reads, the indented JSON form, links and confinement.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "core/store/fs.h"

namespace quillon::logx {
class Logger;
}

namespace quillon::store {

// 1 MiB: the bound of ReadFile when it is given 0 or less.
inline constexpr std::int64_t kDefaultReadLimit = 1'048'576;

// Replaces `path` atomically: a hidden temporary file "." + name + "." + 12 hex digits + ".tmp"
// beside it is written, flushed and renamed over it; the parent folder is created (0700) when
// missing. A reader sees the whole old file or the whole new one, never a mix. A link at `path`
// is itself replaced (WriteFileFollow writes through it).
Status WriteFile(FS& fs, const std::string& path, std::string_view data);
// MarshalIndent(value), then WriteFile.
Status WriteJSON(FS& fs, const std::string& path, const json::Value& value);
// The state-file form: two-space indent, "<" ">" "&" as they are, one "\n" at the end.
Result<std::string> MarshalIndent(const json::Value& value);

// The whole file, refused with ErrTooLarge above `limit` bytes (<= 0: kDefaultReadLimit).
Result<std::string> ReadFile(FS& fs, const std::string& path, std::int64_t limit);

// For a path that may be a link to a regular file: a missing path and a path that is not a link
// are returned as they are; a link is resolved fully and must end at a regular file, else
// ErrBrokenLink.
Result<std::string> ResolveLink(FS& fs, const std::string& path);
Status WriteFileFollow(FS& fs, const std::string& path, std::string_view data);
Result<std::string> ReadFileFollow(FS& fs, const std::string& path, std::int64_t limit);

// `base` joined with the relative path `rel` taken from a state file, refused with ErrEscapes when
// it could leave `base`: empty, absolute, NUL, climbing out, or passing through an existing link.
// Elements that do not exist yet are accepted.
Result<std::string> Confine(FS& fs, const std::string& base, std::string_view rel);

// Removes a file or a folder with everything in it through `fs` (FS::RemoveAll: OSFS's never
// follows a link); a missing path is no error.
Status RemoveAll(FS& fs, const std::string& path);

// Lower-case hexadecimal SHA-256 of the file at `path`; the read stops when `ctx` (if given) ends.
Result<std::string> HashFile(FS& fs, const std::string& path, const Context* ctx);

// Opens the digest library (libcrypto) on first use; fails, naming it, when it cannot be opened.
// Anything computing a digest with it checks this first.
Status OpenDigests();

// `path` cleaned, with every link of its existing part resolved. Never fails.
std::string RealPath(std::string_view path);

// Where the store reports trouble that it does not return (a folder flush that failed after the
// new content was already in place). Unset: nothing is logged.
void SetLogger(std::shared_ptr<logx::Logger> log);

}  // namespace quillon::store
