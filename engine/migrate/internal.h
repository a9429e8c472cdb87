#pragma once
// What the steps share inside the package.
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/json/json.h"
#include "core/store/fs.h"

namespace quillon::migrate {

// Every file of the earlier product is read with this bound.
inline constexpr std::int64_t kReadLimit = 1'048'576;

// The earlier session's meta.json cannot be read or is not a JSON object.
inline const Error ErrBadFile("bad file");

// The whole file, refused above kReadLimit; never follows a link in the last element.
Result<std::string> ReadSmall(store::FS& fs, const std::string& path);
// The value as a decoder into untyped values gives it back: numbers as 64-bit floats, objects as
// maps (sorted keys, the last repeated key winning). Nothing for a number out of range.
std::optional<json::Value> DecodeAny(const json::Value& v);
// The text a JSON string holds; empty for anything else.
std::string JSONString(const json::Value* v);
// One JSON object (null is not one).
bool IsObject(std::string_view bytes);
// The kind of a failure, as the only text the user sees of it: "missing", "permission",
// "unreadable_file" or "io".
std::string ErrKind(const Error& err);

}  // namespace quillon::migrate
