// Feeds arbitrary bytes to the parser; every text form of an accepted document must parse back to
// the same value, and validation must agree with parsing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"

namespace {

using quillon::json::Value;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSame(const Value& want, std::string_view text) {
  auto back = quillon::json::Parse(text);
  Check(back.has_value());
  Check(*back == want);
}

// A copy built from structure only, so that encoding goes through the writer.
Value Rebuild(const Value& v) {
  switch (v.type()) {
    case quillon::json::Type::Array: {
      std::vector<Value> items;
      for (const Value& item : v.Items()) items.push_back(Rebuild(item));
      return Value::Array(std::move(items));
    }
    case quillon::json::Type::Object: {
      std::vector<quillon::json::Member> members;
      for (const auto& m : v.Members()) members.push_back({m.key, Rebuild(m.value)});
      return Value::Object(std::move(members));
    }
    case quillon::json::Type::String:
      return Value::String(v.Str());
    case quillon::json::Type::Number:
      return Value::Number(v.NumberText());
    case quillon::json::Type::Bool:
      return Value::Bool(v.AsBool());
    case quillon::json::Type::Null:
      return Value();
  }
  return Value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = quillon::json::Parse(text);
  Check(quillon::json::Valid(text) == v.has_value());
  if (!v) {
    Check(quillon::As<quillon::json::SyntaxError>(v.error()) != nullptr);
    Check(quillon::json::Compact(text, true).empty());
    return 0;
  }
  // Source-kept encodings preserve the exact string bytes, so they parse back equal.
  CheckSame(*v, v->Encode(true));
  CheckSame(*v, v->Encode(false));
  CheckSame(*v, quillon::json::Compact(text, true));
  CheckSame(*v, quillon::json::Indent(text, " ", "\t"));
  // Encodings from structure repair strings, which were repaired when decoded already.
  Value rebuilt = Rebuild(*v);
  Check(rebuilt == *v);
  CheckSame(*v, rebuilt.Encode(true));
  auto state = quillon::json::MarshalIndent(rebuilt);
  Check(state.has_value());
  CheckSame(*v, *state);
  Check(rebuilt.Encode(false) == quillon::json::Compact(*state, false));
  return 0;
}
