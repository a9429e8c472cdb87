/*
 * Decodes a JSON Value into a C++ string, bool, integer, double or Value, and checks objects
 * through ObjectReader. Each Decode succeeds without touching `out` when the value is null, and
 * fails with a "cannot decode" message on a kind mismatch. For numbers it also fails when the
 * literal does not fit the target type. ObjectReader holds the object, one flag per member and the
 * first error; Finish reports that error or, in strict mode, the first member whose flag is still
 * unset.
 */
#include <limits>

#include "common/json/json.h"

namespace quillon::json {

namespace {

const char* KindName(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

std::unexpected<Error> KindMismatch(const Value& v, std::string_view target) {
  // The article follows the kind: "an array" and "an object", but "a string" or "a null"
  // otherwise.
  return Fail(std::string("json: cannot decode ") + (v.IsArray() || v.IsObject() ? "an " : "a ") +
              KindName(v.type()) + " into " + std::string(target));
}

}  // namespace

Status Decode(const Value& v, std::string& out) {
  // Null counts as absent: `out` keeps the value it had, such as a default set beforehand.
  if (v.IsNull()) return {};
  if (!v.IsString()) return KindMismatch(v, "a string");
  out = v.Str();
  return {};
}

Status Decode(const Value& v, bool& out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return KindMismatch(v, "a boolean");
  out = v.AsBool();
  return {};
}

Status Decode(const Value& v, std::int64_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "an integer");
  auto n = v.Int64();
  // Int64 refuses literals with a fraction or exponent and those past the int64 range, so "2.5"
  // and "1e2" both fail here.
  if (!n) return Fail("json: cannot decode number " + std::string(v.NumberText()) + " into a 64-bit integer");
  out = *n;
  return {};
}

Status Decode(const Value& v, std::int32_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "an integer");
  auto n = v.Int64();
  // The number is read as int64 and then range-checked, so 2147483648 fails rather than wrapping.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return Fail("json: cannot decode number " + std::string(v.NumberText()) + " into a 32-bit integer");
  }
  out = static_cast<std::int32_t>(*n);
  return {};
}

Status Decode(const Value& v, std::uint64_t& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "an unsigned integer");
  // A negative literal fails here rather than wrapping to a large unsigned value.
  auto n = v.Uint64();
  if (!n) {
    return Fail("json: cannot decode number " + std::string(v.NumberText()) +
                " into an unsigned 64-bit integer");
  }
  out = *n;
  return {};
}

Status Decode(const Value& v, double& out) {
  if (v.IsNull()) return {};
  if (!v.IsNumber()) return KindMismatch(v, "a number");
  auto d = v.Float64();
  if (!d) return Fail("json: cannot decode number " + std::string(v.NumberText()) + " into a double");
  out = *d;
  return {};
}

Status Decode(const Value& v, Value& out) {
  out = v;
  return {};
}

ObjectReader::ObjectReader(const Value& v, const char* into, bool strict) : strict_(strict) {
  // A null stores no object and no error, so Has finds nothing and Finish succeeds.
  if (v.IsNull()) return;
  if (!v.IsObject()) {
    status_ = KindMismatch(v, into);
    return;
  }
  obj_ = &v;
  // used_ holds one flag per member, in member order, and Finish scans it.
  used_.assign(v.Members().size(), false);
}

// The lookup goes through Value::Find, so names match regardless of case.
bool ObjectReader::Has(std::string_view key) const { return obj_ && obj_->Find(key) != nullptr; }

Status ObjectReader::Finish() const {
  // A kind mismatch recorded by the constructor is reported before any field check.
  if (!status_) return status_;
  if (strict_ && obj_) {
    for (std::size_t i = 0; i < used_.size(); ++i) {
      if (!used_[i]) {
        std::string text = "json: unknown field ";
        AppendString(text, obj_->Members()[i].key, false);
        return Fail(std::move(text));
      }
    }
  }
  return {};
}

}  // namespace quillon::json
