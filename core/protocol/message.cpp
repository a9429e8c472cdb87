/*
 * Classifies and encodes protocol lines for both sides of a connection. ParseLine is the child's
 * strict path: it runs UTF-8 and JSON checks, DecodeEnvelope with the strict error reader, then
 * the shape rules. Refuse turns any failure there into an error plus a recovered id that
 * marshalResponse can answer with. ParseParentLine is the parent's lenient path, sorting each line
 * into a ParentLine type instead of refusing it. Error converts between wire form and the common
 * error type, the Write functions emit the parent's key-sorted lines, and Catalog with Serves says
 * which process answers which method.
 */
#include "core/protocol/message.h"

#include <charconv>

#include "common/text/utf8.h"

namespace quillon::protocol {
namespace {

// The id stays null unless the caller recovered one from the line.
Parsed Refuse(const Kind& kind, json::Value id = json::Value()) {
  Parsed p;
  p.Err = Make(kind);
  p.ErrID = std::move(id);
  return p;
}

// Decodes the envelope members of a parsed object, moving the raw members out of it (a line can
// nest deeply, so its parts are never copied); false on a member of the wrong type.
bool DecodeEnvelope(json::Value& obj, Envelope& env, Role role) {
  // Keys match without regard to case and a later duplicate overwrites an earlier one:
  // {"ID":4,"id":{}} ends with ID {}, which validID then rejects. Unknown keys are ignored. A null
  // jsonrpc or method counts as absent, while a null id stays present as null.
  for (json::Member& m : obj.MutableMembers()) {
    json::Value& v = m.value;
    if (text::EqualFold(m.key, "jsonrpc")) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      env.JSONRPC = v.Str();
    } else if (text::EqualFold(m.key, "id")) {
      env.ID = std::move(v);
    } else if (text::EqualFold(m.key, "method")) {
      if (v.IsNull()) continue;
      if (!v.IsString()) return false;
      env.Method = v.Str();
    } else if (text::EqualFold(m.key, "params")) {
      env.Params = std::move(v);
    } else if (text::EqualFold(m.key, "result")) {
      env.Result = std::move(v);
    } else if (text::EqualFold(m.key, "error")) {
      if (v.IsNull()) {
        env.Err.reset();
        continue;
      }
      // The parent accepts any error object and fills what it can; the child requires one that
      // UnmarshalJSON can read.
      if (role == Role::kParent) {
        if (!v.IsObject()) return false;
        env.Err = Error::FromChild(v);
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

// The child writes code, message, data; the parent writes code, data, message so its keys stay in
// ascending order.
void Error::WriteJSON(json::Writer& w, Role role) const {
  w.BeginObject().Key("code").Int(Code);
  if (role == Role::kChild) w.Key("message").String(Message);
  w.Key("data").BeginObject();
  // The members of data sorted by name, "kind" among them.
  bool kind_written = false;
  // Extra is a std::map, so its keys come sorted; kind is slotted in before the first key greater
  // than "kind". With Extra {"a","method"}, data is written as a, kind, method.
  for (const auto& [k, v] : Extra) {
    if (k == "kind") continue;
    if (!kind_written && k > "kind") {
      w.Key("kind").String(Kind);
      kind_written = true;
    }
    w.Key(k).Write(v);
  }
  if (!kind_written) w.Key("kind").String(Kind);
  w.EndObject();
  if (role == Role::kParent) w.Key("message").String(Message);
  w.EndObject();
}

json::Value Error::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  // If the written text cannot be read back as a raw value, the result is null.
  auto v = json::Value::Raw(w.str());
  return v ? std::move(*v) : json::Value();
}

Result<Error> Error::UnmarshalJSON(const json::Value& v) {
  if (!v.IsObject()) return Fail("protocol: error is not an object");
  Error e;
  json::Value data;
  auto st =
      json::ObjectReader(v).Field("code", e.Code).Field("message", e.Message).Field("data", data).Finish();
  if (!st) return Fail(st.error());
  // A missing data leaves Extra empty, and a data without a string kind leaves Kind empty.
  if (!data.IsNull() && !data.IsObject()) return Fail("protocol: error data is not an object");
  for (const json::Member& m : data.Members()) {
    if (m.key == "kind") continue;
    e.Extra[m.key] = m.value;
  }
  if (const json::Value* k = data.FindExact("kind"); k && k->IsString()) e.Kind = k->Str();
  return e;
}

Error Error::FromChild(const json::Value& v) {
  // A number that Int64 cannot give keeps -32603, and a non-string message or kind keeps its
  // default.
  Error e{KindInternalError.Code, "", "unknown", {}};
  if (const json::Value* code = v.Find("code"); code != nullptr) {
    if (std::optional<std::int64_t> n = code->IsNumber() ? code->Int64() : std::nullopt) e.Code = *n;
  }
  if (const json::Value* m = v.Find("message"); m != nullptr && m->IsString()) e.Message = m->Str();
  if (const json::Value* data = v.Find("data"); data != nullptr && data->IsObject()) {
    for (const json::Member& m : data->Members()) {
      if (m.key != "kind") e.Extra[m.key] = m.value;
    }
    if (const json::Value* k = data->FindExact("kind"); k != nullptr && k->IsString()) e.Kind = k->Str();
  }
  return e;
}

quillon::Error Error::AsError() const { return quillon::Error::With(*this, Text()); }

// A linear scan of kKinds; names are unique, so the first match is the only one.
std::int64_t CodeOf(std::string_view kind) {
  for (const Kind& k : kKinds) {
    if (k.Name == kind) return k.Code;
  }
  return KindInternalError.Code;
}

Error Make(const Kind& kind) {
  return Error{kind.Code, std::string(kind.Message), std::string(kind.Name), {}};
}

Error ErrNotImplemented(std::string_view method) {
  Error e = Make(KindNotImplemented);
  e.Extra["method"] = json::Value::String(std::string(method));
  return e;
}

// The number's whole text must parse as a base-10 int64. For "1.5", from_chars stops at '.', so p
// is short of the end and there is no id; "1e3" and out-of-range values fail the same way.
std::optional<std::int64_t> IntID(const json::Value& raw) {
  if (!raw.IsNumber()) return std::nullopt;
  std::string_view t = raw.NumberText();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 10);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<std::string> StringID(const json::Value& raw) {
  if (!raw.IsString()) return std::nullopt;
  return raw.Str();
}

bool validID(const std::optional<json::Value>& raw) {
  if (!raw || raw->IsNull()) return true;
  return IntID(*raw).has_value() || StringID(*raw).has_value();
}

// Parses the line again, since the envelope that failed no longer holds the id; an id of the wrong
// type, such as {}, gives null.
json::Value recoverID(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->IsObject()) return json::Value();
  const json::Value* id = v->Find("id");
  if (!id) return json::Value();
  std::optional<json::Value> raw(*id);
  return validID(raw) ? *id : json::Value();
}

Parsed ParseLine(std::string_view line) {
  if (!text::ValidUTF8(line)) return Refuse(KindParseError);
  std::string_view text = text::TrimSpace(line);
  // Valid JSON that is not an object, such as [1,2], is invalid_request; anything else that does
  // not start with '{' is parse_error.
  if (text.empty() || text.front() != '{') {
    return Refuse(!text.empty() && json::Valid(text) ? KindInvalidRequest : KindParseError);
  }
  auto obj = json::Parse(text);
  if (!obj) return Refuse(KindParseError);
  Envelope env;
  if (!DecodeEnvelope(*obj, env, Role::kChild)) return Refuse(KindInvalidRequest, recoverID(text));
  // The version must be exactly "2.0".
  if (env.JSONRPC != "2.0" || !validID(env.ID)) return Refuse(KindInvalidRequest, recoverID(text));

  const bool id_null = env.ID && env.ID->IsNull();
  bool ok;
  // A request or notification must carry neither result nor error, and its id may be absent but
  // not null.
  if (!env.Method.empty()) {
    ok = !env.Result && !env.Err && !id_null;
  } else {
    // A response needs an id and exactly one of result and error; a null id is allowed only with
    // an error, as in {"id":null,"error":{...}}.
    ok = env.ID.has_value() && (env.Result.has_value() != env.Err.has_value()) && (!id_null || env.Err);
  }
  if (!ok) return Refuse(KindInvalidRequest, recoverID(text));
  Parsed p;
  p.Env = std::move(env);
  return p;
}

ParentLine ParseParentLine(std::string_view line) {
  ParentLine out;
  // Only these white-space bytes make a line blank; every line starts as unusable and only the
  // shapes below change that.
  if (line.find_first_not_of(" \t\n\f\r") == std::string_view::npos) {
    out.type = ParentLine::Type::kBlank;
    return out;
  }
  if (!text::ValidUTF8(line)) return out;
  auto obj = json::Parse(line);
  if (!obj || !obj->IsObject()) return out;
  Envelope env;
  if (!DecodeEnvelope(*obj, env, Role::kParent) || env.JSONRPC != "2.0") return out;

  if (!env.Method.empty()) {
    if (env.Result || env.Err) return out;
    // Params must be an object; absent or null becomes {}, so handlers never see null.
    if (env.Params && !env.Params->IsNull()) {
      if (!env.Params->IsObject()) return out;
      out.Params = std::move(*env.Params);
    } else {
      out.Params = json::Value::Object();
    }
    out.Method = std::move(env.Method);
    if (!env.ID) {
      out.type = ParentLine::Type::kNotification;
    } else if (std::optional<std::string> id = StringID(*env.ID); id && ChildRequestID(*id)) {
      out.type = ParentLine::Type::kRequest;
      out.RequestID = std::move(*id);
    } else {
      out.type = ParentLine::Type::kBadRequest;
    }
    return out;
  }

  // A reply to one of the parent's own requests, which carry integer ids.
  std::optional<std::int64_t> id = env.ID ? IntID(*env.ID) : std::nullopt;
  // Needs an integer id and exactly one of result and error; anything else stays unusable.
  if (!id || env.Result.has_value() == env.Err.has_value()) return out;
  out.type = ParentLine::Type::kReply;
  out.ReplyID = *id;
  out.Result = std::move(env.Result);
  out.Err = std::move(env.Err);
  return out;
}

bool ChildRequestID(std::string_view id) {
  // "e" plus 1 to 18 digits, so 19 characters at most: "e42" passes, while "e", "E1" and "e4x"
  // fail. Eighteen decimal digits always fit in an int64.
  if (id.size() < 2 || id.size() > 19 || id[0] != 'e') return false;
  return id.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

json::Writer ParentWriter(std::size_t capacity) {
  return json::Writer(json::Writer::Options{.minimal_escaping = true,
                                            .sort_keys = true,
                                            .nonfinite_as_null = true,
                                            .wipe_on_grow = true,
                                            .initial_capacity = capacity});
}

void WriteParentRequest(json::Writer& w, std::uint64_t id, std::string_view method,
                        const json::Value& params) {
  // Keys are written already in ascending order: id, jsonrpc, method, params.
  w.BeginObject().Key("id").Uint(id).Key("jsonrpc").String("2.0").Key("method").String(method);
  w.Key("params").Write(params).EndObject().Append("\n");
}

void WriteParentResult(json::Writer& w, std::string_view id, const json::Value& result) {
  w.BeginObject().Key("id").String(id).Key("jsonrpc").String("2.0").Key("result").Write(result).EndObject();
  w.Append("\n");
}

void WriteParentError(json::Writer& w, std::optional<std::string_view> id, const Error& err) {
  w.BeginObject().Key("error");
  // The parent role puts message after data, keeping error's keys ascending before id and jsonrpc
  // follow.
  err.WriteJSON(w, Role::kParent);
  w.Key("id");
  if (id) {
    w.String(*id);
  } else {
    w.Null();
  }
  w.Key("jsonrpc").String("2.0").EndObject().Append("\n");
}

Result<std::string> marshalResponse(const json::Value& id, const std::optional<json::Value>& result,
                                    const std::optional<Error>& err) {
  json::Writer w;
  // The child's responses keep the order jsonrpc, id, then result or error, and are not
  // key-sorted.
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Write(id);
  if (err) {
    w.Key("error");
    err->WriteJSON(w);
  } else {
    // A result is never null: nothing, or something that encodes to null, becomes {}.
    std::string body = "{}";
    if (result && !result->IsNull()) {
      json::Writer rw;
      rw.Write(*result);
      // Retrying with internal_error cannot recurse again, because the error branch encodes no
      // result.
      if (!rw.ok()) return marshalResponse(id, std::nullopt, Make(KindInternalError));
      // Catches a result that is not null as a value but still encodes to null; it becomes {}.
      if (rw.str() != "null") body = rw.Take();
    }
    w.Key("result").Raw(body);
  }
  w.EndObject();
  // Failure here comes from the id or the error, for which no fallback exists.
  if (!w.ok()) return Fail("protocol: cannot encode the response");
  return w.Take();
}

const std::vector<MethodSpec>& Catalog() {
  // Allocated once and never freed, so the table stays valid even during static destruction. Each
  // row holds name, direction, whether it is a notification, the processes serving it, and a
  // timeout in seconds.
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
  // Names starting with "debug." are never served, whatever the table holds.
  if (method.starts_with("debug.")) return false;
  for (const MethodSpec& row : Catalog()) {
    if (row.Name != method) continue;
    // Only the first row with that name decides: a method sent to the parent, or a notification,
    // is served by no process. Serves("capture","hello") is true; Serves("engine","capture.start")
    // is false.
    if (row.Dir != "to_child" || row.Notification) return false;
    for (std::string_view p : row.Procs) {
      if (p == proc) return true;
    }
    return false;
  }
  return false;
}

}  // namespace quillon::protocol
