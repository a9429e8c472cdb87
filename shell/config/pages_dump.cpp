// Writes every built-in page file, exactly as the shell serves it, into a folder, with its type
// and response headers in "headers.json"; the page tests serve that folder to a real browser.
//
//   quillon_pages_dump <folder>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/json/json.h"
#include "shell/config/config.h"
#include "shell/config/pages.h"

namespace {

// Creates each ancestor folder of path in turn, searching from index 1 so a leading '/' gives no
// empty name: "out/lib/bridge.js" makes "out", then "out/lib". Existing folders are accepted, and
// the last component, the file, is never made.
bool MakeParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (::mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using quillon::json::Value;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // The shell's own generated policy, so the written headers match what it sends.
  const std::string policy = quillon::shell_config::generated_context().content_security_policy;
  std::vector<quillon::json::Member> index;
  for (const auto& page : quillon::shell_config::embedded_pages()) {
    auto served = quillon::shell_config::serve_page(page.key, policy);
    if (!served) {
      // A built-in key that serve_page refuses ends the dump with status 1, before headers.json is
      // written; a usage error exits with 2.
      std::fprintf(stderr, "%s: %.*s is not served\n", argv[0], static_cast<int>(page.key.size()),
                   page.key.data());
      return 1;
    }
    // page.key starts with "/", so it joins the folder directly.
    const std::string path = folder + std::string(page.key);
    if (!MakeParents(path)) {
      std::fprintf(stderr, "%s: cannot create the folders of %s\n", argv[0], path.c_str());
      return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << served->bytes;
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
      return 1;
    }
    std::vector<quillon::json::Member> headers{{"Content-Type", Value::String(served->mime)}};
    for (const auto& [name, value] : served->headers) headers.push_back({name, Value::String(value)});
    // headers.json maps each key to an object holding its Content-Type and any other response
    // headers.
    index.push_back({std::string(page.key), Value::Object(std::move(headers))});
  }
  auto text = quillon::json::MarshalIndent(Value::Object(std::move(index)));
  std::ofstream out(folder + "/headers.json", std::ios::binary | std::ios::trunc);
  // A failure to marshal and a failure to write give the same message and status.
  if (!text || !(out << *text) || !out.flush()) {
    std::fprintf(stderr, "%s: cannot write %s/headers.json\n", argv[0], folder.c_str());
    return 1;
  }
  return 0;
}
