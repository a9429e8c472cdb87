#pragma once
// The shell's structured event log, shell.log, shared by every shell thread, and the capped logs
// that keep what each child program writes to its standard error.
//
// shell.log has the line format of the engine's log (ts, level, proc "shell", event, session, then
// the event's fields) and rotates at 5 MiB into shell.log.1 and shell.log.2. Nothing a caller does
// can fail: a line that cannot be written is counted and lost, and the next event tries again.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "core/logx/logx.h"

namespace quillon::eventlog {

using Level = logx::Level;

struct Field {
  enum class Kind : std::uint8_t { Integer, Boolean, Text, Session };
  std::string key;  // already validated (field_key)
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  bool boolean = false;
  std::string text;
};

// The key to write for `name`: lower-case snake case of 1 to 32 bytes stays, a reserved head key
// gets "x_" in front, anything else becomes "x_invalid".
std::string field_key(std::string_view name);
Field int_field(std::string_view key, std::int64_t value);
Field bool_field(std::string_view key, bool value);
Field text_field(std::string_view key, std::string_view value);
// Written as "session" right after "event".
Field session_field(std::string_view id);
// A text field for an identifier (a kind, reason, version...): "[invalid]" unless the value is 1
// to 64 bytes of A-Z a-z 0-9 - . : _
Field field_id(std::string_view key, std::string_view value);
bool has_invalid_token_char(std::string_view text);
// "<name>_ms" in whole milliseconds (truncated).
Field millis_field(std::string_view name, std::chrono::nanoseconds d);

std::string json_string(std::string_view text);
std::string rotated_name(std::string_view path, int n);

inline constexpr std::uint64_t kMaxLogSize = 5'242'880;

class EventLog {
 public:
  // A log that accepts every event and writes nothing.
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Lines lost because opening, rotating or writing failed.
  std::uint32_t failed_writes() const;

 private:
  friend std::shared_ptr<EventLog> create(const std::string& logs_folder);
  friend Status open(EventLog& log);
  friend void write(EventLog& log, Level level, std::string_view event, std::span<const Field> fields);
  Status rotate_locked();

  const std::string proc_ = "shell";
  mutable std::mutex mu_;
  std::optional<std::string> path_;
  std::uint64_t max_size_ = kMaxLogSize;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  std::uint32_t failed_writes_ = 0;
  std::uint8_t min_level_ = 1;
};

// The log over <logs_folder>/shell.log; the folder is created (0700) with its parents. When the
// folder or the file cannot be set up the log writes nothing, ever.
std::shared_ptr<EventLog> create(const std::string& logs_folder);
// (Re)opens the file for appending (0600, no link followed) and takes its size; on failure the log
// is left as it was.
Status open(EventLog& log);
void write(EventLog& log, Level level, std::string_view event, std::span<const Field> fields);
inline void write(EventLog& log, Level level, std::string_view event,
                  std::initializer_list<Field> fields = {}) {
  write(log, level, event, std::span<const Field>(fields.begin(), fields.size()));
}

inline constexpr std::uint64_t kHelperLogCap = 262'144;

// The capped stderr log of one child program, shared by every instance of that child. Never
// rotated or truncated: once full, every further line is only counted.
struct HelperLog {
  HelperLog() = default;
  ~HelperLog();
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  std::mutex mu;
  std::uint64_t cap = 0;  // 0 when the file could not be opened: every line is dropped
  std::uint64_t size = 0;
  std::uint64_t dropped = 0;  // bytes of lines not written, each with its newline
  int fd = -1;
};

// <folder>/<name>, opened for appending; the folder is created (0700) with its parents.
Result<std::shared_ptr<HelperLog>> open_helper_log(const std::string& folder, std::string_view name);

}  // namespace quillon::eventlog
