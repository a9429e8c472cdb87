/*
 * Implements the Env accessors and the helpers that the migration steps share: default filesystem,
 * clock and service tool created on first use, the fixed paths of the earlier product's
 * LaunchAgent and settings file, a bounded read, a rebuild of JSON into untyped values, and the
 * mapping of failures to the short kinds the user sees. Each accessor creates its default only
 * while the field is null, so a caller that sets FS, Clock or Launchctl first keeps its own for
 * every step.
 */
#include "engine/migrate/migrate.h"

#include <cerrno>

#include "engine/migrate/internal.h"
#include "engine/migrate/platform.h"
#include "core/store/errors.h"
#include "core/store/files.h"
#include "core/store/path.h"

namespace quillon::migrate {

// Absent leaves the switch and reaches the shared return, so a value outside the three named cases
// also reads "absent".
std::string_view Text(AgentState s) {
  switch (s) {
    case AgentState::Active:
      return "active";
    case AgentState::Disabled:
      return "disabled";
    case AgentState::Absent:
      break;
  }
  return "absent";
}

// The object is created once and stored in the field, so every later call and every step on this
// Env works on the same instance.
store::FS& Env::Fs() {
  if (!FS) FS = std::make_shared<store::OSFS>();
  return *FS;
}

store::Clock& Env::Clk() {
  if (!Clock) Clock = std::make_shared<store::RealClock>();
  return *Clock;
}

migrate::Launchctl& Env::Tool() {
  if (!Launchctl) Launchctl = std::make_shared<ExecLaunchctl>();
  return *Launchctl;
}

std::string Env::PlistPath() const {
  return store::JoinPath({Home, "Library", "LaunchAgents", std::string(kAgentLabel) + ".plist"});
}

std::string Env::LegacyConfigPath() const {
  return store::JoinPath({Home, ".config", "brindle", "config.json"});
}

Result<std::string> ReadSmall(store::FS& fs, const std::string& path) {
  return store::ReadFile(fs, path, kReadLimit);
}

// Rebuilt value by value; one failing nested value makes the whole result nothing. In an object a
// later member removes an earlier one with the same key before it is appended, so
// {"b":1,"a":2,"b":3} gives {"a":2,"b":3} once SortedObject orders the keys.
std::optional<json::Value> DecodeAny(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return json::Value::Null();
    case json::Type::Bool:
      return json::Value::Bool(v.AsBool());
    case json::Type::String:
      return json::Value::String(v.Str());
    case json::Type::Number: {
      const auto d = v.Float64();
      if (!d) return std::nullopt;
      return json::Value::Double(*d);
    }
    case json::Type::Array: {
      std::vector<json::Value> items;
      for (const json::Value& item : v.Items()) {
        auto d = DecodeAny(item);
        if (!d) return std::nullopt;
        items.push_back(std::move(*d));
      }
      return json::Value::Array(std::move(items));
    }
    case json::Type::Object: {
      std::vector<json::Member> members;
      for (const json::Member& m : v.Members()) {
        auto d = DecodeAny(m.value);
        if (!d) return std::nullopt;
        std::erase_if(members, [&](const json::Member& have) { return have.key == m.key; });
        members.push_back({m.key, std::move(*d)});
      }
      return json::Value::SortedObject(std::move(members));
    }
  }
  return std::nullopt;
}

std::string JSONString(const json::Value* v) {
  return v != nullptr && v->IsString() ? v->Str() : std::string();
}

bool IsObject(std::string_view bytes) {
  auto v = json::Parse(bytes);
  return v && v->IsObject();
}

// ENOENT is tested first, then EACCES or EPERM, then the bad-file error; any other failure, errno
// or not, falls through to "io".
std::string ErrKind(const Error& err) {
  const Errno* e = As<Errno>(err);
  if (e != nullptr && e->code == ENOENT) return "missing";
  if (e != nullptr && (e->code == EACCES || e->code == EPERM)) return "permission";
  if (Is(err, ErrBadFile)) return "unreadable_file";
  return "io";
}

}  // namespace quillon::migrate
