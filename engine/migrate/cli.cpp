// `quillon-engine migrate <step> [options]`: the command line of the import, one JSON line out.
#include <unistd.h>

#include <map>
#include <ostream>

#include "common/flags/flags.h"
#include "common/json/json.h"
#include "core/config/config.h"
#include "engine/migrate/migrate.h"
#include "core/store/path.h"

namespace quillon::migrate {

namespace {

// Printed to standard error when no step is given or the step is unknown.
constexpr std::string_view kUsage =
    "usage:\n"
    "  quillon-engine migrate inventory  --home DIR\n"
    "  quillon-engine migrate agent      --home DIR (--off | --on) [--uid N]\n"
    "  quillon-engine migrate config     --home DIR --data DIR\n"
    "  quillon-engine migrate recordings --home DIR --recordings DIR [--from DIR] [--dry-run]\n"
    "Every folder is passed explicitly (the engine reads no environment). Each step does\n"
    "only its own job and is safe to repeat; nothing is deleted. See docs/migration.md.\n";

// A single table drives both the parser, through name and kind, and the help text, through arg and
// help.
struct OptionDef {
  std::string_view name;
  flags::Kind kind;
  std::string_view arg;  // how the usage names the value
  std::string_view help;
};

// Options are listed in the help in this order.
constexpr OptionDef kOptions[] = {
    {"home", flags::Kind::Text, "DIR", "the home folder"},
    {"data", flags::Kind::Text, "DIR", "Quillon's data folder"},
    {"recordings", flags::Kind::Text, "DIR", "Quillon's recordings folder"},
    {"from", flags::Kind::Text, "DIR", "the previous recordings folder (default: every one found)"},
    {"off", flags::Kind::Switch, "", "turn the previous LaunchAgent off"},
    {"on", flags::Kind::Switch, "", "turn the previous LaunchAgent back on"},
    {"dry-run", flags::Kind::Switch, "", "list what would be copied"},
    {"uid", flags::Kind::Int, "N", "user id for launchctl"},
};

// What is left over after the options; a failure is the message for standard error.
Result<std::vector<std::string>> Parse(const std::vector<std::string>& args, std::size_t from,
                                       flags::Values& o) {
  // Builds the parser's definitions from the table. flags::Parse returns the index where parsing
  // stopped, and everything from there on is returned as left over.
  std::vector<flags::Def> defs;
  for (const OptionDef& d : kOptions) defs.push_back({d.name, d.kind});
  auto stop = flags::Parse(args, from, defs, o);
  if (!stop) return Fail(stop.error());
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(*stop), args.end());
}

// Pads the left column to at least 22 characters and always leaves at least two spaces. For
// example, "  --recordings DIR" has 18 characters and is padded to 22. Only the Int option, uid,
// shows its default.
void PrintOptions(std::ostream& err, std::int64_t uid) {
  err << "options:\n";
  for (const OptionDef& d : kOptions) {
    std::string left = "  --" + std::string(d.name);
    if (!d.arg.empty()) left += " " + std::string(d.arg);
    left.resize(std::max<std::size_t>(left.size() + 2, 22), ' ');
    err << left << d.help;
    if (d.kind == flags::Kind::Int) err << " (default " << uid << ")";
    err << "\n";
  }
}

// An empty list becomes JSON null instead of an empty array.
json::Value Texts(const std::vector<std::string>& items) {
  if (items.empty()) return json::Value::Null();
  std::vector<json::Value> out;
  for (const auto& s : items) out.push_back(json::Value::String(s));
  return json::Value::Array(std::move(out));
}

// The project member is left out when it is empty.
json::Value AgentJSON(const AgentInfo& a) {
  std::vector<json::Member> m = {{"state", json::Value::String(std::string(Text(a.State)))}};
  if (!a.Project.empty()) m.push_back({"project", json::Value::String(a.Project)});
  return json::Value::Object(std::move(m));
}

json::Value StateJSON(AgentState s) {
  return json::Value::SortedObject({{"state", json::Value::String(std::string(Text(s)))}});
}

json::Value ConfigJSON(const ConfigResult& c) {
  return json::Value::Object({{"found", json::Value::Bool(c.Found)},
                              {"imported", Texts(c.Imported)},
                              {"skipped", Texts(c.Skipped)},
                              {"existing", json::Value::Bool(c.Existing)}});
}

// bytes is left out when it is 0, and error when it is empty. sessions is null when there are
// none.
json::Value FolderJSON(const RecordingsResult& r) {
  json::Value sessions = json::Value::Null();
  if (!r.Sessions.empty()) {
    std::vector<json::Value> items;
    for (const SessionResult& s : r.Sessions) {
      std::vector<json::Member> m = {{"id", json::Value::String(s.ID)},
                                     {"outcome", json::Value::String(s.Outcome)}};
      if (s.Bytes != 0) m.push_back({"bytes", json::Value::Int(s.Bytes)});
      if (!s.Error.empty()) m.push_back({"error", json::Value::String(s.Error)});
      items.push_back(json::Value::Object(std::move(m)));
    }
    sessions = json::Value::Array(std::move(items));
  }
  return json::Value::Object({{"source", json::Value::String(r.Source)}, {"sessions", std::move(sessions)}});
}

// Both members can be set together, as when some recordings folders fail while the others are
// still printed.
struct Printed {
  std::optional<json::Value> result;
  std::optional<Error> err;
};

// Counts, in a dry run, the sessions of each earlier recordings folder that would be copied, and
// their bytes. found is true when the agent is present, the old settings exist, or any folder is
// listed. python_env looks for a .venv in the agent's project.
json::Value Inventory(Env& env) {
  const AgentInfo agent = env.Agent();
  const bool config_found = env.Fs().Lstat(env.LegacyConfigPath()).has_value();
  // Counted against the default recordings folder, whatever --recordings says.
  Env into = env;
  into.Recordings = config::DefaultRecordingsDir(env.Home);
  std::vector<json::Value> dirs;
  for (const std::string& dir : env.OldRecordingsDirs()) {
    auto r = into.CopyRecordings(dir, true);
    // A folder whose dry run fails is left out of the inventory entirely.
    if (r.Err) continue;
    std::int64_t sessions = 0, bytes = 0;
    for (const SessionResult& s : r.Value.Sessions) {
      if (s.Outcome != "copied") continue;
      ++sessions;
      bytes += s.Bytes;
    }
    dirs.push_back(json::Value::Object({{"path", json::Value::String(dir)},
                                        {"sessions", json::Value::Int(sessions)},
                                        {"bytes", json::Value::Int(bytes)}}));
  }
  const bool python_env =
      !agent.Project.empty() && env.Fs().Lstat(store::JoinPath({agent.Project, ".venv"})).has_value();
  const bool found = agent.State != AgentState::Absent || config_found || !dirs.empty();
  return json::Value::SortedObject({
      {"agent", AgentJSON(agent)},
      {"config_found", json::Value::Bool(config_found)},
      {"found", json::Value::Bool(found)},
      {"python_env", json::Value::Bool(python_env)},
      {"recordings", dirs.empty() ? json::Value::Null() : json::Value::Array(std::move(dirs))},
  });
}

Printed Recordings(Env& env, const std::string& from, bool dry_run) {
  // Without --from, every earlier recordings folder found is used. Each folder's result is printed
  // even when it failed, and the first error decides the exit code.
  const std::vector<std::string> sources = from.empty() ? env.OldRecordingsDirs() : std::vector{from};
  Printed p;
  std::vector<json::Value> folders;
  for (const std::string& source : sources) {
    auto r = env.CopyRecordings(source, dry_run);
    folders.push_back(FolderJSON(r.Value));
    if (r.Err && !p.err) p.err = r.Err;
  }
  p.result = json::Value::SortedObject({
      {"dry_run", json::Value::Bool(dry_run)},
      {"folders", folders.empty() ? json::Value::Null() : json::Value::Array(std::move(folders))},
  });
  return p;
}

}  // namespace

// Always writes exactly one JSON line to out, argument errors included. It returns 0 on success, 1
// when a step fails and 2 for wrong usage. Usage and option help go to err.
int RunMigrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               std::string_view version, std::shared_ptr<migrate::Launchctl> launchctl) {
  // This becomes "migrate <step>" once the step is known. With no arguments it stays "migrate ".
  std::string command = "migrate ";
  const auto print = [&](const Printed& p) {
    json::Writer w;
    w.BeginObject().Key("ok").Bool(!p.err).Key("command").String(command).Key("version").String(version);
    if (p.result) w.Key("result").Write(*p.result);
    // The error member is left out when its text is empty, though ok is still false.
    if (p.err && !p.err->Text().empty()) w.Key("error").String(p.err->Text());
    w.EndObject();
    out << w.str() << "\n";
    out.flush();
    return p.err ? 1 : 0;
  };
  const auto wrong = [&](std::string text) {
    print({std::nullopt, Error(std::move(text))});
    return 2;
  };

  if (args.empty()) {
    err << kUsage;
    return wrong("a step is required");
  }
  const std::string& step = args[0];
  command += step;
  flags::Values o;
  // The process's own user id is the default for --uid, and the option help shows it.
  const auto default_uid = static_cast<std::int64_t>(::getuid());
  o.Int["uid"] = default_uid;
  auto rest = Parse(args, 1, o);
  // Leftover words are rejected too. For example, "migrate agent --off extra" reports "unexpected
  // argument: extra".
  if (!rest || !rest->empty()) {
    err << "migrate " << step << ": "
        << (rest ? "unexpected argument: " + rest->front() : rest.error().Text()) << "\n";
    PrintOptions(err, default_uid);
    return wrong("wrong arguments");
  }
  const std::string home = o.text("home");
  // An empty --home fails here as well, since it does not start with '/'.
  if (!home.starts_with('/')) return wrong("--home must be an absolute path");

  Env env;
  env.Home = home;
  env.UID = o.num("uid");
  env.Data = o.text("data");
  env.Recordings = o.text("recordings");
  env.Launchctl = std::move(launchctl);

  if (step == "inventory") return print({Inventory(env), std::nullopt});
  if (step == "agent") {
    // Giving both switches, or neither, is rejected.
    if (o.on("off") == o.on("on")) return wrong("choose --off or --on");
    auto r = o.on("off") ? env.DisableAgent() : env.EnableAgent();
    // The state is printed even when the step failed, next to the error.
    return print({StateJSON(r.Value), r.Err});
  }
  if (step == "config") {
    if (env.Data.empty()) return wrong("--data is required");
    auto r = env.ImportConfig();
    return print({ConfigJSON(r.Value), r.Err});
  }
  if (step == "recordings") {
    if (env.Recordings.empty()) return wrong("--recordings is required");
    return print(Recordings(env, o.text("from"), o.on("dry-run")));
  }
  // An unknown step is only reached once the options have parsed. Argument errors are therefore
  // reported first, and command still names the unknown step.
  err << kUsage;
  return wrong("unknown step");
}

}  // namespace quillon::migrate
