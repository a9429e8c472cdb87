#pragma once
// The recording of one capture program process: from capture.start to capture.stopped. The
// recorder checks the folder, the free space and the permissions, creates the session folder and
// takes its capture lock, starts the capture library, guards the recording (warnings, disk,
// permissions, sleep), and at the end stops the library, finishes meta.json, checks the tracks and
// releases everything it holds.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "capture/source.h"
#include "core/logx/logx.h"
#include "core/store/store.h"

namespace quillon::capture {

inline constexpr std::uint64_t kMinStartBytes = 2'500'000'000;  // free space to start
inline constexpr std::uint64_t kStopBytes = 500'000'000;        // a recording stops below this
inline constexpr std::uint64_t kLowBytes = 1'500'000'000;       // disk checks every 5 s below this
inline constexpr std::int64_t kReserveBytes = 1'048'576;
inline constexpr std::int64_t kRecorderLogLimit = 1'048'576;

using FreeBytesFunc = std::function<Result<std::uint64_t>(const std::string& path)>;

// Empty members take their defaults in the constructor.
struct Config {
  std::shared_ptr<store::FS> FS;                                            // store::OSFS
  std::shared_ptr<store::Clock> Clock;                                      // store::RealClock
  std::shared_ptr<capture::Source> Source;                                  // required
  std::shared_ptr<capture::Power> Power;                                    // NoPower
  std::string AppVersion;                                                   // written into session.json
  FreeBytesFunc FreeBytes;                                                  // store::FreeBytes
  std::function<void(std::string_view method, json::Value params)> Notify;  // drops
  std::shared_ptr<logx::Logger> Log;                                        // "capture" on standard error
  std::function<void()> OnEnd;  // nothing; called once when the recording has ended
};

// The event kind of a library log line ("" when the line has none), and the user's text of a kind.
std::string_view eventKind(std::string_view line);
std::string_view warningText(std::string_view kind);

// Whether a track of `track_s` seconds that started `start_offset` seconds into a recording of
// `recording_s` seconds misses more than 10 s and more than 5 % of what it should cover.
bool trackShort(double recording_s, double start_offset, double track_s);
// Appends `texts` to the "warnings" of the meta.json at `path`, keeping every other member.
Status appendMetaWarnings(store::FS& fs, const std::string& path, const std::vector<std::string>& texts);
// The length in seconds of a linear-PCM CAF file, from its headers only.
Result<double> cafSeconds(const std::string& path);
// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string formatUTCSeconds(store::Time t);

class Recorder {
 public:
  explicit Recorder(Config cfg);
  // Waits for the tasks the recorder started; a recording must have ended (or never begun).
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The user's home folder from hello, for the folder checks.
  void SetHome(std::string home);
  // The id of the session being recorded, "" before one exists.
  std::string SessionID();

  // capture.start with checked parameters: the new session's id, or the protocol error to answer.
  Result<std::string> Start(const std::string& recordings_dir, const store::CaptureOptions& options);
  // Ends the recording (or the recorder, when nothing records) for `reason`, adding `message` to
  // meta.json's warnings when it is not empty; returns once the recording has ended.
  void stop(std::string_view reason, std::string_view message);
  // The system-sleep handler: stops the recording and waits for that at most 20 s.
  void sleepStop();

  // Finishes a meta.json the library could not finish; true when it is final afterwards.
  bool finishMeta(const store::Session& s, std::string_view message, std::int64_t reserve_kb);
  // Warns in meta.json about tracks clearly shorter than the recording.
  void checkTracks(const store::Session& s);

 private:
  enum class Phase { idle, starting, recording, stopping, closed };
  struct Watch;
  class sessionLog;
  struct Prepared;

  Result<Prepared> prepare(const std::string& recordings_dir, const std::string& home,
                           const store::CaptureOptions& options);
  Result<std::string> checkDir(const std::string& recordings_dir, const std::string& home);
  Status checkPermissions();
  std::string makeReserve(const store::Session& s);
  void startFailed(const std::optional<store::Session>& s);
  void finish(std::string_view reason, const std::optional<store::Session>& s);

  void watchEvents(std::shared_ptr<Watch> w);
  void watchDisk(std::string folder, std::shared_ptr<Watch> w);
  void watchPermissions(std::shared_ptr<Watch> w);
  // Runs `fn` on a named task of its own, joined when the recorder goes.
  void spawn(std::string_view name, std::function<void()> fn);

  Config cfg_;

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::string home_;
  Phase phase_ = Phase::idle;
  std::string pendingStop_;
  bool done_ = false;
  std::optional<store::Session> sess_;
  store::Lock lock_;
  std::shared_ptr<sessionLog> rlog_;
  std::shared_ptr<Watch> watch_;
  std::string reserve_;
  std::function<void()> release_;
  std::function<void()> unwatch_;
  std::once_flag endOnce_;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace quillon::capture
