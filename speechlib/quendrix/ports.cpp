/*
 * Parses ports.txt into three Ports. ParsePorts cuts off the first three lines in turn, splitting
 * on '\n' only, so a '\r' before it is skipped as a blank. It hands each line to ParseLine, which
 * takes the first two blank-separated words as name and count and ignores the rest. One bad line
 * refuses the whole text, and lines after the third are never read.
 */
#include "speechlib/quendrix/ports.h"

#include <charconv>
#include <limits>

namespace quillon::quendrix {
namespace {

constexpr size_t kMaxName = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view NextWord(std::string_view& line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t j = i;
  while (j < line.size() && !IsBlank(line[j])) ++j;
  const std::string_view word = line.substr(i, j - i);
  line.remove_prefix(j);
  return word;
}

std::optional<Port> ParseLine(std::string_view line) {
  const std::string_view name = NextWord(line);
  const std::string_view count = NextWord(line);
  if (name.empty() || name.size() > kMaxName || count.empty()) return std::nullopt;
  Port port;
  // An unsigned from_chars accepts no sign. The end check then rejects a word with trailing
  // characters, such as "12ab".
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), port.count);
  if (ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  // Sizes in bytes (two per half-precision value) are passed on; a count whose size cannot be
  // represented is no count at all.
  if (port.count > std::numeric_limits<size_t>::max() / 2) return std::nullopt;
  port.name = name;
  return port;
}

}  // namespace

std::optional<Ports> ParsePorts(std::string_view text) {
  Ports ports;
  Port* slots[3] = {&ports.mel, &ports.pos, &ports.out};
  for (Port* slot : slots) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::optional<Port> port = ParseLine(line);
    if (!port) return std::nullopt;
    *slot = std::move(*port);
  }
  return ports;
}

}  // namespace quillon::quendrix
