#pragma once
// The two permissions a recording needs (microphone, and screen and system audio) belong to the
// capture program, so the shell never asks the system itself: it runs `quillon-capture --doctor`
// or `--request microphone|screen` and reads the one permission line the program prints. Beside
// the probe lives first-run.json, which remembers whether this build of the shell has asked for
// the screen permission and whether the default consent language was set once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/supervisor/engine.h"

namespace quillon::permissions {

enum class MicrophoneState : std::uint8_t { Authorized, NotDetermined, Denied, Restricted, Unknown };

struct PermissionState {
  bool screen = false;
  MicrophoneState microphone = MicrophoneState::Unknown;
  // No sound server answered the capture program: nothing can be recorded, whatever the grants say.
  bool sound_server_down = false;
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// The state a permission line gives: "screen_audio=authorized" grants the screen, the last
// "microphone=" token of a known state sets the microphone, "sound_server=unreachable" marks the
// server down; every other token is ignored.
PermissionState parse_permission_line(std::string_view line);

struct PermissionProbe {
  std::string capture_path;
  std::shared_ptr<eventlog::EventLog> log;
  // How long a status probe and a request wait for the permission line, and how long an answered
  // probe is given to exit before it is closed and, 2 s later, killed.
  std::chrono::nanoseconds status_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(600);
  std::chrono::nanoseconds reap_wait = std::chrono::seconds(45);

  // `quillon-capture --doctor`; no answer is {screen false, microphone unknown}.
  PermissionState probe_status() const;
  // `quillon-capture --request <which>` ("microphone" or "screen"); no answer falls back to a status.
  PermissionState probe_request(std::string_view which) const;
  // The common body: the program's first permission line within `timeout`, if any.
  std::optional<PermissionState> probe(const std::vector<std::string>& args,
                                       std::chrono::nanoseconds timeout) const;
};

// The body of "permissions-read": the first line of `fd` holding both "screen_audio=" and
// "microphone=", without its "\n" and a "\r" before it; nothing at the end of the output, at a read
// error or at a line that is not UTF-8. Closes `fd`.
std::optional<std::string> parse_probe_output(int fd);

struct FirstRunFlags {
  bool screen_requested = false;
  bool language_default_done = false;
  friend bool operator==(const FirstRunFlags&, const FirstRunFlags&) = default;
};

// A damaged, foreign or missing file reads as both false; screen_requested only counts for the
// build that wrote it.
FirstRunFlags read_first_run(const std::string& data_folder, std::string_view build_stamp);
// Written through first-run.json.tmp (0600, no link followed), flushed, renamed into place.
Status write_first_run(const std::string& data_folder, std::string_view build_stamp,
                       const FirstRunFlags& flags);

// Shared by the page commands and the orchestrator. The cache is loaded from first-run.json once,
// on first use, and afterwards only changed together with a write of the file, under `mu`.
struct FirstRunState {
  std::string data_folder;
  std::string build_stamp;
  PermissionProbe probe;
  std::shared_ptr<eventlog::EventLog> log;

  std::mutex mu;
  std::optional<bool> screen_requested;  // none: not loaded yet
  bool language_default_done = false;
};

FirstRunFlags read_shared_state(FirstRunState& state);

// The consent settings last read from the engine, for when it cannot be asked.
struct ConsentSettings {
  std::mutex mu;
  std::optional<std::string> language;
  bool ask_before_recording = true;
};

struct ConsentValues {
  std::optional<std::string> language;  // a spoken language of config::kLanguages
  bool ask_before_recording = true;
};

// config.get through the engine handle, remembered in `cache`; the cached values when it fails.
ConsentValues read_consent_settings(supervisor::EngineHandle& engine, ConsentSettings& cache);

// The bodies of the permissions_status and permissions_request commands: {all_granted, language,
// microphone, screen, sound_server_away} for the pages. While no sound server answers, both
// permissions are "unknown": nobody could be asked.
json::Value status_task(FirstRunState& state, supervisor::EngineHandle& engine, ConsentSettings& consent);
json::Value request_task(std::string_view which, FirstRunState& state, supervisor::EngineHandle& engine,
                         ConsentSettings& consent);

}  // namespace quillon::permissions
