#pragma once
// The shell's pages, built in: every file of the page folder stored as one brotli stream under its
// path ("/welcome.html", "/lib/bridge.js", ...), and the SHA-256 sources of every script for the
// content security policy, computed when the shell was built.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::shell_config {

struct EmbeddedPage {
  std::string_view key;         // the path it is served at, with a leading "/"
  std::string_view compressed;  // one brotli stream
  std::size_t size;             // the file's size
};

// The 32 page files, in the build's order.
std::span<const EmbeddedPage> embedded_pages();
// One "'sha256-<base64>'" per script file, in ascending order.
std::span<const std::string_view> script_hashes();

// The file served at `key`, decompressed; none for a key that is not built in.
std::optional<std::string> page_content(std::string_view key);

// The policy every HTML page is sent with: `policy` with the script hashes added to its
// script-src directive.
std::string page_content_security_policy(std::string_view policy);

struct ServedPage {
  std::string mime;
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};
// A page file as the window host serves it: its type, its content and, for HTML, the content
// security policy header. None for any path that is not exactly a built-in key.
std::optional<ServedPage> serve_page(std::string_view path, std::string_view policy);

}  // namespace quillon::shell_config
