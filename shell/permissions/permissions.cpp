/*
 * Runs the capture program as a child to learn the microphone and screen-audio grants. A detached
 * reader thread parses the child's output and passes the permission line through a channel with a
 * deadline. The child is then handed to a detached reaper thread, so no caller waits for it to
 * exit. The line is split into a PermissionState, which result_object joins with the first-run
 * flags and the engine's consent settings into the JSON the pages receive. FirstRunState caches
 * first-run.json under its mutex and loads it on first use, and both tasks probe before they read
 * those flags and settings.
 */
#include "shell/permissions/permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "common/io/io.h"
#include "common/text/utf8.h"
#include "common/thread/channel.h"
#include "common/thread/thread.h"
#include "core/config/languages.h"
#include "core/store/files.h"
#include "core/store/fs.h"

namespace quillon::permissions {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace el = eventlog;

// Size of each read from the probe's standard output; a longer line is assembled over several
// reads.
constexpr std::size_t kReadBuffer = 8'192;
// A first-run.json above 1 << 20 = 1,048,576 bytes is treated as damaged and reads as all flags
// false.
constexpr std::size_t kMaxStateFile = 1 << 20;

// The words the pages show; Authorized reads as "granted" and NotDetermined as "never_asked".
std::string_view microphone_text(MicrophoneState m) {
  switch (m) {
    case MicrophoneState::Authorized:
      return "granted";
    case MicrophoneState::NotDetermined:
      return "never_asked";
    case MicrophoneState::Denied:
      return "denied";
    case MicrophoneState::Restricted:
      return "restricted";
    case MicrophoneState::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the enumerators, such as one cast from an out-of-range
  // integer.
  return "unknown";
}

json::Value result_object(const PermissionState& state, bool screen_requested, const ConsentValues& consent) {
  // Screen shows "granted" when probed, otherwise "requested" once the first-run flag is set,
  // otherwise "never_asked".
  std::string_view screen = state.screen ? "granted" : screen_requested ? "requested" : "never_asked";
  std::string_view microphone = microphone_text(state.microphone);
  // Without a sound server the capture program could ask nobody: what its line says of the grants
  // is no one's answer, and must not read as the person's refusal.
  if (state.sound_server_down) microphone = screen = "unknown";
  // A restricted or not-determined microphone, a missing screen grant or a missing sound server
  // each make all_granted false.
  const bool all =
      !state.sound_server_down && state.screen && state.microphone == MicrophoneState::Authorized;
  // "language" is JSON null when no valid consent language is cached.
  return json::Value::Object(
      {{"all_granted", json::Value::Bool(all)},
       {"language", consent.language ? json::Value::String(*consent.language) : json::Value::Null()},
       {"microphone", json::Value::String(std::string(microphone))},
       {"screen", json::Value::String(std::string(screen))},
       {"sound_server_away", json::Value::Bool(state.sound_server_down)}});
}

// The body of "permissions-reap": an answered probe gets `wait` to exit by itself; then its input
// is closed and, 2 s later, it is killed.
void reap(supervisor::ChildProcess child, std::chrono::nanoseconds wait) {
  // With a wait of 0, as for an unanswered probe, the input is closed and the kill starts without
  // any grace period for a voluntary exit.
  supervisor::engine::wait_exit(child, wait);
  child.proc->Stdin().Close();
  supervisor::engine::kill_child(child, 2s);
}

}  // namespace

// Splits on whitespace and compares whole tokens exactly. "screen_audio=AUTHORIZED" or
// "screen_audio=authorizedx" therefore leave screen false. A later known microphone token
// overrides an earlier one, while "microphone=bogus" leaves the earlier value in place.
PermissionState parse_permission_line(std::string_view line) {
  PermissionState state;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing whitespace yields an empty token here, which matches nothing.
    const std::string_view token = line.substr(start, i - start);
    if (token == "screen_audio=authorized") state.screen = true;
    if (token == "microphone=authorized") state.microphone = MicrophoneState::Authorized;
    if (token == "microphone=not_determined") state.microphone = MicrophoneState::NotDetermined;
    if (token == "microphone=denied") state.microphone = MicrophoneState::Denied;
    if (token == "microphone=restricted") state.microphone = MicrophoneState::Restricted;
    if (token == "sound_server=unreachable") state.sound_server_down = true;
  }
  return state;
}

std::optional<std::string> parse_probe_output(int fd) {
  // Owns the descriptor, so it is closed on every return, the early ones included.
  process::Fd owned(fd);
  std::string buf(kReadBuffer, '\0');
  std::string line;
  for (;;) {
    const auto n = io::Read(fd, buf.data(), buf.size());
    if (!n) return std::nullopt;
    // A read of zero bytes marks the end of the output.
    const bool end = *n == 0;
    std::string_view piece(buf.data(), *n);
    // Runs while bytes remain, or once more at the end so a final line without "\n" is still
    // checked.
    while (!piece.empty() || (end && !line.empty())) {
      std::size_t nl = piece.find('\n');
      // With no newline, substr takes the whole piece, carrying a partial line into the next read.
      line.append(piece.substr(0, nl));
      // The line is incomplete and more input may come, so wait for the next read.
      if (nl == std::string_view::npos && !end) break;
      // At the end without a newline everything is consumed, so the leftover line is processed as
      // the last one.
      piece.remove_prefix(nl == std::string_view::npos ? piece.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!text::ValidUTF8(line)) return std::nullopt;
      // For example, "screen_audio=missing microphone=denied" is returned. A line with only one of
      // the two markers is dropped and scanning continues.
      if (line.find("screen_audio=") != std::string::npos && line.find("microphone=") != std::string::npos) {
        return line;
      }
      line.clear();
    }
    if (end) return std::nullopt;
  }
}

std::optional<PermissionState> PermissionProbe::probe(const std::vector<std::string>& args,
                                                      std::chrono::nanoseconds timeout) const {
  // Spawn failures are logged with only the error kind.
  auto spawned = supervisor::engine::spawn_child(capture_path, args);
  if (!spawned) {
    el::write(*log, el::Level::Warn, "permissions.spawn_failed",
              {el::field_id("err_kind", supervisor::err_kind(spawned.error()))});
    return std::nullopt;
  }
  supervisor::ChildProcess child = std::move(*spawned);
  // Its standard error is never read.
  child.proc->Stderr().Close();
  // Shared by the caller and the reader thread, so whichever finishes last keeps the channel
  // alive.
  auto answer = std::make_shared<Channel<std::string>>();
  try {
    // The reader gets the raw descriptor. Ownership is released only after the thread has started,
    // so if starting it throws, the child's handle still owns and closes the pipe.
    NamedThread("perms-read", [answer, fd = child.proc->Stdout().Get()] {
      if (std::optional<std::string> line = parse_probe_output(fd)) answer->send(std::move(*line));
      answer->close_sending();
    }).detach();
    (void)child.proc->Stdout().Release();
  } catch (const std::system_error&) {
    // Without a reader there is no answer; the child goes with its handle.
    return std::nullopt;
  }
  // Blocks until the line arrives, the reader closes the channel, or `timeout` passes.
  std::optional<std::string> line =
      answer->recv_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  // The caller stops listening here; a line the reader finds later is never used.
  answer->close_receiving();
  if (!line) el::write(*log, el::Level::Warn, "permissions.no_answer");
  // An answered probe gets reap_wait (45 s by default) to exit by itself; an unanswered one gets
  // none.
  const std::chrono::nanoseconds wait = line ? reap_wait : 0ns;
  try {
    // The child is moved into a shared_ptr so the thread's lambda can be copied; the reaper moves
    // it back out.
    auto shared = std::make_shared<supervisor::ChildProcess>(std::move(child));
    NamedThread("perms-reap", [shared, wait] { reap(std::move(*shared), wait); }).detach();
  } catch (const std::system_error&) {
    // The child goes with its handle, which kills and collects it.
  }
  if (!line) return std::nullopt;
  return parse_permission_line(*line);
}

PermissionState PermissionProbe::probe_status() const {
  // An unanswered status probe yields the defaults: screen false, microphone Unknown, sound server
  // not marked down.
  return probe({"--doctor"}, status_timeout).value_or(PermissionState{});
}

PermissionState PermissionProbe::probe_request(std::string_view which) const {
  // Without an answer a fresh --doctor probe runs, so the call can take request_timeout plus
  // status_timeout (600 s + 10 s by default).
  if (auto state = probe({"--request", std::string(which)}, request_timeout)) return *state;
  return probe_status();
}

FirstRunFlags read_first_run(const std::string& data_folder, std::string_view build_stamp) {
  const std::string path = data_folder + "/first-run.json";
  // A folder or file that cannot be opened gives the all-false defaults.
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const auto n = io::Read(fd.Get(), buf, sizeof buf);
    if (!n) return {};
    if (*n == 0) break;
    text.append(buf, *n);
    // Checked after each append, so reading stops soon after the size passes 1 MiB.
    if (text.size() > kMaxStateFile) return {};
  }
  if (!text::ValidUTF8(text)) return {};
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return {};
  // Only a JSON true counts; "yes" or 1 read as false.
  auto is_true = [&](std::string_view key) {
    const json::Value* m = v->FindExact(key);
    return m != nullptr && m->IsBool() && m->AsBool();
  };
  const json::Value* build = v->FindExact("build");
  // A missing or non-string build reads as empty, which matches only an empty build_stamp.
  const std::string_view written =
      build != nullptr && build->IsString() ? std::string_view(build->Str()) : "";
  FirstRunFlags flags;
  flags.language_default_done = is_true("language_default_done");
  // The language flag is honoured for any build, but screen_requested only for the build that
  // wrote it.
  flags.screen_requested = written == build_stamp && is_true("screen_requested");
  return flags;
}

Status write_first_run(const std::string& data_folder, std::string_view build_stamp,
                       const FirstRunFlags& flags) {
  json::Writer w(json::Writer::Options{.minimal_escaping = true});
  // The keys are written in this fixed order; the test compares the exact bytes.
  w.BeginObject()
      .Key("build")
      .String(build_stamp)
      .Key("language_default_done")
      .Bool(flags.language_default_done)
      .Key("screen_requested")
      .Bool(flags.screen_requested)
      .EndObject()
      .Append("\n");
  store::OSFS fs;
  if (auto st = store::WriteFile(fs, data_folder + "/first-run.json", w.str()); !st) {
    // The store error is wrapped under "permissions" for the caller.
    return Fail(Error::Wrap("permissions", st.error()));
  }
  return {};
}

FirstRunFlags read_shared_state(FirstRunState& state) {
  std::lock_guard lock(state.mu);
  // The file is read only while the cache is empty. After the first load, or after a screen
  // request, the cached values are returned without rereading the file.
  if (!state.screen_requested) {
    FirstRunFlags f = read_first_run(state.data_folder, state.build_stamp);
    state.screen_requested = f.screen_requested;
    state.language_default_done = f.language_default_done;
  }
  return FirstRunFlags{*state.screen_requested, state.language_default_done};
}

ConsentValues read_consent_settings(supervisor::EngineHandle& engine, ConsentSettings& cache) {
  // Asked before the lock is taken, so the cache mutex is not held during the engine round trip.
  auto r = engine.request("config.get", json::Value::Object());
  std::lock_guard lock(cache.mu);
  // On a failed request the cache is left untouched and its last values are returned.
  if (r) {
    const json::Value* config = r->IsObject() ? r->FindExact("config") : nullptr;
    const json::Value* ui = config != nullptr && config->IsObject() ? config->FindExact("ui") : nullptr;
    const json::Value* language =
        ui != nullptr && ui->IsObject() ? ui->FindExact("consent_language") : nullptr;
    const json::Value* ask =
        ui != nullptr && ui->IsObject() ? ui->FindExact("ask_before_recording") : nullptr;
    // Cleared first so that a removed or unsupported language also clears the cached one.
    cache.language.reset();
    if (language != nullptr && language->IsString() && config::IsSpokenLanguage(language->Str())) {
      cache.language = language->Str();
    }
    // Only an explicit JSON false turns asking off; a missing or non-boolean value keeps it on.
    cache.ask_before_recording = !(ask != nullptr && ask->IsBool() && !ask->AsBool());
  }
  return ConsentValues{cache.language, cache.ask_before_recording};
}

json::Value status_task(FirstRunState& state, supervisor::EngineHandle& engine, ConsentSettings& consent) {
  const PermissionState probed = state.probe.probe_status();
  const FirstRunFlags flags = read_shared_state(state);
  return result_object(probed, flags.screen_requested, read_consent_settings(engine, consent));
}

json::Value request_task(std::string_view which, FirstRunState& state, supervisor::EngineHandle& engine,
                         ConsentSettings& consent) {
  if (which == "screen") {
    // Remembered before the system is asked, so the page says "requested" even when asking fails.
    std::lock_guard lock(state.mu);
    // When the cache is not loaded yet, the language flag is taken from the file so the write
    // below keeps it.
    if (!state.screen_requested) {
      state.language_default_done =
          read_first_run(state.data_folder, state.build_stamp).language_default_done;
    }
    // Set before the write, so a failed save still shows "requested" for the rest of this run.
    state.screen_requested = true;
    if (!write_first_run(state.data_folder, state.build_stamp,
                         FirstRunFlags{true, state.language_default_done})) {
      el::write(*state.log, el::Level::Warn, "permissions.state_not_saved");
    }
  }
  // The lock belongs to the block above and is already released, so the probe (up to
  // request_timeout) runs without holding it.
  el::write(*state.log, el::Level::Info, "permissions.request", {el::field_id("which", which)});
  const PermissionState probed = state.probe.probe_request(which);
  const FirstRunFlags flags = read_shared_state(state);
  return result_object(probed, flags.screen_requested, read_consent_settings(engine, consent));
}

}  // namespace quillon::permissions
