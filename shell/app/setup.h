// Start-up of the shell: the guard, the desktop's loop and the one function that wires every
// service together on the main thread once the loop is ready.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error/error.h"
#include "shell/config/config.h"
#include "shell/host/host.h"
#include "shell/host/keystore.h"
#include "shell/orchestrator/channel.h"
#include "shell/supervisor/child.h"
#include "shell/supervisor/engine.h"
#include "shell/update/services.h"

namespace quillon::app {

// What the entry point decides before setup: the configuration record, and how the update
// services are made. The installed program builds them from its build settings; the test
// program gives its own endpoint, trust anchors and key.
struct SetupOptions {
  shell_config::GeneratedContext config;
  std::function<std::optional<update::UpdateServices>(bool release, const std::string& data_folder)>
      update_services;
  // The folders of the identifier; the desktop's resolver unless a caller knows better.
  std::function<Result<host::Folders>(std::string_view identifier)> resolve_folders;
  // The provider keys' store for a service name; the session's Secret Service unless a test
  // program gives its own.
  std::function<std::shared_ptr<host::KeyStore>(std::string_view service)> key_store;
};

supervisor::EngineSupervisorConfig engine_supervisor_config(std::string engine_path, supervisor::Dirs dirs,
                                                            std::string version, bool dev);

// Everything setup makes that lives until the process ends.
struct Running;

// Wires the shell on the main thread (the desktop's ready step). Returns an error only for what
// the application cannot run without: its folders, its menu and its status item.
Status setup(host::Desktop& desktop, const SetupOptions& options, std::shared_ptr<Running>& keep);

// The program's start: its memory protected (no core file, not dumpable), the disk-image guard,
// then the desktop's loop with setup as its ready step. Returns the exit status. The caller has blocked
// SIGTERM, SIGINT and SIGHUP and taken an update's watch (update::take_watch) before any thread
// was started.
int run(host::Desktop& desktop, SetupOptions options);

}  // namespace quillon::app
