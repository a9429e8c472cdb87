/*
 * Turns command-line arguments into one JSON result on the output stream and an exit code. RunWith
 * fills in any dependencies the caller left empty and answers help and version before parsing.
 * Otherwise it runs Parse, which looks up the command's flag table in OptionsOf, gathers
 * positionals and checks flag combinations. It then dispatches to the command's handler while a
 * throttled ProgressLine writes to the error stream. The line is cleared before Output::JSON is
 * indented and printed by Emit.
 */
#include "engine/cli/cli.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>

#include "common/flags/flags.h"
#include "common/text/quote.h"
#include "core/config/languages.h"
#include "engine/asr/parakeet.h"
#include "engine/cli/internal.h"

namespace quillon::cli {

// Built during static initialization, so the language list comes from config::JoinLanguageCodes
// once per process.
const std::string kHelp =
    "usage:\n"
    "  quillon-engine serve\n"
    "  quillon-engine transcribe --in FILE [--language " +
    config::JoinLanguageCodes("|", true) +
    "] --models DIR [--with-text]\n"
    "  quillon-engine diarize    --in FILE [--num-speakers N] --models DIR\n"
    "  quillon-engine process    SESSION [--out DIR | --retry] [--language L] [--num-speakers N]\n"
    "                            [--diarize-system | --no-diarize-system] --models DIR [--with-text]\n"
    "  quillon-engine doctor     [--models DIR]\n"
    "  quillon-engine --version | --help\n"
    "exit codes: 0 ok, 1 failed (see error.kind), 2 wrong arguments\n";

namespace {

using flags::Kind;

// Each table is a function-local static, so the returned pointer stays valid for the whole
// program; a null result is what Parse turns into an "unknown command" failure.
const std::vector<flags::Def>* OptionsOf(std::string_view command) {
  static const std::vector<flags::Def> transcribe = {
      {"in", Kind::Text}, {"language", Kind::Text}, {"models", Kind::Text}, {"with-text", Kind::Switch}};
  static const std::vector<flags::Def> diarize = {
      {"in", Kind::Text}, {"num-speakers", Kind::Int}, {"models", Kind::Text}};
  static const std::vector<flags::Def> process = {
      {"out", Kind::Text},         {"retry", Kind::Switch},          {"language", Kind::Text},
      {"num-speakers", Kind::Int}, {"diarize-system", Kind::Switch}, {"no-diarize-system", Kind::Switch},
      {"models", Kind::Text},      {"with-text", Kind::Switch}};
  static const std::vector<flags::Def> doctor = {{"models", Kind::Text}};
  if (command == "transcribe") return &transcribe;
  if (command == "diarize") return &diarize;
  if (command == "process") return &process;
  if (command == "doctor") return &doctor;
  return nullptr;
}

// Prints the one JSON object (two-space indent, a final newline) and returns the exit code.
int Emit(std::ostream& out, const Output& o) {
  const std::string compact = o.JSON().Encode();
  // An empty encoding is treated as failure: a fixed hand-written error object is printed instead,
  // and the exit code is 1.
  if (compact.empty()) {
    out << R"({"ok":false,"error":{"kind":"failed","message":"cannot encode the output"}})"
        << "\n"
        << std::flush;
    return 1;
  }
  out << json::Indent(compact, "", "  ") << "\n" << std::flush;
  if (!o.Error) return 0;
  // A "usage" error exits 2 and any other error exits 1, matching the exit codes listed in kHelp.
  return o.Error->Kind == "usage" ? 2 : 1;
}

}  // namespace

// Members come in a fixed order: ok, then command only when non-empty, then version, then result
// and error only when present.
json::Value Output::JSON() const {
  std::vector<json::Member> m = {{"ok", json::Value::Bool(OK)}};
  if (!Command.empty()) m.push_back({"command", json::Value::String(Command)});
  m.push_back({"version", json::Value::String(Version)});
  if (Result) m.push_back({"result", *Result});
  if (Error) {
    m.push_back({"error", json::Value::Object({{"kind", json::Value::String(Error->Kind)},
                                               {"message", json::Value::String(Error->Message)}})});
  }
  return json::Value::Object(std::move(m));
}

// Rounds half away from zero at the given decimal place, for example roundTo(1.2345, 2) scales to
// 123.45, rounds to 123 and returns 1.23.
double roundTo(double x, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(x * scale) / scale;
}

std::int64_t peakRSSBytes() {
  rusage ru{};
  // Returns 0 when getrusage fails, so callers cannot tell a failure from no usage.
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<std::int64_t>(ru.ru_maxrss) * 1024;  // Linux reports KiB
}

void ProgressLine::Show(std::string_view what, double fraction) {
  if (!enabled_) return;
  // The fraction is clamped to [0, 1] and the percent is truncated, not rounded, so 0.567 shows as
  // 56%.
  const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
  std::string text = std::string(what) + " " + std::to_string(percent) + "%";
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // A new step shows at once; the same step at most ten times a second.
  const bool sameStep = shown_ && last_.starts_with(std::string(what) + " ");
  if (text == last_ || (sameStep && now - at_ < std::chrono::milliseconds(100))) return;
  last_ = text;
  at_ = now;
  shown_ = true;
  // The carriage return goes back to the line start, and the erase-to-end sequence removes
  // leftovers when the new text is shorter than the old.
  err_ << "\r\033[K" << text << std::flush;
}

// Resetting last_ lets the next Show draw at once, even for the same text it showed before.
void ProgressLine::Clear() {
  std::lock_guard lk(mu_);
  if (!shown_) return;
  shown_ = false;
  last_.clear();
  err_ << "\r\033[K" << std::flush;
}

Result<Options> Parse(const std::vector<std::string>& args) {
  Options o;
  o.Command = args.empty() ? std::string() : args[0];
  const std::vector<flags::Def>* defs = OptionsOf(o.Command);
  if (defs == nullptr) return Fail("unknown command " + text::Quote(o.Command));
  flags::Values v;
  // The language defaults to "auto", so LanguageSet is the only way to tell whether --language was
  // given.
  v.Text["language"] = "auto";
  std::vector<std::string> positional;
  // flags::Parse consumes flags from i and returns the index where it stopped. That argument is
  // taken as positional, and parsing resumes after it; a stop at or past the end ends the loop.
  for (std::size_t i = 1; i < args.size();) {
    auto stop = flags::Parse(args, i, *defs, v);
    if (!stop) return Fail(stop.error());
    if (*stop >= args.size()) break;
    positional.push_back(args[*stop]);
    i = *stop + 1;
  }
  o.Input = v.text("in");
  o.Out = v.text("out");
  o.Retry = v.on("retry");
  o.Models = v.text("models");
  o.Language = v.text("language");
  o.NumSpeakers = v.num("num-speakers");
  o.WithText = v.on("with-text");
  o.LanguageSet = v.Given.contains("language");
  if (o.Command == "process") {
    if (positional.size() != 1) return Fail(std::string("process needs exactly one SESSION folder"));
    o.Session = positional[0];
    if (o.Retry && !o.Out.empty()) {
      return Fail(
          std::string("--retry and --out are mutually exclusive: --out writes elsewhere and changes no job"));
    }
    if (v.on("diarize-system") && v.on("no-diarize-system")) {
      return Fail(std::string("--diarize-system and --no-diarize-system are mutually exclusive"));
    }
    // When neither switch is given, DiarizeSystem keeps whatever default Options holds.
    if (v.on("diarize-system")) o.DiarizeSystem = true;
    if (v.on("no-diarize-system")) o.DiarizeSystem = false;
  } else if (!positional.empty()) {
    return Fail(o.Command + " takes no positional argument");
  }
  if ((o.Command == "transcribe" || o.Command == "diarize") && o.Input.empty()) {
    return Fail(std::string("--in FILE is required"));
  }
  if (o.Command == "transcribe" || o.Command == "process") {
    if (config::FindLanguage(o.Language) == nullptr) {
      return Fail("--language must be one of " + config::JoinLanguageCodes(", ", true));
    }
  }
  // Only negative counts are rejected here.
  if (o.NumSpeakers < 0) return Fail(std::string("--num-speakers must be a positive integer"));
  return o;
}

int RunWith(Deps d, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Only dependencies left empty by the caller are replaced, so tests can inject any subset.
  if (!d.FS) d.FS = std::make_shared<store::OSFS>();
  if (!d.Clock) d.Clock = std::make_shared<store::RealClock>();
  if (!d.Pipeline) d.Pipeline = std::make_shared<jobs::Unavailable>();
  if (!d.Recognizer) d.Recognizer = asr::Load;
  if (!d.Diarizer) d.Diarizer = [](const diarize::Models& m) { return diarize::New(m); };
  if (!d.NativeVersion) d.NativeVersion = asr::NativeVersion;

  const auto emit = [&](const Output& o) { return Emit(out, o); };
  if (args.empty()) {
    err << kHelp;
    return emit({false, "", d.Version, std::nullopt, OutError{"usage", "A command is required."}});
  }
  const std::string& first = args[0];
  // Help and version are checked before Parse, so they bypass the command tables, print no JSON
  // object and exit 0.
  if (first == "-h" || first == "help" || first == "--help") {
    out << kHelp << std::flush;
    return 0;
  }
  if (first == "version" || first == "-version" || first == "--version") {
    out << "quillon-engine " << d.Version << "\nprotocol 1\n" << d.NativeVersion() << "\n" << std::flush;
    return 0;
  }
  auto o = Parse(args);
  if (!o) {
    // On a parse error the message and help go to the error stream, while the JSON error object
    // still goes to the output stream, giving exit code 2.
    err << o.error().Text() << "\n" << kHelp << std::flush;
    return emit({false, first, d.Version, std::nullopt, OutError{"usage", o.error().Text()}});
  }
  ProgressLine line(err, d.Progress);
  Output result;
  if (o->Command == "transcribe") result = transcribe(d, *o, line);
  if (o->Command == "diarize") result = diarize(d, *o, line);
  if (o->Command == "process") result = process(d, *o, line);
  if (o->Command == "doctor") result = runDoctor(d, *o);
  // The progress line is cleared before the JSON is emitted, so no partial progress text is left
  // on the terminal.
  line.Clear();
  result.Command = o->Command;
  result.Version = d.Version;
  // Command, Version and OK are overwritten whatever the handler set, and OK is derived purely
  // from whether an error is present.
  result.OK = !result.Error;
  return emit(result);
}

}  // namespace quillon::cli
