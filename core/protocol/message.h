#pragma once
// The message layer of the line protocol: framing limits, the envelope, request ids, the
// classification of one input line, response encoding, parameter decoding, the protocol error with
// its fixed kind table, and the method catalogue.
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "core/protocol/kinds.h"

namespace quillon::protocol {

// Longest line in either direction, not counting its "\n".
inline constexpr std::size_t kMaxLine = 1'048'576;

// The protocol error: what goes on the wire as {"code","message","data":{"kind",...}}.
struct Error {
  std::int64_t Code = 0;
  std::string Message;
  std::string Kind;
  std::map<std::string, json::Value> Extra;  // entries named "kind" are never written

  static constexpr std::string_view kTypeName = "protocol.Error";

  // Kind + ": " + Message.
  std::string Text() const;
  // {"code","message","data":{...,"kind",...}}, the members of data sorted by name.
  void WriteJSON(json::Writer& w) const;
  json::Value MarshalJSON() const;
  static Result<Error> UnmarshalJSON(const json::Value& v);
  // As an ordinary error value, found again with As<protocol::Error>.
  quillon::Error AsError() const;
  operator quillon::Error() const { return AsError(); }  // NOLINT: a protocol error is an error
};

// The code of a kind named on the wire; -32603 for a kind missing from the table.
std::int64_t CodeOf(std::string_view kind);
// An error of `kind` with the table's fixed sentence.
Error Make(const Kind& kind);

// A new error of `kind` with a message formatted from a literal format.
template <class... Args>
Error Errorf(const Kind& kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error{kind.Code, fmt::format(format, std::forward<Args>(args)...), std::string(kind.Name), {}};
}

// not_implemented with data {"method": name}.
Error ErrNotImplemented(std::string_view method);

// The wire message. Raw members keep the JSON text they arrived with.
struct Envelope {
  std::string JSONRPC;
  std::optional<json::Value> ID;
  std::string Method;
  std::optional<json::Value> Params;
  std::optional<json::Value> Result;
  std::optional<Error> Err;

  bool IsRequest() const { return !Method.empty() && ID.has_value(); }
  bool IsNotification() const { return !Method.empty() && !ID.has_value(); }
  bool IsResponse() const { return Method.empty(); }
};

// What a handler is given.
struct Request {
  json::Value ID;  // raw id; null for a notification
  bool HasID = false;
  std::string Method;
  std::optional<json::Value> Params;
};

std::optional<std::int64_t> IntID(const json::Value& raw);
std::optional<std::string> StringID(const json::Value& raw);
// Absent, null, an integer or a string.
bool validID(const std::optional<json::Value>& raw);
// The "id" member of a line when it is a valid id, else null.
json::Value recoverID(std::string_view line);

// Either an envelope, or the error to answer with and the id to answer it with.
struct Parsed {
  std::optional<Envelope> Env;
  std::optional<Error> Err;
  json::Value ErrID;  // null unless recovered
};
Parsed ParseLine(std::string_view line);

// The encoded response line (without "\n"). A missing or null result becomes {}; a result that
// cannot be encoded becomes internal_error.
Result<std::string> marshalResponse(const json::Value& id, const std::optional<json::Value>& result,
                                    const std::optional<Error>& err);

// Absent or null params leave the target untouched; any decoding failure is invalid_params.
//   protocol::DecodeParams(req.Params, [&](const json::Value& v) {
//     return json::ObjectReader(v).Field("name", p.name).Finish();
//   });
template <class F>
quillon::Status DecodeParams(const std::optional<json::Value>& params, F&& decode) {
  if (!params || params->IsNull()) return {};
  quillon::Status st = std::forward<F>(decode)(*params);
  if (!st) return Fail(Make(KindInvalidParams).AsError());
  return {};
}

// One row of the method catalogue.
struct MethodSpec {
  std::string_view Name;
  std::string_view Dir;  // "to_child" or "to_parent"
  bool Notification;
  std::vector<std::string_view> Procs;
  int TimeoutSeconds;  // 0: none or not applicable
};
const std::vector<MethodSpec>& Catalog();
// Whether process `proc` serves `method`.
bool Serves(std::string_view proc, std::string_view method);

}  // namespace quillon::protocol
