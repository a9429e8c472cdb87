/*
 * Builds and checks the JSON-RPC 2.0 messages exchanged between the application and its helper
 * processes. A static table maps each error kind to a numeric code and a fixed message; Make turns
 * a kind into an Error, which marshals to and from the wire object with its kind kept under
 * "data". ParseLine checks a received line in stages (UTF-8, object shape, envelope member types,
 * version and id, then request or response shape) and on failure returns a refusal together with
 * any id it can recover. marshalResponse writes replies, and Catalog with Serves decides which
 * methods a process accepts as requests.
 */
#include "engine/protocol/message.h"

#include <charconv>
#include <unordered_map>

#include "common/text/utf8.h"

namespace quillon::protocol {
namespace {

struct KindRow {
  std::int64_t code;
  std::string_view message;
};

const std::unordered_map<std::string_view, KindRow>& KindTable() {
  // Allocated once and never destroyed, so lookups keep working during exit; an empty message
  // means the kind has no fixed text, and line_too_long shares -32600 with invalid_request.
  static const auto* table = new std::unordered_map<std::string_view, KindRow>{
      {"protocol_mismatch", {1000, "The application and its helper use different protocol versions."}},
      {"not_implemented", {1001, "This operation is not implemented yet."}},
      {"handshake_required", {1002, "The handshake (hello) must come first."}},
      {"shutting_down", {1003, "The process is shutting down."}},
      {"already_initialized", {1004, "The handshake was already done."}},
      {"canceled", {1005, ""}},
      {"session_not_found", {2001, ""}},
      {"no_audio", {2002, ""}},
      {"session_unreadable", {2003, ""}},
      {"transcript_save_error", {2004, ""}},
      {"engine_crashed", {2005, ""}},
      {"job_not_failed", {2006, ""}},
      {"forbidden_recordings_dir", {3001, ""}},
      {"invalid_value", {3002, ""}},
      {"config_write_failed", {3003, ""}},
      {"startup_check_failed", {4001, ""}},
      {"model_missing", {5001, ""}},
      {"download_damaged", {5002, ""}},
      {"disk_full", {5003, ""}},
      {"network_error", {5004, ""}},
      {"download_unavailable", {5005, ""}},
      {"screen_permission_required", {6001, ""}},
      {"no_display", {6002, ""}},
      {"already_recording", {6003, ""}},
      {"disk_low", {6004, ""}},
      {"microphone_permission_required", {6005, ""}},
      {"parse_error", {-32700, "The message is not valid JSON."}},
      {"invalid_request", {-32600, "The message is not a valid request."}},
      {"line_too_long", {-32600, "The message is too long."}},
      {"method_not_found", {-32601, "The method does not exist."}},
      {"invalid_params", {-32602, "The parameters are not valid."}},
      {"internal_error", {-32603, "Internal error."}},
  };
  return *table;
}

Parsed Refuse(std::string_view kind, json::Value id = json::Value()) {
  Parsed p;
  // The id defaults to null, which is what a reply carries when the request's id cannot be known.
  p.Err = Make(kind);
  p.ErrID = std::move(id);
  return p;
}

// Decodes the envelope members of a parsed object, moving the raw members out of it (a line can
// nest deeply, so its parts are never copied); false on a member of the wrong type.
bool DecodeEnvelope(json::Value& obj, Envelope& env) {
  // Keys match case-insensitively, unknown members are ignored, and a repeated key leaves its last
  // value; a null jsonrpc or method counts as absent, and a null error clears an earlier one.
  for (json::Member& m : obj.MutableMembers()) {
    json::Value& v = m.value;
    if (json::EqualFold(m.key, "jsonrpc")) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      env.JSONRPC = v.Str();
    } else if (json::EqualFold(m.key, "id")) {
      env.ID = std::move(v);
    } else if (json::EqualFold(m.key, "method")) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      env.Method = v.Str();
    } else if (json::EqualFold(m.key, "params")) {
      env.Params = std::move(v);
    } else if (json::EqualFold(m.key, "result")) {
      env.Result = std::move(v);
    } else if (json::EqualFold(m.key, "error")) {
      if (v.IsNull()) {
        env.Err.reset();
        continue;
      }
      auto e = Error::UnmarshalJSON(v);
      if (!e) return false;
      env.Err = std::move(*e);
    }
  }
  return true;
}

}  // namespace

std::string Error::Text() const { return Kind + ": " + Message; }

json::Value Error::MarshalJSON() const {
  std::vector<json::Member> data;
  for (const auto& [k, v] : Extra) {
    // A "kind" entry in Extra is skipped so the Kind field is the only kind written, and data is
    // written as a sorted object.
    if (k != "kind") data.push_back({k, v});
  }
  data.push_back({"kind", json::Value::String(Kind)});
  return json::Value::Object({{"code", json::Value::Int(Code)},
                              {"message", json::Value::String(Message)},
                              {"data", json::Value::SortedObject(std::move(data))}});
}

Result<Error> Error::UnmarshalJSON(const json::Value& v) {
  if (!v.IsObject()) return Fail("protocol: error is not an object");
  Error e;
  json::Value data;
  auto st =
      json::ObjectReader(v).Field("code", e.Code).Field("message", e.Message).Field("data", data).Finish();
  if (!st) return Fail(st.error());
  if (!data.IsNull() && !data.IsObject()) return Fail("protocol: error data is not an object");
  // The kind is kept apart from Extra and read only through an exact "kind" key whose value is a
  // string, so a mistyped kind leaves Kind empty.
  for (const json::Member& m : data.Members()) {
    if (m.key == "kind") continue;
    e.Extra[m.key] = m.value;
  }
  if (const json::Value* k = data.FindExact("kind"); k && k->IsString()) e.Kind = k->Str();
  return e;
}

quillon::Error Error::AsError() const { return quillon::Error::With(*this, Text()); }

std::int64_t CodeOf(std::string_view kind) {
  auto it = KindTable().find(kind);
  // An unknown kind gets -32603, the internal error code.
  return it == KindTable().end() ? -32603 : it->second.code;
}

std::string_view FixedMessage(std::string_view kind) {
  auto it = KindTable().find(kind);
  return it == KindTable().end() ? std::string_view() : it->second.message;
}

Error Make(std::string_view kind) {
  // For example, Make("disk_full") gives code 5003, an empty message and kind "disk_full".
  return Error{CodeOf(kind), std::string(FixedMessage(kind)), std::string(kind), {}};
}

Error ErrNotImplemented(std::string_view method) {
  Error e = Make("not_implemented");
  e.Extra["method"] = json::Value::String(std::string(method));
  return e;
}

std::optional<std::int64_t> IntID(const json::Value& raw) {
  if (!raw.IsNumber()) return std::nullopt;
  std::string_view t = raw.NumberText();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 10);
  // The whole number text must parse as a base-10 int64, so "1.5", "1e3" or an out-of-range value
  // is no integer id.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<std::string> StringID(const json::Value& raw) {
  if (!raw.IsString()) return std::nullopt;
  return raw.Str();
}

bool validID(const std::optional<json::Value>& raw) {
  // An absent or null id passes here; ParseLine decides later whether null suits the message's
  // shape.
  if (!raw || raw->IsNull()) return true;
  return IntID(*raw).has_value() || StringID(*raw).has_value();
}

json::Value recoverID(std::string_view line) {
  auto v = json::Parse(line);
  // Re-parses the raw line so that a refused message can still be answered with its own id; an id
  // that is not a valid id becomes null.
  if (!v || !v->IsObject()) return json::Value();
  const json::Value* id = v->Find("id");
  if (!id) return json::Value();
  std::optional<json::Value> raw(*id);
  return validID(raw) ? *id : json::Value();
}

Parsed ParseLine(std::string_view line) {
  // Invalid UTF-8 is a parse error before any trimming or JSON parsing.
  if (!text::ValidUTF8(line)) return Refuse("parse_error");
  std::string_view text = text::TrimSpace(line);
  if (text.empty() || text.front() != '{') {
    // Valid JSON that is not an object, such as "[1]", is an invalid request; empty or malformed
    // text is a parse error.
    return Refuse(!text.empty() && json::Valid(text) ? "invalid_request" : "parse_error");
  }
  auto obj = json::Parse(text);
  if (!obj) return Refuse("parse_error");
  Envelope env;
  if (!DecodeEnvelope(*obj, env)) return Refuse("invalid_request", recoverID(text));
  // The version must be exactly "2.0"; a missing jsonrpc leaves it empty and fails here.
  if (env.JSONRPC != "2.0" || !validID(env.ID)) return Refuse("invalid_request", recoverID(text));

  const bool id_null = env.ID && env.ID->IsNull();
  bool ok;
  if (!env.Method.empty()) {
    // A request or notification carries no result or error, and its id may be absent but not null.
    ok = !env.Result && !env.Err && !id_null;
  } else {
    // A response has an id and exactly one of result or error, and a null id is allowed only with
    // an error: {"id":null,"result":1} is refused.
    ok = env.ID.has_value() && (env.Result.has_value() != env.Err.has_value()) && (!id_null || env.Err);
  }
  if (!ok) return Refuse("invalid_request", recoverID(text));
  Parsed p;
  p.Env = std::move(env);
  return p;
}

Result<std::string> marshalResponse(const json::Value& id, const std::optional<json::Value>& result,
                                    const std::optional<Error>& err) {
  json::Writer w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Write(id);
  // An error takes precedence, and any result is then left out.
  if (err) {
    w.Key("error").Write(err->MarshalJSON());
  } else {
    // A result is never null: nothing, or something that encodes to null, becomes {}.
    std::string body = "{}";
    if (result && !result->IsNull()) {
      json::Writer rw;
      rw.Write(*result);
      // If the result cannot be encoded, the reply becomes an internal_error; this call takes the
      // error branch, so the recursion stops there.
      if (!rw.ok()) return marshalResponse(id, std::nullopt, Make("internal_error"));
      if (rw.str() != "null") body = rw.Take();
    }
    w.Key("result").Raw(body);
  }
  w.EndObject();
  if (!w.ok()) return Fail("protocol: cannot encode the response");
  return w.Take();
}

const std::vector<MethodSpec>& Catalog() {
  static const auto* catalog = new std::vector<MethodSpec>{
      {"hello", "to_child", false, {"engine", "capture"}, 5},
      {"ping", "to_child", false, {"engine"}, 30},
      {"shutdown", "to_child", false, {"engine"}, 2},
      {"config.get", "to_child", false, {"engine"}, 5},
      {"config.set", "to_child", false, {"engine"}, 5},
      {"recordings.validate_dir", "to_child", false, {"engine"}, 5},
      {"session.recorded", "to_child", false, {"engine"}, 5},
      {"session.retry", "to_child", false, {"engine"}, 5},
      {"jobs.list", "to_child", false, {"engine"}, 5},
      {"job.updated", "to_parent", true, {"engine"}, 0},
      {"job.settled", "to_parent", true, {"engine"}, 0},
      {"summary.start", "to_child", false, {"engine"}, 5},
      {"ui.ask_choice", "to_parent", false, {"engine"}, 0},
      {"ui.ask_retry", "to_parent", false, {"engine"}, 0},
      {"keys.need", "to_parent", false, {"engine"}, 300},
      {"summary.progress", "to_parent", true, {"engine"}, 0},
      {"summary.outcome", "to_parent", true, {"engine"}, 0},
      {"keys.verify", "to_child", false, {"engine"}, 45},
      {"summaries.recent", "to_child", false, {"engine"}, 5},
      {"llm.startup_check", "to_child", false, {"engine"}, 30},
      {"doctor.run", "to_child", false, {"engine"}, 30},
      {"models.status", "to_child", false, {"engine"}, 5},
      {"models.download", "to_child", false, {"engine"}, 5},
      {"models.cancel", "to_child", false, {"engine"}, 5},
      {"models.use_catalog", "to_child", false, {"engine"}, 5},
      {"models.progress", "to_parent", true, {"engine"}, 0},
      {"capture.start", "to_child", false, {"capture"}, 120},
      {"capture.stop", "to_child", false, {"capture"}, 10},
      {"capture.started", "to_parent", true, {"capture"}, 0},
      {"capture.warning", "to_parent", true, {"capture"}, 0},
      {"capture.stopped", "to_parent", true, {"capture"}, 0},
  };
  return *catalog;
}

bool Serves(std::string_view proc, std::string_view method) {
  // Methods starting with "debug." are never served, whatever the catalog says.
  if (method.starts_with("debug.")) return false;
  for (const MethodSpec& row : Catalog()) {
    if (row.Name != method) continue;
    // Only non-notification requests sent to the child are served, and only by a listed process:
    // Serves("capture", "hello") is true, while Serves("engine", "capture.start") is false.
    if (row.Dir != "to_child" || row.Notification) return false;
    for (std::string_view p : row.Procs) {
      if (p == proc) return true;
    }
    return false;
  }
  return false;
}

}  // namespace quillon::protocol
