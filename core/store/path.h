#pragma once
// Lexical path rules shared by the store and its callers. They follow the classic rules of
// lexical cleaning (the separator is "/").
#include <initializer_list>
#include <string>
#include <string_view>

namespace quillon::store {

// The shortest equivalent path by lexical processing: repeated separators collapse, "." elements
// go, each "name/.." pair folds, ".." at the start of a rooted path goes, no trailing separator
// except for "/" itself; an empty result is ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
// The last element (trailing separators ignored); "." for an empty path, "/" for a root.
std::string BasePath(std::string_view path);
// Everything but the last element, cleaned; "." when there is no separator.
std::string DirPath(std::string_view path);
bool IsAbsPath(std::string_view path);

}  // namespace quillon::store
