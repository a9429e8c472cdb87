/*
 * Splits command-line arguments into options and their values against a list of Defs, storing each
 * value by kind in Values and recording each option set in Given. Parse stops at the first
 * non-option or after a lone "--". The accessors give an empty string, false or 0 for names never
 * set.
 */
#include "common/flags/flags.h"

#include <charconv>
#include <optional>

namespace quillon::flags {
namespace {

// Exactly these six spellings per truth value are accepted; anything else, including the empty
// text of "-x=", gives nullopt.
std::optional<bool> ParseSwitch(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A sign, then decimal digits only.
std::optional<std::int64_t> ParseInt(const std::string& v) {
  std::int64_t n = 0;
  const char* end = v.data() + v.size();
  // from_chars takes no leading '+', so one is skipped unless '-' follows it: "+7" gives 7, while
  // "+-7" and a lone "+" fail.
  const bool plus = v.starts_with('+') && v.size() > 1 && v[1] != '-';
  const auto [p, ec] = std::from_chars(v.data() + (plus ? 1 : 0), end, n);
  // All of the text must be used, so "12x" fails, and so does any value past the int64 range.
  if (v.empty() || ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

const std::string& Values::text(std::string_view name) const {
  static const std::string empty;
  auto it = Text.find(name);
  return it == Text.end() ? empty : it->second;
}

bool Values::on(std::string_view name) const {
  auto it = Switch.find(name);
  return it != Switch.end() && it->second;
}

std::int64_t Values::num(std::string_view name) const {
  auto it = Int.find(name);
  return it == Int.end() ? 0 : it->second;
}

Result<std::size_t> Parse(std::span<const std::string> args, std::size_t from, std::span<const Def> defs,
                          Values& values) {
  std::size_t i = from;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    const std::size_t dashes = a[1] == '-' ? 2 : 1;
    // A lone "--" is consumed and ends option parsing.
    if (dashes == 2 && a.size() == 2) return i + 1;
    std::string_view name = std::string_view(a).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad option syntax: " + a);
    ++i;
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Def* def = nullptr;
    for (const Def& d : defs) {
      // When two Defs share a name, the later one wins.
      if (d.Name == name) def = &d;
    }
    if (def == nullptr) {
      if (name == "h" || name == "help") return Fail(std::string("help requested"));
      return Fail("option provided but not defined: -" + std::string(name));
    }
    const std::string key(def->Name);
    if (def->Kind == Kind::Switch) {
      const auto b = value ? ParseSwitch(*value) : std::optional<bool>(true);
      if (!b) return Fail("invalid value \"" + *value + "\" for switch -" + key);
      values.Switch[key] = *b;
      values.Given.insert(key);
      continue;
    }
    if (!value) {
      if (i == args.size()) return Fail("option needs an argument: -" + key);
      // The next argument is taken even when it starts with a dash, so "-n -2" sets -2.
      value = args[i++];
    }
    if (def->Kind == Kind::Int) {
      const auto n = ParseInt(*value);
      if (!n) return Fail("invalid value \"" + *value + "\" for option -" + key);
      values.Int[key] = *n;
    } else {
      values.Text[key] = *value;
    }
    values.Given.insert(key);
  }
  return i;
}

}  // namespace quillon::flags
