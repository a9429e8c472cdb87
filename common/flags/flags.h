#pragma once
// Command-line options as the engine's tools take them: one or two leading dashes, a value as the
// next argument or after "=", switches alone or with "=true"/"=false". Parsing stops at the first
// argument that is not an option, so a caller can collect it and go on after it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace quillon::flags {

enum class Kind { Text, Switch, Int };

struct Def {
  std::string_view Name;
  flags::Kind Kind;
};

// Parsed values by option name. Callers may put defaults in before parsing.
struct Values {
  std::map<std::string, std::string, std::less<>> Text;
  std::map<std::string, bool, std::less<>> Switch;
  std::map<std::string, std::int64_t, std::less<>> Int;
  std::set<std::string, std::less<>> Given;  // options that appeared on the command line

  const std::string& text(std::string_view name) const;
  bool on(std::string_view name) const;
  std::int64_t num(std::string_view name) const;
};

// Parses options from args[from] on and returns the index of the first argument left unparsed: a
// positional argument, or the one after a lone "--". An undefined option, a missing value or a
// value of the wrong type is an error whose text is meant for the user; "-h" and "-help", unless
// defined, give "help requested".
Result<std::size_t> Parse(std::span<const std::string> args, std::size_t from, std::span<const Def> defs,
                          Values& values);

}  // namespace quillon::flags
