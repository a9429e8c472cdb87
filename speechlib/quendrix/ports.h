#pragma once
// ports.txt of an encoder folder: three lines "<name> <element count>" naming the mel input, the
// positional-embedding input and the encoder output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::quendrix {

struct Port {
  std::string name;  // 1 to 255 non-blank characters
  size_t count = 0;  // elements; twice this (the size in bytes) fits a size_t
};

struct Ports {
  Port mel;
  Port pos;
  Port out;
};

// The three ports of the first three lines, or nothing when a line does not hold a name and a count.
std::optional<Ports> ParsePorts(std::string_view text);

}  // namespace quillon::quendrix
