/*
 * Turns a scenario written as JSON into the Scenario value that the simulated platform plays, and
 * computes the samples a source's Signal delivers. LoadScenario reads the file and passes its text
 * to ParseScenario. ParseScenario reads the top-level members and hands the nested objects to
 * ParseSource and ParseEvent. Any member that is absent keeps the default from scenario.h. The
 * first failure stops parsing, and its error is wrapped in the path of the member that failed,
 * such as "mic" or "events[2]", and then in the file's name.
 */
#include "capturelib/platform/sim/scenario.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <numbers>

#include "capturelib/permissions.h"
#include "common/json/json.h"

namespace quillon::capturelib::platform::sim {

// Each kind is a pure function of k, so the same index always gives the same sample. For a 440 Hz
// tone at 48000 Hz, k = 0 gives 0. For sequence, k = 0 gives 1/32768, k = 32766 gives 32767/32768,
// and k = 32767 wraps back to 1/32768.
float Signal::sample(std::int64_t k, double rate) const {
  switch (kind) {
    case Kind::tone:
      return static_cast<float>(amplitude *
                                std::sin(2 * std::numbers::pi * freq * static_cast<double>(k) / rate));
    case Kind::silence:
      return 0.0f;
    case Kind::nan:
      return std::numeric_limits<float>::quiet_NaN();
    case Kind::dc:
      return static_cast<float>(value);
    case Kind::sequence:
      return static_cast<float>((k % 32767) + 1) / 32768.0f;
  }
  // Reached only when kind holds a value outside the enumerators.
  return 0.0f;
}

// Tries each status from 0 up to kMicAuthorized and returns the first one whose name is exactly s.
Result<int> ParseMicrophoneState(std::string_view s) {
  // The names of the permission line.
  for (int status = 0; status <= kMicAuthorized; ++status) {
    if (microphoneStateName(status) == s) return status;
  }
  return Fail("unknown microphone state \"" + std::string(s) + "\"");
}

namespace {

using json::ObjectReader;
using json::Value;

// An absent name leaves out untouched, so the caller's default state stays in place.
Status ReadMicrophoneState(const std::optional<std::string>& name, int& out) {
  if (!name) return {};
  auto m = ParseMicrophoneState(*name);
  if (!m) return Fail(m.error());
  out = *m;
  return {};
}

// Only a failure gets the location prefix; a success passes through unchanged.
Status Wrapped(std::string_view where, Status st) {
  if (st) return st;
  return Fail(Error::Wrap(where, st.error()));
}

// With no members given, the result is the default tone: kind "tone", freq 440, amplitude 0.25.
// The kind name is checked only after Finish, so a bad member is reported ahead of an unknown
// kind.
Result<Signal> ParseSignal(const Value& v) {
  Signal s;
  std::string kind = "tone";
  ObjectReader r(v, true);
  r.Field("kind", kind).Field("freq", s.freq).Field("amplitude", s.amplitude).Field("value", s.value);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  static const std::map<std::string_view, Signal::Kind> kinds = {{"tone", Signal::Kind::tone},
                                                                 {"silence", Signal::Kind::silence},
                                                                 {"nan", Signal::Kind::nan},
                                                                 {"dc", Signal::Kind::dc},
                                                                 {"sequence", Signal::Kind::sequence}};
  auto it = kinds.find(kind);
  if (it == kinds.end()) return Fail("unknown signal \"" + kind + "\"");
  s.kind = it->second;
  return s;
}

// The members that describe a format, over a start value.
struct FormatFields {
  // Each member is optional, so one left out of the JSON does not overwrite the start value.
  std::optional<double> rate;
  std::optional<std::int64_t> channels;
  std::optional<bool> interleaved, isFloat;
  void read(ObjectReader& r) {
    r.Field("rate", rate)
        .Field("channels", channels)
        .Field("interleaved", interleaved)
        .Field("float", isFloat);
  }
  // Channels must lie in 0 to 64, and rate is written before that check. A failure can therefore
  // leave f partly changed, but every caller returns the error and drops f.
  Status apply(AudioFormat& f) const {
    if (rate) f.sampleRate = *rate;
    if (channels) {
      if (*channels < 0 || *channels > 64) return Fail("channels out of range");
      f.channels = static_cast<std::uint32_t>(*channels);
    }
    if (interleaved) f.interleaved = *interleaved;
    if (isFloat) f.float32 = *isFloat;
    return {};
  }
};

// Starts from the Source already in the Scenario, so its format, signal and block survive unless
// given. Unlike those, start_failures and tap_refusals are always overwritten, with 0 when absent.
Status ParseSource(const Value& v, Source& src) {
  ObjectReader r(v, true);
  FormatFields ff;
  ff.read(r);
  Value signal;
  std::optional<double> inputRate;
  std::int64_t block = src.block, startFailures = 0, tapRefusals = 0;
  r.Field("input_rate", inputRate)
      .Field("block", block)
      .Field("signal", signal)
      .Field("start_delay", src.startDelay)
      .Field("start_hangs", src.startHangs)
      .Field("stop_delay", src.stopDelay)
      .Field("stop_hangs", src.stopHangs)
      .Field("start_failures", startFailures)
      .Field("first_audio_after", src.firstAudioAfter)
      .Field("tap_refusals", tapRefusals)
      .Field("tap_refusal", src.tapRefusal);
  if (auto st = r.Finish(); !st) return st;
  // Finish runs before apply, so a member of the wrong type is reported before a channel count
  // that is out of range.
  if (auto st = ff.apply(src.format); !st) return st;
  if (inputRate) src.inputRate = *inputRate;
  // A block of 480 passes. Values of 0 and 1000001 are both rejected, and src.block is left as it
  // was.
  if (block < 1 || block > 1'000'000) return Fail("block out of range");
  src.block = block;
  src.startFailures = static_cast<int>(startFailures);
  src.tapRefusals = static_cast<int>(tapRefusals);
  if (!signal.IsNull()) {
    auto s = ParseSignal(signal);
    if (!s) return Fail(s.error());
    src.signal = *s;
  }
  return {};
}

// Reads a single entry of "events". The "do" name chooses the kind, and the remaining members are
// kept only as far as that kind uses them.
Result<Event> ParseEvent(const Value& v) {
  static const std::map<std::string_view, Event::Kind> kinds = {
      {"system.error", Event::Kind::systemError},
      {"system.stall", Event::Kind::systemStall},
      {"system.format", Event::Kind::systemFormat},
      {"system.signal", Event::Kind::systemSignal},
      {"system.start_failures", Event::Kind::systemStartFailures},
      {"system.bad_buffers", Event::Kind::systemBadBuffers},
      {"mic.stall", Event::Kind::micStall},
      {"mic.format", Event::Kind::micFormat},
      {"mic.signal", Event::Kind::micSignal},
      {"mic.start_failures", Event::Kind::micStartFailures},
      {"mic.tap_refusals", Event::Kind::micTapRefusals},
      {"device.input", Event::Kind::deviceInput},
      {"device.output", Event::Kind::deviceOutput},
      {"screen.wake", Event::Kind::screenWake},
      {"screen.unlock", Event::Kind::screenUnlock},
      {"screensaver.stop", Event::Kind::screensaverStop},
      {"permissions", Event::Kind::permissions},
      {"displays", Event::Kind::displays},
  };
  Event e;
  std::string what;
  FormatFields ff;
  Value signal;
  std::optional<std::string> microphone, text;
  std::int64_t count = 1, status = 0;
  ObjectReader r(v, true);
  ff.read(r);
  r.Field("at", e.at)
      .Field("do", what)
      .Field("text", text)
      .Field("for", e.duration)
      .Field("input_rate", e.inputRate)
      .Field("block", e.block)
      .Field("signal", signal)
      .Field("count", count)
      .Field("status", status)
      .Field("screen", e.screen)
      .Field("microphone", microphone);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  auto it = kinds.find(what);
  if (it == kinds.end()) return Fail("unknown event \"" + what + "\"");
  e.kind = it->second;
  // Written as a negated comparison so that a NaN time is rejected along with negative ones.
  if (!(e.at >= 0)) return Fail("event time must not be negative");
  if (text) e.text = *text;
  if (e.block && (*e.block < 1 || *e.block > 1'000'000)) return Fail("block out of range");
  e.count = static_cast<int>(count);
  e.status = static_cast<int>(status);
  // A format is built only when at least one format member appears. It starts from 48000 Hz,
  // interleaved, integer samples, with 1 channel for mic.format and 2 for every other kind. For
  // example, {"do":"mic.format","rate":16000} yields 16000 Hz with 1 channel.
  if (ff.rate || ff.channels || ff.interleaved || ff.isFloat) {
    AudioFormat f = e.kind == Event::Kind::micFormat ? AudioFormat{48000, 1, true, false}
                                                     : AudioFormat{48000, 2, true, false};
    if (auto st = ff.apply(f); !st) return Fail(st.error());
    e.format = f;
  }
  if (!signal.IsNull()) {
    auto s = ParseSignal(signal);
    if (!s) return Fail(s.error());
    e.signal = *s;
  }
  if (microphone) {
    int m = 0;
    if (auto st = ReadMicrophoneState(microphone, m); !st) return Fail(st.error());
    e.microphone = m;
  }
  return e;
}

}  // namespace

// The clock defaults to "real" and displays defaults to 1. Each nested object is read only when
// its member is present, in this order: permissions, late_buffers, system, mic, then events.
Result<Scenario> ParseScenario(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  Scenario sc;
  std::string clock = "real";
  Value permissions, late, system, mic;
  std::vector<Value> events;
  std::int64_t displays = 1;
  ObjectReader r(*doc, true);
  r.Field("clock", clock)
      .Field("duration", sc.duration)
      .Field("permissions", permissions)
      .Field("identity", sc.identity)
      .Field("arguments", sc.arguments)
      .Field("displays", displays)
      .Field("displays_error", sc.displaysError)
      .Field("stream_error", sc.streamError)
      .Field("device_listeners", sc.deviceListeners)
      .Field("late_buffers", late)
      .Field("system", system)
      .Field("mic", mic)
      .Field("events", events);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  if (clock != "real" && clock != "virtual") return Fail("clock must be \"real\" or \"virtual\"");
  sc.virtualClock = clock == "virtual";
  sc.displays = static_cast<int>(displays);

  if (!permissions.IsNull()) {
    std::optional<std::string> micState, micAfter;
    ObjectReader p(permissions, true);
    p.Field("screen", sc.screen)
        .Field("screen_request", sc.screenRequestGrants)
        .Field("microphone", micState)
        .Field("microphone_request", micAfter)
        .Field("microphone_request_delay", sc.microphoneRequestDelay);
    // Errors in permissions carry the "permissions" prefix. The two microphone names are checked
    // only after the object's own members have been read.
    if (auto st = Wrapped("permissions", p.Finish()); !st) return Fail(st.error());
    if (auto st = ReadMicrophoneState(micState, sc.microphone); !st) return Fail(st.error());
    if (auto st = ReadMicrophoneState(micAfter, sc.microphoneAfterRequest); !st) return Fail(st.error());
  }
  if (!late.IsNull()) {
    std::int64_t count = 0;
    ObjectReader l(late, true);
    l.Field("count", count).Field("after_return", sc.lateAfterReturn);
    if (auto st = Wrapped("late_buffers", l.Finish()); !st) return Fail(st.error());
    // If late_buffers is absent, lateBuffers keeps its default of 0.
    sc.lateBuffers = static_cast<int>(count);
  }
  if (!system.IsNull()) {
    if (auto st = Wrapped("system", ParseSource(system, sc.system)); !st) return Fail(st.error());
  }
  if (!mic.IsNull()) {
    if (auto st = Wrapped("mic", ParseSource(mic, sc.mic)); !st) return Fail(st.error());
  }
  // The index in the error path points to the failing entry, counted from 0. Entries are kept in
  // file order and are not sorted by their time.
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto e = ParseEvent(events[i]);
    if (!e) return Fail(Error::Wrap("events[" + std::to_string(i) + "]", e.error()));
    sc.events.push_back(std::move(*e));
  }
  return sc;
}

Result<Scenario> LoadScenario(const std::string& path) {
  // Opened in binary mode so that the text reaches the JSON parser byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read the scenario " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sc = ParseScenario(text);
  // The error gains the file's path as its outermost prefix, for example "scenario /x.json"
  // followed by "events[0]".
  if (!sc) return Fail(Error::Wrap("scenario " + path, sc.error()));
  return sc;
}

}  // namespace quillon::capturelib::platform::sim
