#pragma once
// What the simulated platform plays: permissions, displays, the two audio sources and a time line
// of events. Tests build it in code or write it as JSON for the test build of the library:
//
// {
//   "clock": "virtual",            // or "real" (the default); see Scenario::duration
//   "duration": 3600,              // virtual clock of the library build: how long time runs
//   "permissions": {"screen": true, "screen_request": true, "microphone": "authorized",
//                   "microphone_request": "authorized", "microphone_request_delay": 0},
//   "identity": "com.example.dev", "arguments": ["/path/quillon-capture"],
//   "displays": 1, "displays_error": "text", "stream_error": "text",
//   "device_listeners": true,
//   "late_buffers": {"count": 2, "after_return": false},
//   "system": {"rate": 48000, "channels": 2, "interleaved": false, "float": true, "block": 480,
//              "signal": {"kind": "tone", "freq": 440, "amplitude": 0.25},
//              "start_delay": 0, "start_hangs": false, "stop_delay": 0, "stop_hangs": false,
//              "start_failures": 0, "first_audio_after": 0},
//   "mic": {"rate": 48000, "input_rate": 48000, "channels": 1, "block": 4800, "signal": {...},
//           "start_failures": 0, "tap_refusals": 0, "tap_refusal": "text"},
//   "events": [{"at": 600, "do": "system.error", "text": "..."}, ...]
// }
//
// Signals: "tone" (freq, amplitude), "silence", "nan", "dc" (value), "sequence" (sample k of the
// source's time line is ((k mod 32767) + 1) / 32768, exact in a 16-bit track at 16 kHz). A
// microphone that is not authorized delivers digital silence.
//
// Events ("do"):
//   system.error {text}          the running stream stops with that error
//   system.stall {for}           the stream delivers nothing for `for` seconds (or until restarted)
//   system.format {rate, channels, interleaved, float, block}   later buffers come in this format
//   system.signal {signal}, mic.signal {signal}
//   system.start_failures {count}, mic.start_failures {count}, mic.tap_refusals {count}
//   system.bad_buffers {count, status}   buffers without a format (status 0) or whose samples
//                                cannot be copied (that status)
//   mic.stall {for}              the running engines deliver nothing for `for` seconds; without
//                                `for`, until the engine is rebuilt
//   mic.format {rate, input_rate, channels, block}   the engine's configuration changes: it stops, and
//                                the change is announced on the main queue
//   device.input, device.output  the default device changes
//   screen.wake, screen.unlock, screensaver.stop
//   permissions {screen, microphone}
//   displays {count}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capturelib/platform/platform.h"
#include "common/error/error.h"

namespace quillon::capturelib::platform::sim {

struct Signal {
  enum class Kind { tone, silence, nan, dc, sequence };
  Kind kind = Kind::tone;
  double freq = 440;
  double amplitude = 0.25;
  double value = 0;
  // Sample k of a source's time line at `rate`.
  float sample(std::int64_t k, double rate) const;
};

struct Source {
  AudioFormat format;
  double inputRate = 0;  // microphone: the hardware side; 0 means the same as format
  std::int64_t block = 0;
  Signal signal;
  double startDelay = 0;
  bool startHangs = false;
  double stopDelay = 0;
  bool stopHangs = false;
  int startFailures = 0;
  double firstAudioAfter = 0;
  int tapRefusals = 0;
  std::string tapRefusal = "The format is not supported by the input node";
};

inline Source MakeSource(AudioFormat format, std::int64_t block) {
  Source s;
  s.format = format;
  s.block = block;
  return s;
}

struct Event {
  enum class Kind {
    systemError,
    systemStall,
    systemFormat,
    systemSignal,
    systemStartFailures,
    systemBadBuffers,
    micStall,
    micFormat,
    micSignal,
    micStartFailures,
    micTapRefusals,
    deviceInput,
    deviceOutput,
    screenWake,
    screenUnlock,
    screensaverStop,
    permissions,
    displays,
  };
  double at = 0;
  Kind kind = Kind::systemError;
  std::string text = "The stream was interrupted";
  std::optional<double> duration;
  std::optional<AudioFormat> format;
  std::optional<std::int64_t> block;
  std::optional<double> inputRate;
  std::optional<Signal> signal;
  int count = 1;
  int status = 0;
  std::optional<bool> screen;
  std::optional<int> microphone;
};

struct Scenario {
  bool virtualClock = false;
  // The library build with the virtual clock has nobody to move it: there time stands still until
  // the first system-audio stream is asked to start, then runs as fast as the library keeps up
  // for this many seconds, then stands still again. In-process tests move the clock themselves.
  double duration = 60;

  bool screen = true;
  bool screenRequestGrants = true;
  int microphone = kMicAuthorized;
  int microphoneAfterRequest = kMicAuthorized;
  double microphoneRequestDelay = 0;
  std::optional<std::string> identity;
  std::optional<std::vector<std::string>> arguments;

  int displays = 1;
  std::optional<std::string> displaysError;
  std::optional<std::string> streamError;  // the stream cannot be created
  bool deviceListeners = true;
  int lateBuffers = 0;
  bool lateAfterReturn = false;

  Source system = MakeSource({48000, 2, true, false}, 480);
  Source mic = MakeSource({48000, 1, true, false}, 4800);
  std::vector<Event> events;
};

// "not_determined", "restricted", "denied", "authorized" or a number.
Result<int> ParseMicrophoneState(std::string_view s);
Result<Scenario> ParseScenario(std::string_view json);
Result<Scenario> LoadScenario(const std::string& path);

}  // namespace quillon::capturelib::platform::sim
