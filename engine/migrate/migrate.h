#pragma once
// The import of the earlier product, Brindle: what of it exists, its LaunchAgent switched off or
// back on, its settings imported into ours, its recorded sessions copied into our recordings
// folder. Nothing of the earlier product is ever changed, except the name of its LaunchAgent's
// property list; copies are staged under a hidden name and appear whole or not at all.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "core/store/clock.h"
#include "core/store/fs.h"

namespace quillon::store {
struct Session;
}

namespace quillon::migrate {

inline constexpr std::string_view kAgentLabel = "com.norvik.brindle";

// The service manager the earlier product's LaunchAgent is registered with.
class Launchctl {
 public:
  virtual ~Launchctl() = default;
  virtual Status Bootout(const std::string& domain, const std::string& label) = 0;
  virtual Status Bootstrap(const std::string& domain, const std::string& plist) = 0;
  // Whether the tool can be run at all: a step asks before it changes anything it would then
  // need the tool to complete.
  virtual Status Available() = 0;
};

enum class AgentState { Absent, Disabled, Active };
// "absent", "disabled", "active".
std::string_view Text(AgentState s);

struct AgentInfo {
  AgentState State = AgentState::Absent;
  std::string Project;  // the agent's WorkingDirectory; empty when unknown
};

struct ConfigResult {
  bool Found = false;
  std::vector<std::string> Imported;
  std::vector<std::string> Skipped;
  bool Existing = false;
};

struct SessionResult {
  std::string ID;
  std::string Outcome;  // "not_a_session", "already_here", "copied", "failed"
  std::int64_t Bytes = 0;
  std::string Error;  // the failure's kind
};

struct RecordingsResult {
  std::string Source;  // last path element of the source folder
  std::vector<SessionResult> Sessions;
};

// What a step gives back: its result as far as it got, and its failure.
template <class T>
struct Outcome {
  T Value{};
  std::optional<quillon::Error> Err;
};

// Everything a step works on; every folder is given explicitly.
struct Env {
  std::shared_ptr<store::FS> FS;                  // the real one when null
  std::string Home;                               // the home folder the earlier product's files are under
  std::int64_t UID = 0;                           // for the launchctl domain "gui/<uid>"
  std::string Data;                               // our data folder (settings file)
  std::string Recordings;                         // our recordings folder
  std::shared_ptr<store::Clock> Clock;            // the real one when null
  std::shared_ptr<migrate::Launchctl> Launchctl;  // the real tool when null

  std::string PlistPath() const;         // <home>/Library/LaunchAgents/com.norvik.brindle.plist
  std::string LegacyConfigPath() const;  // <home>/.config/brindle/config.json

  AgentInfo Agent();
  Outcome<AgentState> DisableAgent();
  Outcome<AgentState> EnableAgent();
  Outcome<ConfigResult> ImportConfig();
  // The earlier product's recordings folders that exist, in the order they are looked for.
  std::vector<std::string> OldRecordingsDirs();
  // Copies the layout-1 sessions of `source` into Recordings (a dry run writes nothing). Single
  // sessions fail in their own result; the error is the folder's.
  Outcome<RecordingsResult> CopyRecordings(const std::string& source, bool dry_run);

  store::FS& Fs();
  store::Clock& Clk();
  migrate::Launchctl& Tool();

 private:
  // One layout-1 session of the read-only view `ro` into `dest`: the bytes of its planned files.
  Result<std::int64_t> CopyOne(store::FS& ro, const store::Session& s, const std::string& dest, bool dry_run);
};

// The WorkingDirectory of a LaunchAgent property list: the first <string> after a <key> reading
// "WorkingDirectory"; empty when there is none or the text cannot be read.
std::string PlistProject(std::string_view xml);

// `quillon-engine migrate <step> [options]`: runs one step, prints one JSON line on `out` (usage
// and option diagnostics go to `err`) and returns the exit code: 0 done, 1 failed, 2 wrong
// arguments.
int RunMigrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               std::string_view version, std::shared_ptr<migrate::Launchctl> launchctl);

}  // namespace quillon::migrate
