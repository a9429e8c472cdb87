#pragma once
// The store's error values. Callers recognise them by identity anywhere in a cause chain:
// `Is(err, store::ErrNotSession)`.
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::store {

inline const Error ErrNotSession("store: not a session folder");
inline const Error ErrTooLarge("store: file too large");
inline const Error ErrEscapes("store: path leaves the session");
inline const Error ErrBrokenLink("store: link is broken, cyclic or not a regular file");
inline const Error ErrLocked("store: lock is held by another process");
inline const Error ErrNewer("store: file is newer than this engine understands");
inline const Error ErrReadOnly("store: v1 sessions are read only");
inline const Error ErrNoFreeName("store: no free session folder name");

// A state file that could not be read or accepted. The error carrying it has the text
// "store: <File> is unreadable" and the cause as its cause, so both `As<UnreadableError>` and a
// test for the cause (ErrNewer, ErrTooLarge, an Errno, ...) see through it.
struct UnreadableError {
  std::string File;
  static constexpr std::string_view kTypeName = "store.UnreadableError";
};

Error Unreadable(std::string file, Error cause);

// Whether the chain holds an UnreadableError.
inline bool IsUnreadable(const Error& err) { return As<UnreadableError>(err) != nullptr; }

// System errors, by number, anywhere in the chain.
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);

}  // namespace quillon::store
