/*
 * Builds each log line as one JSON object in a string and hands it, whole, either to the
 * configured writer or to a rotating file. The field constructors run keys and values through the
 * checks below before a Field exists, so Logger::Log only has to order and escape them: session
 * fields first, then the rest in list order. Options are folded into one Settings value in the
 * constructor. A single mutex covers the clock call, line building, the choice of output and the
 * failure counter. SetFile and Close build or destroy the RotatingFile outside that mutex and only
 * swap the pointer under it.
 */
#include "core/logx/logx.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "common/io/io.h"
#include "common/json/json.h"

namespace quillon::logx {
namespace {

constexpr std::string_view kInvalidValue = "[invalid]";
constexpr std::string_view kInvalidKey = "x_invalid";
constexpr std::string_view kInvalidEvent = "invalid_event";

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A key is 1 to 32 bytes: a lowercase ASCII letter first, then lowercase letters, digits or '_'.
// Any non-ASCII byte fails, so keys can be appended without escaping.
bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > 32 || !IsLower(k[0])) return false;
  for (char c : k) {
    if (!IsLower(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

// ^[a-z][a-z0-9_.]*$ of at most `limit` bytes (0: any length).
bool ValidEvent(std::string_view e, std::size_t limit) {
  // With the default limit of 64, "e" followed by 63 bytes passes and one more byte fails; a limit
  // of 0 skips only the length test.
  if (e.empty() || (limit > 0 && e.size() > limit) || !IsLower(e[0])) return false;
  for (char c : e) {
    if (!IsLower(c) && !IsDigit(c) && c != '_' && c != '.') return false;
  }
  return true;
}

// Only 1 to 64 bytes of A-Z a-z 0-9 _ . : - pass, so multibyte UTF-8 such as "é" is rejected.
bool ValidIdentifier(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok =
        IsLower(c) || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Reserved(std::string_view k) {
  return k == "ts" || k == "level" || k == "proc" || k == "event" || k == "session";
}

std::string Identifier(std::string_view v) {
  return ValidIdentifier(v) ? std::string(v) : std::string(kInvalidValue);
}

// Falls back to the raw mangled name when demangling fails, and frees the malloc'd buffer that
// __cxa_demangle returns.
std::string Demangle(const char* mangled) {
  if (mangled == nullptr) return "unknown";
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string s(out);
  std::free(out);
  return s;
}

void WriteFd(int fd, std::string_view line) { (void)io::Write(fd, line); }

// The key as written: ^[a-z][a-z0-9_]{0,31}$ stays, the reserved head keys (ts, level, proc,
// event, session) get "x_" in front, anything else becomes "x_invalid".
std::string FieldKey(std::string_view k) {
  // Validity is checked before the reserved names, so "x_" is only ever put in front of a valid
  // key, and the prefixed result is not checked again.
  if (!ValidKey(k)) return std::string(kInvalidKey);
  if (Reserved(k)) return "x_" + std::string(k);
  return std::string(k);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    default:
      return "error";
  }
}

// Milliseconds are floored, so times before 1970 stay right.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Integer division truncates toward zero, so negative times need the correction below. Example:
  // -1500 µs floors to -2 ms, giving secs 0 and frac -2, which becomes secs -1 and frac 998,
  // written 1969-12-31T23:59:59.998Z.
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

// O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symlink, which
// leaves the link's target untouched.
Status OpenLogFile(const std::string& path, int& fd_out, std::int64_t& size_out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "logx: open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "logx: stat " + path));
  }
  // The mask 0177 covers owner execute plus every group and other bit, so 0644 becomes 0600. A
  // narrower file such as 0400 has none of these bits set and is left alone.
  if ((st.st_mode & 0177) != 0 && ::fchmod(fd, st.st_mode & 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "logx: chmod " + path));
  }
  fd_out = fd;
  size_out = static_cast<std::int64_t>(st.st_size);
  return {};
}

// Folders already there are left as they are.
Status MakeFolders(const std::string& folder) {
  if (folder.empty()) return Fail(Error("logx: empty log folder"));
  // Each search starts at pos+1, so a leading '/' never forms a part of its own. For "/a/b" the
  // parts are "/a" and then "/a/b". For "a//b" the middle part "a/" is skipped because it ends in
  // '/'.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    const std::string part = folder.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(Error::FromErrno(e == EEXIST ? ENOTDIR : e, "logx: mkdir " + part));
  }
  return {};
}

Field Int(std::string_view key, std::int64_t value) {
  return Field(Field::FieldKind::Integer, FieldKey(key), value, {});
}

Field Bool(std::string_view key, bool value) {
  return Field(Field::FieldKind::Boolean, FieldKey(key), value ? 1 : 0, {});
}

// The suffix is added before FieldKey runs, so "_ms" counts toward the 32-byte limit: a 30-byte
// key becomes "x_invalid".
Field DurMillis(std::string_view key, std::int64_t ms) {
  std::string k(key);
  k += "_ms";
  return Field(Field::FieldKind::Integer, FieldKey(k), ms, {});
}

Field Token(std::string_view key, std::string_view value) {
  return Field(Field::FieldKind::String, FieldKey(key), 0, Identifier(value));
}

Field Kind(std::string_view value) { return Token("kind", value); }

Field ErrType(const quillon::Error* err) {
  return Token("err_type", err == nullptr ? std::string_view("nil") : err->TypeName());
}
Field ErrType(const quillon::Error& err) { return ErrType(&err); }
Field ErrType(const std::optional<quillon::Error>& err) { return ErrType(err.has_value() ? &*err : nullptr); }

// The key is fixed rather than run through FieldKey; Log writes the literal "session" for this
// kind.
Field Session(std::string_view id) { return Field(Field::FieldKind::Session, "session", 0, Identifier(id)); }

Field Text(std::string_view key, std::string_view value) {
  return Field(Field::FieldKind::String, FieldKey(key), 0, std::string(value));
}

Option WithWriter(Writer w) {
  return Option([w = std::move(w)](Option::Settings& s) { s.writer = w; });
}

Option WithClock(ClockFunc clock) {
  return Option([c = std::move(clock)](Option::Settings& s) { s.clock = c; });
}

Option WithMinimalEscaping() {
  return Option([](Option::Settings& s) { s.minimal_escaping = true; });
}

Option WithStrictRotation() {
  return Option([](Option::Settings& s) { s.strict_rotation = true; });
}

Option WithEventNameLimit(std::size_t bytes) {
  return Option([bytes](Option::Settings& s) { s.event_name_limit = bytes; });
}

// Holds the open descriptor and a running byte count used to decide on rotation. Its methods run
// only with the logger's mutex held.
struct Logger::RotatingFile {
  std::string path;
  std::int64_t limit = kDefaultFileLimit;
  int fd = -1;  // -1 after a failed reopen; retried at the next line
  std::int64_t size = 0;
  bool strict = false;  // WithStrictRotation

  ~RotatingFile() {
    if (fd >= 0) ::close(fd);
  }

  bool Reopen() {
    int fd_new = -1;
    std::int64_t size_new = 0;
    if (!OpenLogFile(path, fd_new, size_new)) return false;
    fd = fd_new;
    size = size_new;
    return true;
  }

  // Moves the file to ".1" and ".1" to ".2". By default a generation that cannot move is
  // ignored (an older generation may be lost or kept too long). With strict rotation nothing older
  // is given up: the line is lost instead and the rotation is tried again at the next line.
  bool Rotate() {
    ::close(fd);
    // The descriptor is cleared before any rename, so if the rotation fails, the next Write goes
    // through Reopen.
    fd = -1;
    const std::string one = path + ".1";
    const std::string two = path + ".2";
    if (strict) {
      struct stat st {};
      // A missing ".1" counts as nothing to move. In strict mode, if ".2" is an occupied folder,
      // the rename fails and fd stays -1. The next line then reopens the old, still full file and
      // tries the same rotation again.
      if (::lstat(one.c_str(), &st) == 0 && ::rename(one.c_str(), two.c_str()) != 0) return false;
      if (::rename(path.c_str(), one.c_str()) != 0) return false;
    } else {
      (void)::unlink(two.c_str());
      (void)::rename(one.c_str(), two.c_str());
      (void)::rename(path.c_str(), one.c_str());
    }
    return Reopen();
  }

  // False when the line was lost.
  bool Write(std::string_view line) {
    if (fd < 0 && !Reopen()) return false;
    const auto len = static_cast<std::int64_t>(line.size());
    // The size > 0 test lets a line longer than the limit go whole into an empty file instead of
    // rotating forever. Example: with limit 100, 60 bytes present and an 80-byte line, 140 > 100,
    // so the file rotates first.
    if (size > 0 && size + len > limit && !Rotate()) return false;
    const auto n = io::Write(fd, line);
    if (n) size += static_cast<std::int64_t>(*n);
    return n && static_cast<std::int64_t>(*n) == len;
  }
};

Logger::Logger(std::string proc, std::span<const Option> options) : proc_(std::move(proc)) {
  Option::Settings s;
  for (const Option& o : options) o.Apply(s);
  writer_ = s.writer ? std::move(s.writer) : Writer([](std::string_view line) { WriteFd(2, line); });
  clock_ = s.clock ? std::move(s.clock) : ClockFunc([] { return std::chrono::system_clock::now(); });
  minimal_escaping_ = s.minimal_escaping;
  event_name_limit_ = s.event_name_limit;
  strict_rotation_ = s.strict_rotation;
}

void Logger::AppendString(std::string& line, std::string_view s) const {
  if (minimal_escaping_) {
    json::AppendMinimalString(line, s);
  } else {
    json::AppendString(line, s, true);
  }
}

Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view event, std::initializer_list<Field> fields) {
  Log(level, event, std::span<const Field>(fields.begin(), fields.size()));
}

void Logger::Log(Level level, std::string_view event, std::span<const Field> fields) {
  // Debug and negative levels return before any validation or locking.
  if (static_cast<int>(level) < static_cast<int>(Level::Info)) return;
  if (!ValidEvent(event, event_name_limit_)) event = kInvalidEvent;

  // The clock is read under the lock, so ts values follow the order in which lines are written.
  std::lock_guard lock(mu_);
  std::string line;
  line.reserve(160);
  line += "{\"ts\":\"";
  AppendTimestamp(line, clock_());
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"proc\":";
  AppendString(line, proc_);
  line += ",\"event\":\"";
  line += event;  // passed the event check: nothing to escape
  line += '"';
  // The first pass writes every session field right after "event", so a Session's place in the
  // list never matters. Two sessions give two "session" keys in list order.
  for (const Field& f : fields) {
    if (f.kind() != Field::FieldKind::Session) continue;
    line += ",\"session\":";
    AppendString(line, f.string_value());
  }
  for (const Field& f : fields) {
    if (f.kind() == Field::FieldKind::Session) continue;
    line += ",\"";
    line += f.key();  // keys passed the key check: nothing to escape
    line += "\":";
    switch (f.kind()) {
      case Field::FieldKind::Integer:
        fmt::format_to(std::back_inserter(line), "{}", f.int_value());
        break;
      case Field::FieldKind::Boolean:
        line += f.int_value() != 0 ? "true" : "false";
        break;
      default:
        AppendString(line, f.string_value());
        break;
    }
  }
  line += "}\n";
  // mu_ is still held here, so the writer is never called by two threads at once.
  WriteLocked(line);
}

void Logger::WriteLocked(std::string_view line) {
  // While a file is set the writer is bypassed, and a lost line is only counted, never sent to
  // another output.
  if (file_) {
    if (!file_->Write(line)) ++failed_writes_;
  } else {
    writer_(line);
  }
}

void Logger::Info(std::string_view e, std::initializer_list<Field> f) { Log(Level::Info, e, f); }
void Logger::Info(std::string_view e, std::span<const Field> f) { Log(Level::Info, e, f); }
void Logger::Warn(std::string_view e, std::initializer_list<Field> f) { Log(Level::Warn, e, f); }
void Logger::Warn(std::string_view e, std::span<const Field> f) { Log(Level::Warn, e, f); }
void Logger::Error(std::string_view e, std::initializer_list<Field> f) { Log(Level::Error, e, f); }
void Logger::Error(std::string_view e, std::span<const Field> f) { Log(Level::Error, e, f); }

// An exception_ptr can only be inspected by rethrowing it. Catching std::exception by reference
// lets typeid report its dynamic type; any other thrown value is named through the ABI's current
// exception type.
void Logger::Recovered(std::string_view event, std::exception_ptr crash) {
  std::string type = "nil";
  if (crash) {
    try {
      std::rethrow_exception(crash);
    } catch (const std::exception& e) {
      type = Demangle(typeid(e).name());
    } catch (...) {
      const std::type_info* t = abi::__cxa_current_exception_type();
      type = t != nullptr ? Demangle(t->name()) : "unknown";
    }
  }
  // The name passes through Token, so a demangled name with characters outside the identifier set,
  // such as template arguments, is written as "[invalid]".
  Log(Level::Error, event, {Token("panic_type", type)});
}

// The new file is fully opened before the lock is taken, and any failure returns early, so file_
// and the current output are unchanged.
Status Logger::SetFile(std::string_view folder, std::string_view name, std::int64_t limit) {
  const std::string dir(folder);
  if (auto st = MakeFolders(dir); !st) return st;
  auto f = std::make_unique<RotatingFile>();
  f->path = dir + "/" + std::string(name);
  f->limit = limit > 0 ? limit : kDefaultFileLimit;
  f->strict = strict_rotation_;
  if (auto st = OpenLogFile(f->path, f->fd, f->size); !st) return st;
  {
    std::lock_guard lock(mu_);
    std::swap(file_, f);
  }
  return {};  // the previous file, now in f, is closed here, outside the mutex
}

std::uint32_t Logger::FailedWrites() const {
  std::lock_guard lock(mu_);
  return failed_writes_;
}

// Later lines see no file and go to the writer again. A second Close finds a null pointer and
// returns success.
Status Logger::Close() {
  std::unique_ptr<RotatingFile> f;
  {
    std::lock_guard lock(mu_);
    std::swap(file_, f);
  }
  if (!f || f->fd < 0) return {};
  // Clearing fd first keeps the RotatingFile destructor from closing the descriptor a second time.
  const int fd = std::exchange(f->fd, -1);
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "logx: close " + f->path));
  return {};
}

}  // namespace quillon::logx
