// The earlier product's LaunchAgent: looked at, switched off by moving its property list aside,
// switched back on by moving it back.
#include "engine/migrate/internal.h"
#include "engine/migrate/migrate.h"

namespace quillon::migrate {

namespace {

std::string ProjectOf(store::FS& fs, const std::string& plist) {
  auto bytes = ReadSmall(fs, plist);
  return bytes ? PlistProject(*bytes) : std::string();
}

std::string Domain(std::int64_t uid) { return "gui/" + std::to_string(uid); }

}  // namespace

AgentInfo Env::Agent() {
  const std::string plist = PlistPath(), disabled = plist + ".disabled";
  if (Fs().Lstat(plist)) return {AgentState::Active, ProjectOf(Fs(), plist)};
  if (Fs().Lstat(disabled)) return {AgentState::Disabled, ProjectOf(Fs(), disabled)};
  return {AgentState::Absent, {}};
}

Outcome<AgentState> Env::DisableAgent() {
  const AgentState state = Agent().State;
  if (state != AgentState::Active) return {state, std::nullopt};
  const std::string plist = PlistPath(), disabled = plist + ".disabled";
  if (Fs().Lstat(disabled)) {
    return {state, Error("both the LaunchAgent and its .disabled copy exist; nothing was changed")};
  }
  if (auto st = Tool().Bootout(Domain(UID), std::string(kAgentLabel)); !st) {
    return {state, Error::Wrap("the previous app could not be stopped", st.error())};
  }
  // Never over a .disabled copy that appeared meanwhile.
  if (auto st = Fs().RenameNoReplace(plist, disabled); !st) {
    return {state, Error::Wrap("the LaunchAgent could not be renamed", st.error())};
  }
  return {AgentState::Disabled, std::nullopt};
}

Outcome<AgentState> Env::EnableAgent() {
  const AgentState state = Agent().State;
  if (state == AgentState::Absent) {
    return {state, Error("there is no LaunchAgent of the previous app to turn on")};
  }
  if (state == AgentState::Active) return {state, std::nullopt};
  // Without the tool the property list would come back unloaded: leave everything as it is.
  if (auto st = Tool().Available(); !st) {
    return {state, Error::Wrap("the LaunchAgent was left turned off", st.error())};
  }
  const std::string plist = PlistPath(), disabled = plist + ".disabled";
  if (auto st = Fs().RenameNoReplace(disabled, plist); !st) {
    return {state, Error::Wrap("the LaunchAgent could not be renamed", st.error())};
  }
  if (auto st = Tool().Bootstrap(Domain(UID), plist); !st) {
    return {AgentState::Active, Error::Wrap("the plist is back but launchctl refused it", st.error())};
  }
  return {AgentState::Active, std::nullopt};
}

}  // namespace quillon::migrate
