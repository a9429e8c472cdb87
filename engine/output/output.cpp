/*
 * Turns a pipeline::Transcript into the text of each transcript file, then writes the set to a
 * session or an output folder. Writer::Write has buildFiles produce every file's contents first,
 * so a formatting failure touches no file. It then removes transcript.json and any RTTM file the
 * new set lacks, and writes the files in buildFiles order, transcript.json last. Speakers and
 * Markdown share turns() to group segments by speaker, and every timed format goes through
 * FormatTimestamp.
 */
#include "engine/output/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "engine/diarize/diarize.h"

namespace quillon::output {

namespace {

// About 285,000 years: the largest whole number of milliseconds stays far inside int64.
constexpr double kMaxSeconds = 9.0e15;

// One output file: a bare name, resolved later against the output folder or the session's
// transcript paths, and its full contents.
struct file {
  std::string name;
  std::string data;
};

// A run of consecutive segments of one speaker.
struct turn {
  std::string speaker;
  double start = 0;
  double end = 0;
  std::vector<std::string> text;
  // Joins the pieces with single spaces; the final trim drops the trailing space an empty last
  // piece would leave.
  std::string joined() const {
    std::string out;
    for (const std::string& t : text) {
      if (!out.empty()) out += ' ';
      out += t;
    }
    return std::string(text::TrimSpace(out));
  }
};

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// `s` without the white space at its end.
std::string trimRight(std::string_view s) { return std::string(text::TrimRightSpace(s)); }

// The separator goes only between items, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// The turn-based formats label a segment without a speaker UNKNOWN, while the JSON keeps the empty
// string.
std::string speakerOf(const pipeline::Segment& s) { return s.Speaker.empty() ? "UNKNOWN" : s.Speaker; }

// Merges each run of consecutive same-speaker segments, whatever the pause: start comes from the
// first segment, end from the last. Segments ME 1–2 and ME 602–603 give one turn 1–603, and
// speakerless neighbours merge as UNKNOWN.
std::vector<turn> turns(const pipeline::Transcript& t) {
  std::vector<turn> out;
  for (const pipeline::Segment& s : t.Segments) {
    const std::string speaker = speakerOf(s);
    if (!out.empty() && out.back().speaker == speaker) {
      out.back().text.push_back(trimmed(s.Text));
      out.back().end = s.End;
      continue;
    }
    out.push_back({speaker, s.Start, s.End, {trimmed(s.Text)}});
  }
  return out;
}

// The warnings ahead of a plain-text body.
std::string withWarnings(const pipeline::Transcript& t, const std::string& body) {
  // With warnings, each warning gets its own prefixed line, then a blank line precedes the body;
  // either way the result ends in one newline.
  if (t.Warnings.empty()) return body + "\n";
  std::vector<std::string> lines;
  for (const std::string& w : t.Warnings) lines.push_back("[Quillon] " + w);
  return join(lines, "\n") + "\n\n" + body + "\n";
}

json::Value number(double d) { return json::Value::Double(d); }
// An absent optional becomes JSON null rather than a missing key.
json::Value orNull(const std::optional<double>& d) { return d ? number(*d) : json::Value::Null(); }

json::Value encode(const pipeline::Segment& s) {
  // A segment without words gets null, not an empty array.
  json::Value words = json::Value::Null();
  if (!s.Words.empty()) {
    std::vector<json::Value> items;
    for (const pipeline::Word& w : s.Words) {
      items.push_back(json::Value::Object({{"start", number(w.Start)},
                                           {"end", number(w.End)},
                                           {"word", json::Value::String(w.Word)},
                                           {"probability", orNull(w.Probability)}}));
    }
    words = json::Value::Array(std::move(items));
  }
  return json::Value::Object({{"start", number(s.Start)},
                              {"end", number(s.End)},
                              {"text", json::Value::String(s.Text)},
                              {"speaker", json::Value::String(s.Speaker)},
                              {"track", json::Value::String(s.Track)},
                              {"words", std::move(words)}});
}

Result<std::vector<file>> buildFiles(const pipeline::Transcript& t, bool plain) {
  std::vector<file> out;
  if (plain) {
    out.push_back({"transcript.txt", TXT(t)});
    out.push_back({"transcript.srt", SRT(t)});
  }
  out.push_back({"transcript.md", Markdown(t)});
  out.push_back({"transcript.speakers.txt", Speakers(t)});
  if (!t.Diarization.empty()) out.push_back({"transcript.rttm", RTTM(t.Source, t.Diarization)});
  if (t.Diarized) {
    std::string text;
    auto st = diarize::WriteRTTM(
        [&text](std::string_view s) -> Status {
          text = s;
          return {};
        },
        "system", t.RawSystemTurns);
    if (!st) return Fail(st.error());
    out.push_back({"system.rttm", std::move(text)});
  }
  auto js = JSON(t);
  if (!js) return Fail(js.error());
  out.push_back({"transcript.json", std::move(*js)});
  return out;
}

// A file that is already missing counts as removed and skips the sync; after a real removal the
// parent directory is synced so the removal itself is made durable.
Status removeFile(store::FS& fs, const std::string& path) {
  if (auto st = fs.Remove(path); !st) {
    if (store::IsNotExist(st.error())) return {};
    return st;
  }
  return fs.SyncDir(store::DirPath(path));
}

bool among(const std::vector<file>& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(), [&](const file& f) { return f.name == name; });
}

}  // namespace

// Clamps to the range 0 to kMaxSeconds, converts to milliseconds and rounds by hand. For example,
// 3723.4567 s is 3723456.7 ms, which rounds to 3723457 and prints as 01:02:03.457. 1e300 is held
// at 9e15 s, which is 9e18 ms, under the int64 limit, giving 2500000000000 hours.
std::string FormatTimestamp(double seconds, std::string_view sep) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  seconds = std::min(seconds, kMaxSeconds);
  const double x = seconds * 1000;
  const double f = std::floor(x);
  const double frac = x - f;
  // A tie goes to the even neighbour: 2.5 ms becomes 2 and 3.5 ms becomes 4.
  const double rounded = frac < 0.5 ? f : frac > 0.5 ? f + 1 : (std::fmod(f, 2) == 0 ? f : f + 1);
  const auto ms = static_cast<std::int64_t>(rounded);
  return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, sep,
                     ms % 1000);
}

// Writes one line per segment. Only the joined body is trimmed, so blank first or last segments
// vanish while a blank one in between leaves an empty line.
std::string TXT(const pipeline::Transcript& t) {
  std::vector<std::string> lines;
  for (const pipeline::Segment& s : t.Segments) lines.push_back(trimmed(s.Text));
  return withWarnings(t, trimmed(join(lines, "\n")));
}

// Numbers the blocks from 1, each followed by an empty item, so the text ends in one newline. An
// empty transcript gives an empty string, and warnings are not included.
std::string SRT(const pipeline::Transcript& t) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < t.Segments.size(); ++i) {
    const pipeline::Segment& s = t.Segments[i];
    lines.push_back(std::to_string(i + 1));
    lines.push_back(FormatTimestamp(s.Start, ",") + " --> " + FormatTimestamp(s.End, ","));
    lines.push_back(trimmed(s.Text));
    lines.emplace_back();
  }
  return join(lines, "\n");
}

std::string Speakers(const pipeline::Transcript& t) {
  std::vector<std::string> lines;
  for (const turn& u : turns(t)) {
    lines.push_back(fmt::format("[{} - {}] {}: {}", FormatTimestamp(u.start, "."),
                                FormatTimestamp(u.end, "."), u.speaker, u.joined()));
  }
  return withWarnings(t, trimmed(join(lines, "\n")));
}

// The language line needs a set, non-empty language, and each warning is set off by a blank line.
// trimRight drops the blank lines after the last turn before the one closing newline.
std::string Markdown(const pipeline::Transcript& t) {
  std::vector<std::string> lines = {"# Transcript", "- Source: `" + t.Source + "`",
                                    "- Model: `" + t.Model + "`"};
  if (t.Language && !t.Language->empty()) lines.push_back("- Language: `" + *t.Language + "`");
  lines.push_back("- Duration: `" + FormatTimestamp(t.Duration, ".") + "`");
  for (const std::string& w : t.Warnings) {
    lines.emplace_back();
    lines.push_back("> **Warning:** " + w);
  }
  lines.insert(lines.end(), {"", "## Conversation", ""});
  for (const turn& u : turns(t)) {
    lines.push_back(
        fmt::format("**{}** · {}–{}", u.speaker, FormatTimestamp(u.start, "."), FormatTimestamp(u.end, ".")));
    lines.emplace_back();
    lines.push_back(u.joined());
    lines.emplace_back();
  }
  return trimRight(join(lines, "\n")) + "\n";
}

// The duration column is end minus start, held at 0 when a turn ends before it starts, so 6 to 5
// prints 0.000. An empty speaker is written REMOTE, and no turns give a lone newline.
std::string RTTM(std::string_view fileID, std::span<const pipeline::Turn> turns) {
  std::vector<std::string> lines;
  for (const pipeline::Turn& u : turns) {
    lines.push_back(fmt::format("SPEAKER {} 1 {:.3f} {:.3f} <NA> <NA> {} <NA> <NA>", fileID, u.Start,
                                std::max(u.End - u.Start, 0.0), u.Speaker.empty() ? "REMOTE" : u.Speaker));
  }
  return trimmed(join(lines, "\n")) + "\n";
}

// Segments are always an array, but diarization and warnings become null when empty. Language is
// null only when unset; an empty string stays a string.
Result<std::string> JSON(const pipeline::Transcript& t) {
  std::vector<json::Value> segments;
  for (const pipeline::Segment& s : t.Segments) segments.push_back(encode(s));
  json::Value diarization = json::Value::Null();
  if (!t.Diarization.empty()) {
    std::vector<json::Value> items;
    for (const pipeline::Turn& u : t.Diarization) {
      items.push_back(json::Value::Object(
          {{"start", number(u.Start)}, {"end", number(u.End)}, {"speaker", json::Value::String(u.Speaker)}}));
    }
    diarization = json::Value::Array(std::move(items));
  }
  json::Value warnings = json::Value::Null();
  if (!t.Warnings.empty()) {
    std::vector<json::Value> items;
    for (const std::string& w : t.Warnings) items.push_back(json::Value::String(w));
    warnings = json::Value::Array(std::move(items));
  }
  return store::MarshalIndent(json::Value::Object({
      {"source", json::Value::String(t.Source)},
      {"model", json::Value::String(t.Model)},
      {"language", t.Language ? json::Value::String(*t.Language) : json::Value::Null()},
      {"language_probability", orNull(t.LanguageProbability)},
      {"duration", number(t.Duration)},
      {"segments", json::Value::Array(std::move(segments))},
      {"diarization", std::move(diarization)},
      {"warnings", std::move(warnings)},
      {"language_setting", json::Value::String(t.LanguageSetting)},
      {"schema_version", json::Value::Int(2)},
  }));
}

// Text and subtitles are built for an output folder, a request without a session, or a session
// whose layout is not 3. All contents are built before the session checks.
Status Writer::Write(const Context& ctx, const jobs::Request& req, const pipeline::Transcript& t) {
  const store::Session& s = req.Session;
  const bool toFolder = !req.OutDir.empty();
  const bool noSession = s.Dir.empty();
  auto files = buildFiles(t, toFolder || noSession || s.Layout != 3);
  if (!files) return Fail(files.error());

  store::OSFS os;
  store::FS& fs = FS ? *FS : os;
  // Without an output folder a session is required, and a layout 1 session is refused as read
  // only.
  if (!toFolder) {
    if (noSession) return Fail(ErrNoSession);
    if (s.Layout == 1) return Fail(store::ErrReadOnly);
  }
  const std::string folder = toFolder ? store::JoinPath({req.OutDir, "transcripts"}) : std::string();

  // transcript.json is always removed first, so an interrupted write leaves none behind. An RTTM
  // file is removed only when the new set lacks it, since a file in the set is replaced by its own
  // write.
  for (const char* name : {"transcript.json", "transcript.rttm", "system.rttm"}) {
    if (std::string_view(name) != "transcript.json" && among(*files, name)) continue;
    // Cancellation is checked before each removal and each write, so a cancel stops before the
    // next file.
    if (auto e = ctx.Err()) return Fail(*e);
    std::string path;
    if (toFolder) {
      path = store::JoinPath({folder, name});
    } else {
      // Confine keeps the path inside the session folder. A transcripts folder linked outside
      // fails here, before any removal.
      auto p = store::Confine(fs, s.Dir, s.TranscriptRel(name));
      if (!p) return Fail(p.error());
      path = std::move(*p);
    }
    if (auto st = removeFile(fs, path); !st) return st;
  }

  // Any write failure returns at once, leaving the files already written and no transcript.json.
  for (const file& f : *files) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto st = toFolder ? store::WriteFile(fs, store::JoinPath({folder, f.name}), f.data)
                       : s.WriteFile(s.TranscriptRel(f.name), f.data);
    if (!st) return st;
  }
  return {};
}

}  // namespace quillon::output
