/*
 * Works on path text alone, never touching the disk. CleanPath drops repeated slashes and "."
 * elements, and resolves ".." against the element before it; JoinPath and DirPath rely on it for
 * their results.
 */
#include "core/store/path.h"

namespace quillon::store {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // dotdot marks where in `out` a ".." may no longer backtrack.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    // At the root a ".." has nothing to remove and is dropped, so "/../a" cleans to "/a".
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // For "a/b/../c", out is "a/b" at the "..", w walks back to the '/' at 1, out becomes "a",
        // and "c" then gives "a/c".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing to remove keeps the "..", and dotdot moves past it so a
        // later ".." cannot eat it: "../../a" stays as it is.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // "a/.." empties out entirely, which is reported as ".".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Empty elements are skipped; when every element is empty the result is "", not ".".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (const auto i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  // A path of only slashes, such as "///", gives "/".
  if (path.empty()) return "/";
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  const auto i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept in the slice so "/a" cleans "/" to "/" rather than to an empty path.
  return CleanPath(path.substr(0, i + 1));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace quillon::store
