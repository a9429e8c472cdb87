// quillon-shell on the GTK desktop with the test build's seams (setup_seams.h): the desktop
// tests run it with a catalog signed by their own key. A test program only.
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "common/signals/signals.h"
#include "shell/app/setup.h"
#include "shell/app/startup.h"
#include "shell/host/gtk/gtk.h"
#include "shell/update/watch.h"
#include "tests/shell/setup_seams.h"

using namespace quillon;

int main() {
  // It changes the environment: before any thread or child.
  update::take_watch();
  BlockSignals({SIGTERM, SIGINT, SIGHUP});
  ::signal(SIGPIPE, SIG_IGN);
  host::gtk::GtkOptions options;
  options.app_name = app::kAppName;
  options.cancel_label = app::kCancelLabel;
  options.select_label = app::kSelectLabel;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  options.icon_dirs = {(exe.parent_path().parent_path() / "share" / "icons").string()};
  app::SetupOptions setup = testing::test_setup_options();
  if (auto folders = host::resolve_folders(setup.config.identity.identifier)) {
    host::gtk::use_web_view_folders(options, *folders);
  }
  options.icon_name = setup.config.identity.identifier;
  host::gtk::GtkDesktop desktop(std::move(options));
  const int code = app::run(desktop, std::move(setup));
  std::_Exit(code);
}
