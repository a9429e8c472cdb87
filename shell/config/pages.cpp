/*
 * Serves the built-in page files. page_content finds a key by exact match and decompresses its
 * brotli stream into a buffer of the recorded size. page_content_security_policy splices the built
 * script hashes into a policy's script-src directive. serve_page combines the two, choosing a type
 * from the extension and adding the policy header for HTML only.
 */
#include "shell/config/pages.h"

#include <brotli/decode.h>

#include <cstdint>

namespace quillon::shell_config {

namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Bare types, without parameters, which every web view takes as they are: the files are UTF-8, which
// the HTML pages declare themselves and their scripts and stylesheet inherit.
std::string_view MimeType(std::string_view key) {
  if (EndsWith(key, ".html")) return "text/html";
  if (EndsWith(key, ".js")) return "text/javascript";
  if (EndsWith(key, ".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> page_content(std::string_view key) {
  for (const EmbeddedPage& page : embedded_pages()) {
    if (page.key != key) continue;
    // The buffer is sized to the recorded file size up front, and decoded goes in as that capacity
    // and comes back as the bytes written, so a stream needing more room is not a success.
    std::string out(page.size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(page.compressed.size(),
                                                reinterpret_cast<const uint8_t*>(page.compressed.data()),
                                                &decoded, reinterpret_cast<uint8_t*>(out.data()));
    // A stream that does not give back exactly the file's bytes is served as nothing, never cut.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != page.size) return std::nullopt;
    return out;
  }
  // Keys are compared as given, with no path normalising, so any other spelling gives none.
  return std::nullopt;
}

std::string page_content_security_policy(std::string_view policy) {
  // sources is each hash with a leading space, e.g. " 'sha256-A' 'sha256-B'", ready to follow the
  // directive's own sources.
  std::string sources;
  for (std::string_view hash : script_hashes()) {
    sources += ' ';
    sources += hash;
  }
  std::string out;
  bool added = false;
  std::size_t start = 0;
  // Copies the policy one ';'-separated directive at a time, unchanged, and stops after the last
  // piece; an empty policy yields one empty piece.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    out += directive;
    // Leading spaces are skipped and the name must be exactly the ten letters of script-src
    // followed by the end or a space, so script-src-elem is passed over; only the first match gets
    // the hashes.
    const std::size_t name_at = directive.find_first_not_of(' ');
    if (!added && name_at != std::string_view::npos && directive.substr(name_at).starts_with("script-src") &&
        (directive.size() == name_at + 10 || directive[name_at + 10] == ' ')) {
      out += sources;
      added = true;
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  // Without a script-src one is appended allowing 'self' plus the hashes: "default-src 'self'"
  // becomes "default-src 'self'; script-src 'self'" and the hashes.
  if (!added) out += (out.empty() ? "script-src 'self'" : "; script-src 'self'") + sources;
  return out;
}

std::optional<ServedPage> serve_page(std::string_view path, std::string_view policy) {
  auto content = page_content(path);
  if (!content) return std::nullopt;
  // Headers start empty; scripts and the stylesheet are served with none.
  ServedPage page{std::string(MimeType(path)), std::move(*content), {}};
  if (EndsWith(path, ".html"))
    page.headers.emplace_back("Content-Security-Policy", page_content_security_policy(policy));
  return page;
}

}  // namespace quillon::shell_config
