#pragma once
// The structured log: one compact JSON object per line with a fixed head (ts, level, proc, event,
// session) and typed fields. Keys, event names and string values are short identifiers, so a line
// never carries free text (paths, messages, transcripts); anything else becomes a fixed marker.
// Output goes to standard error until SetFile switches it to a size-limited rotating file. The
// engine and the capture program log with the defaults; the shell's event log is a Logger with
// its own options (WithMinimalEscaping, WithEventNameLimit).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error/error.h"

namespace quillon::logx {

// Levels as written: 0 "debug", 1 "info", 2 "warn", 3 "error"; any other value is written "error".
enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class Field;

Field Int(std::string_view key, std::int64_t value);
Field Bool(std::string_view key, bool value);
// Key followed by "_ms", value in whole milliseconds truncated toward zero.
template <class Rep, class Period>
Field Dur(std::string_view key, std::chrono::duration<Rep, Period> d);
// The value must be an identifier (1-64 of A-Z a-z 0-9 _ . : -), else "[invalid]" is written.
Field Token(std::string_view key, std::string_view value);
Field Kind(std::string_view value);
// "err_type" with the error's type name; "nil" when there is no error.
Field ErrType(const quillon::Error* err);
Field ErrType(const quillon::Error& err);
Field ErrType(const std::optional<quillon::Error>& err);
// The session field, written right after "event" whatever its place in the list.
Field Session(std::string_view id);
// A string value written as it is (escaped), without Token's identifier check: free text, as the
// shell's event log writes it (its text fields).
Field Text(std::string_view key, std::string_view value);

// One field of a line. Only the constructors above make one, so every key and string value has
// passed its check.
class Field {
 public:
  enum class FieldKind { Integer, Boolean, String, Session };

  const std::string& key() const { return key_; }
  FieldKind kind() const { return kind_; }
  std::int64_t int_value() const { return int_; }
  const std::string& string_value() const { return str_; }

 private:
  Field(FieldKind kind, std::string key, std::int64_t i, std::string s)
      : key_(std::move(key)), kind_(kind), int_(i), str_(std::move(s)) {}

  friend Field Int(std::string_view, std::int64_t);
  friend Field Bool(std::string_view, bool);
  friend Field Token(std::string_view, std::string_view);
  friend Field Session(std::string_view);
  friend Field Text(std::string_view, std::string_view);
  friend Field DurMillis(std::string_view, std::int64_t);

  std::string key_;
  FieldKind kind_;
  std::int64_t int_ = 0;
  std::string str_;
};

// Builds the "<key>_ms" field of Dur; exposed only for the template below.
Field DurMillis(std::string_view key, std::int64_t ms);

template <class Rep, class Period>
Field Dur(std::string_view key, std::chrono::duration<Rep, Period> d) {
  if constexpr (std::chrono::treat_as_floating_point_v<Rep>) {
    const long double ms = std::chrono::duration<long double, std::milli>(d).count();
    // NaN and values beyond the integer range would make the conversion undefined.
    constexpr long double kMax = 9.2e18L;
    if (!(ms == ms)) return DurMillis(key, 0);
    if (ms >= kMax) return DurMillis(key, static_cast<std::int64_t>(kMax));
    if (ms <= -kMax) return DurMillis(key, -static_cast<std::int64_t>(kMax));
    return DurMillis(key, static_cast<std::int64_t>(ms));  // truncates toward zero
  } else {
    return DurMillis(
        key, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
}

// Receives each complete line (with its "\n") in one call.
using Writer = std::function<void(std::string_view line)>;
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

class Option {
 public:
  struct Settings {
    Writer writer;
    ClockFunc clock;
    bool minimal_escaping = false;
    std::size_t event_name_limit = 64;  // bytes; 0: no limit
    bool strict_rotation = false;
  };
  explicit Option(std::function<void(Settings&)> apply) : apply_(std::move(apply)) {}
  void Apply(Settings& s) const { apply_(s); }

 private:
  std::function<void(Settings&)> apply_;
};

// Replaces the default output (standard error).
Option WithWriter(Writer w);
// Replaces the wall clock used for "ts" (tests).
Option WithClock(ClockFunc clock);
// Strings escape only '"', '\\' and control characters, instead of the protocol output's escaping
// (which also escapes < > & U+2028 U+2029).
Option WithMinimalEscaping();
// The longest valid event name in bytes (64 unless set; 0: no limit).
Option WithEventNameLimit(std::size_t bytes);
// A rotation fails when an older generation cannot move: the line is lost and counted, and
// nothing older is given up. Without it, failed renames are ignored and the file always rotates.
Option WithStrictRotation();

// 5 MiB: the file limit used when SetFile is given 0 or less.
inline constexpr std::int64_t kDefaultFileLimit = 5'242'880;

class Logger {
 public:
  Logger(std::string proc, std::span<const Option> options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view event, std::initializer_list<Field> fields = {});
  void Log(Level level, std::string_view event, std::span<const Field> fields);
  void Info(std::string_view event, std::initializer_list<Field> fields = {});
  void Info(std::string_view event, std::span<const Field> fields);
  void Warn(std::string_view event, std::initializer_list<Field> fields = {});
  void Warn(std::string_view event, std::span<const Field> fields);
  void Error(std::string_view event, std::initializer_list<Field> fields = {});
  void Error(std::string_view event, std::span<const Field> fields);

  // Logs `event` at level error with one field "panic_type": the crash value's type name. The
  // exception's message is never logged.
  void Recovered(std::string_view event, std::exception_ptr crash);

  // Switches output to the rotating file folder/name (".1" and ".2" keep the older generations).
  // limit <= 0 means kDefaultFileLimit. On failure the previous output stays.
  quillon::Status SetFile(std::string_view folder, std::string_view name, std::int64_t limit);
  // Detaches and closes the file; later lines go to the default output again.
  quillon::Status Close();
  // Lines the file lost because opening, rotating or writing failed (each is retried at the next
  // line).
  std::uint32_t FailedWrites() const;

 private:
  struct RotatingFile;

  void WriteLocked(std::string_view line);

  void AppendString(std::string& line, std::string_view s) const;

  const std::string proc_;
  Writer writer_;
  ClockFunc clock_;
  bool minimal_escaping_ = false;
  std::size_t event_name_limit_ = 64;
  bool strict_rotation_ = false;
  mutable std::mutex mu_;
  std::unique_ptr<RotatingFile> file_;
  std::uint32_t failed_writes_ = 0;
};

template <class... Opts>
requires(std::is_same_v<std::remove_cvref_t<Opts>, Option>&&...) std::shared_ptr<Logger> New(
    std::string_view proc, Opts&&... options) {
  const std::vector<Option> opts{std::forward<Opts>(options)...};
  return std::make_shared<Logger>(std::string(proc), std::span<const Option>(opts));
}

// Pieces of the log files, shared with the shell's capped stderr logs.

// The folder and its missing parents, each created 0700.
quillon::Status MakeFolders(const std::string& folder);
// Opens a log file for appending (created 0600, never through a link at the path, close-on-exec),
// narrows wider rights to owner read/write and reports its size.
quillon::Status OpenLogFile(const std::string& path, int& fd_out, std::int64_t& size_out);

}  // namespace quillon::logx
