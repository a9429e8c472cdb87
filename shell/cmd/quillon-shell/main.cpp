// quillon-shell: the tray application on the user's desktop. It supervises the engine and the
// capture program beside it in the same bin folder.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/process/process.h"
#include "common/signals/signals.h"
#include "common/version/version.h"
#include "core/protocol/message.h"
#include "shell/app/setup.h"
#include "shell/app/startup.h"
#include "shell/config/config.h"
#include "shell/host/gtk/gtk.h"
#include "shell/update/services.h"
#include "shell/update/watch.h"

using namespace quillon;

namespace {

// The icons of an install tree (share/icons beside bin), which the build tree has too.
std::vector<std::string> icon_dirs() {
  const auto exe = process::SelfExecutable();
  if (!exe) return {};
  const auto icons = std::filesystem::path(*exe).parent_path().parent_path() / "share" / "icons";
  std::error_code ec;
  if (!std::filesystem::is_directory(icons, ec)) return {};
  return {icons.string()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("quillon-shell %s\nprotocol %lld\n", std::string(kVersion).c_str(),
                static_cast<long long>(protocol::kProtocolVersion));
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: quillon-shell [--version]\n");
    return 2;
  }
  // It changes the environment: before any thread or child.
  update::take_watch();
  BlockSignals({SIGTERM, SIGINT, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);

  app::SetupOptions options;
  options.config = shell_config::generated_context();
  options.update_services = update::update_endpoint_url;

  host::gtk::GtkOptions desktop_options;
  desktop_options.app_name = app::kAppName;
  desktop_options.cancel_label = app::kCancelLabel;
  desktop_options.select_label = app::kSelectLabel;
  desktop_options.icon_dirs = icon_dirs();
  desktop_options.app_id = options.config.identity.identifier;
  if (auto folders = host::resolve_folders(options.config.identity.identifier)) {
    host::gtk::use_web_view_folders(desktop_options, *folders);
  }
  desktop_options.icon_name = options.config.identity.identifier;
  desktop_options.developer_extras = shell_config::is_development_build(options.config.identity.identifier);
  host::gtk::GtkDesktop desktop(std::move(desktop_options));
  const int code = app::run(desktop, std::move(options));
  std::_Exit(code);
}
