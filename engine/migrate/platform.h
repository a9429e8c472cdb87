#pragma once
// The one system tool the import runs. launchctl exists only where the earlier product ran
// (/bin/launchctl on macOS); elsewhere there is none, and every step that needs it fails before
// it changes anything. Tests point Path at a stand-in.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/process/process.h"
#include "engine/migrate/migrate.h"

namespace quillon::migrate {

class ExecLaunchctl final : public Launchctl {
 public:
  // Replaces the tool when set: given the arguments after the program name.
  std::function<Status(const std::vector<std::string>&)> Run;
  std::string Path = "/bin/launchctl";
  // Each run is killed after this long.
  process::Duration Limit = std::chrono::seconds(20);

  // `launchctl bootout <domain>/<label>`: a failure to start the tool is returned; how the tool
  // ends is not (it reports an agent that is not loaded as a failure).
  Status Bootout(const std::string& domain, const std::string& label) override;
  // `launchctl bootstrap <domain> <plist>`: every failure is returned, the time limit included.
  Status Bootstrap(const std::string& domain, const std::string& plist) override;
  Status Available() override;

 private:
  // How the tool ended, or why it could not be started.
  Result<process::RunResult> Exec(const std::vector<std::string>& args);
};

}  // namespace quillon::migrate
