#pragma once
// The shell's structured event log, shell.log, shared by every shell thread, and the capped logs
// that keep what each child program writes to its standard error.
//
// shell.log is a logx::Logger: the engine's line format (ts, level, proc "shell", event, session,
// then the event's fields) with strings escaped minimally and event names of any length, rotating
// at 5 MiB into shell.log.1 and shell.log.2. Nothing a caller does can fail: a line that cannot be
// written is counted and lost, and the next event tries again.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "core/logx/logx.h"

namespace quillon::eventlog {

using Level = logx::Level;
using Field = logx::Field;
using EventLog = logx::Logger;

inline Field int_field(std::string_view key, std::int64_t value) { return logx::Int(key, value); }
inline Field bool_field(std::string_view key, bool value) { return logx::Bool(key, value); }
inline Field text_field(std::string_view key, std::string_view value) { return logx::Text(key, value); }
// Written as "session" right after "event".
inline Field session_field(std::string_view id) { return logx::Session(id); }
// A text field for an identifier (a kind, reason, version...): "[invalid]" unless the value is 1
// to 64 bytes of A-Z a-z 0-9 - . : _
inline Field field_id(std::string_view key, std::string_view value) { return logx::Token(key, value); }
// "<name>_ms" in whole milliseconds (truncated).
inline Field millis_field(std::string_view name, std::chrono::nanoseconds d) { return logx::Dur(name, d); }

inline constexpr std::uint64_t kMaxLogSize = logx::kDefaultFileLimit;

// The log over <logs_folder>/shell.log; the folder is created (0700) with its parents. When the
// folder or the file cannot be set up the log writes nothing, ever.
std::shared_ptr<EventLog> create(const std::string& logs_folder);
inline void write(EventLog& log, Level level, std::string_view event, std::span<const Field> fields) {
  log.Log(level, event, fields);
}
inline void write(EventLog& log, Level level, std::string_view event,
                  std::initializer_list<Field> fields = {}) {
  log.Log(level, event, fields);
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
