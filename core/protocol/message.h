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

// The protocol version this build speaks.
inline constexpr std::int64_t kProtocolVersion = 1;

// Longest line in either direction, not counting its "\n".
inline constexpr std::size_t kMaxLine = 1'048'576;

// The side of a connection. The child (the engine, the capture program) numbers the parent's
// requests with integers and answers them; the parent (the shell) answers the child's requests,
// which carry string ids.
enum class Role : int { kChild = 0, kParent = 1 };

// The protocol error: what goes on the wire as {"code","message","data":{"kind",...}}.
struct Error {
  std::int64_t Code = 0;
  std::string Message;
  std::string Kind;
  std::map<std::string, json::Value> Extra;  // entries named "kind" are never written

  static constexpr std::string_view kTypeName = "protocol.Error";

  // Kind + ": " + Message.
  std::string Text() const;
  // {"code","message","data":{...,"kind",...}}, the members of data sorted by name; the parent
  // writes every member in ascending order: {"code","data","message"}.
  void WriteJSON(json::Writer& w, Role role = Role::kChild) const;
  json::Value MarshalJSON() const;
  static Result<Error> UnmarshalJSON(const json::Value& v);
  // The parent's reading of its child's error object: what it cannot read keeps its default
  // (code -32603, message "", kind "unknown").
  static Error FromChild(const json::Value& v);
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

// What the parent makes of one line of its child's output.
struct ParentLine {
  enum class Type : std::uint8_t {
    kBlank,         // nothing but white space: skipped
    kUnusable,      // counted against the child
    kBadRequest,    // a request with an id the parent does not answer: unusable, and refused
    kNotification,  // Method, Params
    kRequest,       // Method, Params, RequestID
    kReply,         // ReplyID and one of Result and Err
  };
  Type type = Type::kUnusable;
  std::string Method;
  json::Value Params;  // always an object ({} when absent or null)
  std::string RequestID;
  std::int64_t ReplyID = 0;
  std::optional<json::Value> Result;
  std::optional<Error> Err;
};
ParentLine ParseParentLine(std::string_view line);
// The ids of the child's own requests: "e" followed by 1 to 18 decimal digits.
bool ChildRequestID(std::string_view id);

// The parent's lines: compact JSON with the members of every object in ascending byte order of
// their keys, only '"', '\\' and control characters escaped, numbers that are not finite written
// as null, and one "\n" at the end. They may carry secrets: the writer wipes the storage it gives
// up while the line grows.
json::Writer ParentWriter(std::size_t capacity);
// {"id","jsonrpc","method","params"}
void WriteParentRequest(json::Writer& w, std::uint64_t id, std::string_view method,
                        const json::Value& params);
// {"id","jsonrpc","result"}, the answer to a child's request.
void WriteParentResult(json::Writer& w, std::string_view id, const json::Value& result);
// {"error":{"code","data","message"},"id","jsonrpc"}; no id writes null.
void WriteParentError(json::Writer& w, std::optional<std::string_view> id, const Error& err);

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
