#include "shell/eventlog/eventlog.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/io/io.h"
#include "common/json/json.h"

namespace quillon::eventlog {
namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string field_key(std::string_view name) { return logx::FieldKey(name); }

namespace {

Field make_field(std::string key, Field::Kind kind) {
  Field f;
  f.key = std::move(key);
  f.kind = kind;
  return f;
}

}  // namespace

Field int_field(std::string_view key, std::int64_t value) {
  Field f = make_field(field_key(key), Field::Kind::Integer);
  f.integer = value;
  return f;
}

Field bool_field(std::string_view key, bool value) {
  Field f = make_field(field_key(key), Field::Kind::Boolean);
  f.boolean = value;
  return f;
}

Field text_field(std::string_view key, std::string_view value) {
  Field f = make_field(field_key(key), Field::Kind::Text);
  f.text = value;
  return f;
}

Field session_field(std::string_view id) {
  Field f = make_field("session", Field::Kind::Session);
  f.text = id;
  return f;
}

bool has_invalid_token_char(std::string_view text) { return !logx::IsIdentifier(text); }

Field field_id(std::string_view key, std::string_view value) {
  return text_field(key, has_invalid_token_char(value) ? std::string_view("[invalid]") : value);
}

Field millis_field(std::string_view name, std::chrono::nanoseconds d) {
  std::string key(name);
  key += "_ms";
  // Nanoseconds in 64 bits end long before milliseconds could overflow.
  return int_field(key, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string json_string(std::string_view text) {
  std::string out;
  json::AppendMinimalString(out, text);
  return out;
}

std::string rotated_name(std::string_view path, int n) { return fmt::format("{}.{}", path, n); }

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t EventLog::failed_writes() const {
  std::lock_guard lock(mu_);
  return failed_writes_;
}

std::shared_ptr<EventLog> create(const std::string& logs_folder) {
  auto log = std::make_shared<EventLog>();
  if (!logx::MakeFolders(logs_folder)) return log;
  log->path_ = logs_folder + "/shell.log";
  if (!open(*log)) log->path_.reset();
  return log;
}

Status open(EventLog& log) {
  if (!log.path_) return Fail("eventlog: no log file");
  int fd = -1;
  std::int64_t size = 0;
  if (auto st = logx::OpenLogFile(*log.path_, fd, size); !st) return st;
  if (log.fd_ >= 0) ::close(log.fd_);
  log.fd_ = fd;
  log.size_ = static_cast<std::uint64_t>(size);
  return {};
}

Status EventLog::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  const std::string one = rotated_name(*path_, 1);
  struct stat st {};
  if (::stat(one.c_str(), &st) == 0 && ::rename(one.c_str(), rotated_name(*path_, 2).c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "eventlog: rename " + one));
  }
  if (::rename(path_->c_str(), one.c_str()) != 0) return Fail(Error::FromErrno(errno, "eventlog: rename"));
  return open(*this);
}

void write(EventLog& log, Level level, std::string_view event, std::span<const Field> fields) {
  if (static_cast<int>(level) < log.min_level_) return;
  if (!valid_event_name(event)) event = "invalid_event";

  std::string line = "{\"ts\":\"";
  logx::AppendTimestamp(line, std::chrono::system_clock::now());
  line += "\",\"level\":\"";
  line += logx::LevelName(level);
  line += "\",\"proc\":";
  json::AppendMinimalString(line, log.proc_);
  line += ",\"event\":\"";
  line += event;  // checked above: nothing to escape
  line += '"';
  for (const Field& f : fields) {
    if (f.kind != Field::Kind::Session) continue;
    line += ",\"session\":";
    json::AppendMinimalString(line, f.text);
  }
  for (const Field& f : fields) {
    if (f.kind == Field::Kind::Session) continue;
    line += ',';
    json::AppendMinimalString(line, f.key);
    line += ':';
    switch (f.kind) {
      case Field::Kind::Integer:
        fmt::format_to(std::back_inserter(line), "{}", f.integer);
        break;
      case Field::Kind::Boolean:
        line += f.boolean ? "true" : "false";
        break;
      default:
        json::AppendMinimalString(line, f.text);
    }
  }
  line += "}\n";

  std::lock_guard lock(log.mu_);
  if (!log.path_) return;
  bool ok = log.fd_ >= 0 || open(log).has_value();
  if (ok && log.size_ != 0 && log.size_ + line.size() > log.max_size_) ok = log.rotate_locked().has_value();
  ok = ok && log.fd_ >= 0 && io::WriteAll(log.fd_, line).has_value();
  if (ok) {
    log.size_ += line.size();
  } else {
    ++log.failed_writes_;
  }
}

HelperLog::~HelperLog() {
  if (fd >= 0) ::close(fd);
}

Result<std::shared_ptr<HelperLog>> open_helper_log(const std::string& folder, std::string_view name) {
  if (auto st = logx::MakeFolders(folder); !st) return Fail(st.error());
  auto log = std::make_shared<HelperLog>();
  std::int64_t size = 0;
  if (auto st = logx::OpenLogFile(folder + "/" + std::string(name), log->fd, size); !st)
    return Fail(st.error());
  log->cap = kHelperLogCap;
  log->size = static_cast<std::uint64_t>(size);
  return log;
}

}  // namespace quillon::eventlog
