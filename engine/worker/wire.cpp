// The worker wire: encoding, strict decoding and the checks of both sides.

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "engine/worker/worker.h"

namespace quillon::worker {

namespace {

// Strict readers of the nested objects, found by the JSON reader through argument lookup.
struct strictOptions {
  // Points at the target request's Options; strictDecode builds this wrapper on its own stack, so
  // it is only used during that one decode.
  store::CaptureOptions* o;
};
struct strictSettings {
  pipeline::Settings* s;
};

// The true flag keeps the nested options as strict as the request itself: the tests refuse an
// undeclared "colour" member inside "options".
Status Decode(const json::Value& v, strictOptions& t) { return store::Decode(v, *t.o, true); }

// Reads the same keys that encodeRequest writes, so a request round-trips. An unknown key such as
// "Speed" is refused. An object without some of these keys is still accepted: the test decodes
// {"v":1} with no settings at all.
Status Decode(const json::Value& v, strictSettings& t) {
  pipeline::Settings& s = *t.s;
  json::ObjectReader r(v, "pipeline.Settings", true);
  r.Field("DiarizeSystem", s.DiarizeSystem)
      .Field("WordTimestamps", s.WordTimestamps)
      .Field("NormalizeAudio", s.NormalizeAudio)
      .Field("TargetSpeechDB", s.TargetSpeechDB)
      .Field("Language", s.Language)
      .Field("Engine", s.Engine)
      .Field("PreferredLanguage", s.PreferredLanguage)
      .Field("WhisperBytes", s.WhisperBytes)
      .Field("WhisperSHA256", s.WhisperSHA256);
  // The outcome of the whole Field chain is taken from Finish.
  return r.Finish();
}

// Accepts one JSON object, or null. Trailing white space passes, but a second value or an array
// such as [1] is refused.
Result<json::Value> parseOne(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return Fail(v.error());
  // Null is let through to the object reader. For a child line it leaves T empty, and decodeLine
  // then refuses it at its last return.
  if (!v->IsNull() && !v->IsObject()) return Fail("json: the value is not an object");
  return v;
}

// ^[a-z][a-z0-9_]{0,39}$
bool validKind(std::string_view k) {
  // Examples: "disk_full" passes; "Disk_full" and "9lives" fail the first-byte test; "a" followed
  // by 39 b's (40 bytes) passes; one more b fails the size test.
  if (k.empty() || k.size() > 40 || k[0] < 'a' || k[0] > 'z') return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// The members always written are v, session_dir, options, attempt, max_attempts and settings. Dirs
// is a std::map, so its keys come out sorted: the test gives "models" before "data" and expects
// "data" first.
Result<std::string> encodeRequest(const Request& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("v").Int(r.V);
  w.Key("session_dir").String(r.SessionDir);
  w.Key("options").Write(store::Encode(r.Options));
  w.Key("attempt").Int(r.Attempt);
  w.Key("max_attempts").Int(r.MaxAttempts);
  // A missing out_dir decodes as an empty OutDir, which the header defines as "into the session".
  if (!r.OutDir.empty()) w.Key("out_dir").String(r.OutDir);
  if (!r.Dirs.empty()) {
    w.Key("dirs").BeginObject();
    for (const auto& [k, v] : r.Dirs) w.Key(k).String(v);
    w.EndObject();
  }
  const pipeline::Settings& s = r.Settings;
  w.Key("settings").BeginObject();
  w.Key("DiarizeSystem").Bool(s.DiarizeSystem);
  w.Key("WordTimestamps").Bool(s.WordTimestamps);
  w.Key("NormalizeAudio").Bool(s.NormalizeAudio);
  w.Key("TargetSpeechDB").Double(s.TargetSpeechDB);
  w.Key("Language").String(s.Language);
  w.Key("Engine").String(s.Engine);
  w.Key("PreferredLanguage").String(s.PreferredLanguage);
  // A zero or negative size is left out entirely. The same goes for an empty hash, so a request
  // from an engine that knows neither matches the older shape.
  if (s.WhisperBytes > 0) w.Key("WhisperBytes").Int(s.WhisperBytes);
  if (!s.WhisperSHA256.empty()) w.Key("WhisperSHA256").String(s.WhisperSHA256);
  w.EndObject();
  w.EndObject();
  // Writer failures are checked once, after everything is written. A NaN TargetSpeechDB has no
  // JSON form and ends up here as an error (test).
  if (!w.ok()) return Fail("worker: the request cannot be encoded");
  return w.Take();
}

// Only "t" is always written, so a Line whose T is "progress" and whose other members are at their
// defaults encodes as {"t":"progress"} followed by "\n".
Result<std::string> encodeLine(const Line& l) {
  json::Writer w;
  w.BeginObject();
  w.Key("t").String(l.T);
  if (!l.Phase.empty()) w.Key("phase").String(l.Phase);
  if (l.Fraction != 0) w.Key("fraction").Double(l.Fraction);
  if (!l.Detail.empty()) w.Key("detail").String(l.Detail);
  if (l.Indeterminate) w.Key("indeterminate").Bool(true);
  if (l.OK) w.Key("ok").Bool(true);
  // A list that is present but empty is dropped as well. A successful result with Warnings = {}
  // therefore decodes back with no list at all.
  if (l.Warnings && !l.Warnings->empty()) {
    w.Key("warnings").BeginArray();
    for (const std::string& s : *l.Warnings) w.String(s);
    w.EndArray();
  }
  if (!l.Kind.empty()) w.Key("kind").String(l.Kind);
  if (!l.Message.empty()) w.Key("message").String(l.Message);
  w.EndObject();
  if (!w.ok()) return Fail("worker: the line cannot be encoded");
  return w.Take() + "\n";
}

// Decodes into the target in place, with nested options and settings going through the wrappers. A
// success here says nothing about the contents: the child still has to call validate.
Status strictDecode(std::string_view bytes, Request& target) {
  auto v = parseOne(bytes);
  if (!v) return Fail(v.error());
  strictOptions options{&target.Options};
  strictSettings settings{&target.Settings};
  json::ObjectReader r(*v, true);
  r.Field("v", target.V)
      .Field("session_dir", target.SessionDir)
      .Field("options", options)
      .Field("attempt", target.Attempt)
      .Field("max_attempts", target.MaxAttempts)
      .Field("out_dir", target.OutDir)
      .Field("dirs", target.Dirs)
      .Field("settings", settings);
  return r.Finish();
}

// Only the shape and member types are checked here; which members a "progress" or "result" line
// may carry is decided in decodeLine.
Status strictDecode(std::string_view bytes, Line& target) {
  auto v = parseOne(bytes);
  if (!v) return Fail(v.error());
  json::ObjectReader r(*v, true);
  r.Field("t", target.T)
      .Field("phase", target.Phase)
      .Field("fraction", target.Fraction)
      .Field("detail", target.Detail)
      .Field("indeterminate", target.Indeterminate)
      .Field("ok", target.OK)
      .Field("warnings", target.Warnings)
      .Field("kind", target.Kind)
      .Field("message", target.Message);
  return r.Finish();
}

// Checks in order: UTF-8, then strict JSON, then the rules for each line type. Every refusal
// becomes ErrMalformed, and the decoder's own error is dropped.
Result<Line> decodeLine(std::string_view bytes) {
  // A byte such as 0xFF inside a string is refused here, before any JSON parsing.
  if (!text::ValidUTF8(bytes)) return Fail(ErrMalformed);
  Line l;
  if (!strictDecode(bytes, l)) return Fail(ErrMalformed);
  // A result line carries no progress members. With ok true it has no kind or message. With ok
  // false it needs a valid kind, no warnings list (even an empty one) and a message of at most
  // kMaxMessageBytes, which may be empty.
  if (l.T == "result") {
    if (!l.Phase.empty() || !l.Detail.empty() || l.Fraction != 0 || l.Indeterminate)
      return Fail(ErrMalformed);
    if (l.OK) {
      if (!l.Kind.empty() || !l.Message.empty()) return Fail(ErrMalformed);
      if (l.Warnings) {
        // Limits are inclusive and counted in bytes: 100 warnings pass and 101 fail; a 500-byte
        // warning passes and 501 fails.
        if (l.Warnings->size() > kMaxWarnings) return Fail(ErrMalformed);
        for (const std::string& w : *l.Warnings) {
          if (w.size() > kMaxWarningBytes) return Fail(ErrMalformed);
        }
      }
    } else if (!validKind(l.Kind) || l.Warnings || l.Message.size() > kMaxMessageBytes) {
      return Fail(ErrMalformed);
    }
    return l;
  }
  // "warnings":null passes, since it leaves the optional empty. "warnings":[] fills it and is
  // refused.
  if (l.T == "progress") {
    if (l.OK || !l.Kind.empty() || !l.Message.empty() || l.Warnings) return Fail(ErrMalformed);
    return l;
  }
  // Any other t is refused, including the empty T left by a bare null or a line with no "t".
  return Fail(ErrMalformed);
}

Status Request::validate() const {
  // V must be exactly 1; Attempt and MaxAttempts only have to be non-negative.
  if (V != 1 || Attempt < 0 || MaxAttempts < 0) return Fail(ErrMalformed);
  // The path must be absolute and equal to its own CleanPath. The tests refuse "rec/s",
  // "/rec/./s", "/rec//s", "/rec/s/" and "/rec/x/../s".
  if (SessionDir.empty() || !SessionDir.starts_with('/') || store::CleanPath(SessionDir) != SessionDir) {
    return Fail(ErrMalformed);
  }
  // The last element must be a store ID. The tests accept 64 a's and refuse 65 a's, "a b",
  // ".hidden" and the root "/".
  if (!store::ValidID(store::BasePath(SessionDir))) return Fail(ErrMalformed);
  // OutDir is optional; when set it follows the same absolute and clean rule, but its last element
  // is not checked as an ID.
  if (!OutDir.empty() && (!OutDir.starts_with('/') || store::CleanPath(OutDir) != OutDir)) {
    return Fail(ErrMalformed);
  }
  return {};
}

std::string cutBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // text.size() > n, so text[n] exists. While that byte is a UTF-8 continuation byte (10xxxxxx),
  // the cut moves back to the character's lead byte, so the whole character is dropped. For
  // example, for "€" (3 bytes) and n = 2, bytes 2 and 1 are continuations, the cut reaches 0 and
  // the result is "".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Appends only what still fits below limit_, while total_ counts every byte. It returns the full
// length so the writer always sees a complete write. With limit 5, writing "abc", "defgh" and "ij"
// keeps "abcde" with a total of 10.
std::size_t capped::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (kept_.size() < limit_) kept_.append(data.substr(0, limit_ - kept_.size()));
  total_ += static_cast<std::int64_t>(data.size());
  return data.size();
}

// Both values are read under the same lock, so kept and total describe the same moment.
capped::stats_t capped::stats() const {
  std::lock_guard lock(mu_);
  return {kept_.size(), total_};
}

}  // namespace quillon::worker
