#include "shell/app/setup.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "common/process/process.h"
#include "shell/app/events.h"
#include "shell/app/shell_host.h"
#include "shell/app/startup.h"
#include "shell/autostart/autostart.h"
#include "shell/config/config.h"
#include "shell/config/pages.h"
#include "shell/eventlog/eventlog.h"
#include "shell/keys/commands.h"
#include "shell/keys/runs.h"
#include "shell/notify/notify.h"
#include "shell/orchestrator/menu_ids.h"
#include "shell/pages/commands.h"
#include "shell/permissions/permissions.h"
#include "shell/runtime/loop.h"
#include "shell/runtime/update_workers.h"
#include "shell/supervisor/capture.h"
#include "shell/tray/tray.h"
#include "shell/update/install.h"
#include "shell/update/watch.h"

namespace quillon::app {

namespace {

using eventlog::Level;

// The engine's state and notifications become orchestrator events; the engine's own requests
// (provider keys, questions) are served by the keys module, whose run table also follows the
// engine's state and the summaries' outcomes.
class EngineEvents final : public supervisor::EngineListener {
 public:
  EngineEvents(orchestrator::EventSender events, std::shared_ptr<orchestrator::ShellHost> host,
               std::shared_ptr<keys::KeysState> keys)
      : events_(std::move(events)), host_(std::move(host)), keys_(std::move(keys)) {}

  void state_changed(const supervisor::EngineState& state) override {
    // A restarted engine knows none of the earlier runs.
    if (state.kind != supervisor::EngineState::Kind::Ready) keys::runs::forget_all(*keys_);
    (void)orchestrator::post(events_, orchestrator::event::EngineState{state});
  }

  void notification(const std::string& method, const json::Value& params) override {
    host_->models_progress(method, params);
    if (method == "summary.outcome" && params.IsObject()) {
      if (const json::Value* run = params.FindExact("run_id"); run != nullptr && run->IsString())
        keys::runs::forget_run(*keys_, run->Str());
    }
    (void)orchestrator::post(events_, orchestrator::event::EngineNotification{method, params});
  }

  ipc::RpcResult request(const std::string& method, const json::Value& params) override {
    return keys::runs::handle_engine_request(*keys_, *host_, method, params);
  }

 private:
  orchestrator::EventSender events_;
  std::shared_ptr<orchestrator::ShellHost> host_;
  std::shared_ptr<keys::KeysState> keys_;
};

std::vector<host::MenuItem> application_menu() {
  using host::MenuItem;
  return {
      MenuItem::submenu("Quillon", {MenuItem::action("quit", "Quit Quillon", true, "CmdOrCtrl+Q")}),
      MenuItem::submenu("Edit", {MenuItem::standard("undo"), MenuItem::standard("redo"),
                                 MenuItem::separator(), MenuItem::standard("cut"), MenuItem::standard("copy"),
                                 MenuItem::standard("paste"), MenuItem::standard("select_all")})};
}

}  // namespace

struct Running {
  int instance_lock = -1;
  update::CleanUp update_cleanup;  // what an update left beside the install tree
  std::shared_ptr<eventlog::EventLog> log;
  std::shared_ptr<eventlog::HelperLog> engine_stderr, capture_stderr;
  std::shared_ptr<pages::PageHost> pages;
  std::shared_ptr<pages::Managed> managed;
  std::shared_ptr<pages::Dispatcher> commands;
  std::shared_ptr<Host> host;
  std::shared_ptr<tray::Tray> tray;
  std::shared_ptr<notify::ClickHandler> clicks;
  std::shared_ptr<notify::Notifier> notifier;
  std::shared_ptr<orchestrator::WorkerContext> context;
  std::shared_ptr<keys::KeysState> keys;
  std::shared_ptr<autostart::LoginItem> login;
  std::shared_ptr<orchestrator::Completion> orchestrator;
  std::shared_ptr<supervisor::SupervisorShared> supervisor;
  std::unique_ptr<SignalListener> signals;
  // Set last: menu clicks before it do nothing.
  std::mutex link_mu;
  std::optional<orchestrator::EventSender> link;
};

supervisor::EngineSupervisorConfig engine_supervisor_config(std::string engine_path, supervisor::Dirs dirs,
                                                            std::string version, bool dev) {
  supervisor::EngineSupervisorConfig c;
  c.engine_path = std::move(engine_path);
  c.dirs = std::move(dirs);
  c.app_version = std::move(version);
  c.ping_interval = std::chrono::seconds(10);
  c.ping_timeout = std::chrono::seconds(30);
  c.hello_timeout = std::chrono::seconds(5);
  c.shutdown_request_timeout = std::chrono::seconds(2);
  c.exit_wait = std::chrono::seconds(3);
  c.max_crashes = 5;
  c.backoff_base = std::chrono::milliseconds(250);
  c.crash_window = std::chrono::seconds(60);
  c.dev = dev;
  return c;
}

namespace {

// What the stages of setup hand on to the later ones.
struct Wiring {
  std::string identifier;
  std::string version;
  bool dev = false;
  supervisor::Dirs dirs;
  // The executable's path, read once: the stamp, the two children and the relaunch all start from it.
  std::optional<std::string> exe;
  std::string capture_path;
  std::shared_ptr<supervisor::EngineHandle> engine;
  std::shared_ptr<permissions::FirstRunState> first_run;
  std::optional<update::UpdateServices> updates;
  std::optional<orchestrator::EventSender> sender;
};

// Identity and folders.
Status resolve_identity_and_folders(const SetupOptions& options, Wiring& w) {
  w.identifier = options.config.identity.identifier;
  w.version = options.config.identity.version;
  w.dev = shell_config::is_development_build(w.identifier);
  auto folders =
      options.resolve_folders ? options.resolve_folders(w.identifier) : host::resolve_folders(w.identifier);
  if (!folders) return Fail(folders.error());
  w.dirs = supervisor::Dirs{folders->home, folders->data, folders->logs, folders->data + "/models",
                            folders->data + "/emergency"};
  return {};
}

// One instance per user; without a data folder the shell runs without the lock. A shell that an
// update's watcher started says so once it is past this step, whichever way: it ran up to here, or
// another copy runs already. That copy is the new tree's as well (the old shell had ended before
// the swap), and the watcher would put the old tree back under it.
void take_single_instance(Running& r, const supervisor::Dirs& dirs) {
  const bool watched = update::watched();
  if (!make_private_dirs(dirs.data)) {
    update::report_started();
    return;
  }
  InstanceLock lock = take_instance_lock(dirs.data);
  if (lock.outcome == InstanceLock::Outcome::Busy) {
    (void)!::write(STDERR_FILENO, kAlreadyRunning.data(), kAlreadyRunning.size());
    update::report_started();
    ::_exit(0);
  }
  r.instance_lock = lock.fd;
  // Only the instance that holds the lock may clear what an update left behind, and not while a
  // watcher may still need the old tree: that is for the next start.
  if (lock.outcome == InstanceLock::Outcome::Held && !watched) {
    r.update_cleanup = update::remove_previous_install(update::running_install_root());
  }
  update::report_started();
}

// The event log, the children's stderr logs and the first line of the run.
void open_logs(host::Desktop& desktop, Running& r, const Wiring& w) {
  const bool logs_ok = static_cast<bool>(make_private_dirs(w.dirs.logs));
  r.log = eventlog::create(logs_ok ? w.dirs.logs : std::string());
  auto helper = [&](std::string_view name) {
    if (logs_ok) {
      if (auto h = eventlog::open_helper_log(w.dirs.logs, name)) return *h;
    }
    return std::make_shared<eventlog::HelperLog>();
  };
  r.engine_stderr = helper("engine.stderr.log");
  r.capture_stderr = helper("capture.stderr.log");
  eventlog::write(*r.log, Level::Info, "app.start",
                  {eventlog::field_id("version", w.version), eventlog::bool_field("dev", w.dev)});
  // What the desktop cannot do on its own (a notification it could not show...) goes to the log.
  desktop.set_failure_sink([log = r.log](const host::DesktopFailure& failure) {
    std::vector<eventlog::Field> fields;
    for (const auto& [key, value] : failure.fields) fields.push_back(eventlog::text_field(key, value));
    eventlog::write(*log, Level::Warn, failure.event, fields);
  });
}

// The pages, served from the application's own origin; each HTML page carries the policy.
void serve_pages(host::Desktop& desktop) {
  desktop.set_asset_handler([policy = shell_config::generated_context().content_security_policy](
                                const std::string& path) -> std::optional<host::Asset> {
    auto page = shell_config::serve_page(path, policy);
    if (!page) return std::nullopt;
    return host::Asset{std::move(page->mime), std::move(page->bytes), std::move(page->headers)};
  });
}

// Menus, the status item and the notifications.
Status install_menus_and_tray(host::Desktop& desktop, const std::shared_ptr<Running>& r) {
  if (auto st = desktop.set_app_menu(application_menu()); !st) return st;
  desktop.set_menu_handler([weak = std::weak_ptr<Running>(r)](const std::string& id) {
    auto running = weak.lock();
    if (!running) return;
    auto action = orchestrator::parse_menu_id(id);
    if (!action) return;
    std::lock_guard lock(running->link_mu);
    if (running->link) (void)orchestrator::post(*running->link, orchestrator::event::Menu{*action});
  });
  if (auto st = desktop.create_status_item({"brindle", tray::idle_icon(), "Quillon"}); !st) return st;
  tray::Options tray_options;
  tray_options.window_visible = [&desktop] {
    for (pages::PageKind kind : pages::kPageKinds) {
      if (desktop.has_window(std::string(pages::page_label(kind)))) return true;
    }
    return false;
  };
  r->tray = tray::Tray::create(desktop, r->log, std::move(tray_options));
  r->clicks = std::make_shared<notify::ClickHandler>();
  r->notifier = notify::Notifier::install(desktop, r->clicks, r->log);
  return {};
}

// The services the pages and the host share: the engine's cell, the first-run state, the page
// host and the host itself.
void build_shared_services(host::Desktop& desktop, Running& r, Wiring& w) {
  w.engine = std::make_shared<supervisor::EngineHandle>();
  w.exe = executable_path();
  const std::string stamp = build_stamp(w.exe);
  w.capture_path = sidecar_path(w.exe, "quillon-capture");
  w.first_run = std::make_shared<permissions::FirstRunState>();
  w.first_run->data_folder = w.dirs.data;
  w.first_run->build_stamp = stamp;
  w.first_run->probe = permissions::PermissionProbe{w.capture_path, r.log};
  w.first_run->log = r.log;

  r.pages = std::make_shared<pages::PageHost>();
  r.pages->version = w.version;
  r.pages->home = w.dirs.home;
  r.pages->logs = w.dirs.logs;
  r.pages->engine = w.engine;
  r.pages->windows = std::make_shared<pages::DesktopWindows>(desktop);
  r.pages->log = r.log;
  r.pages->system = pages::desktop_services(desktop, pages::default_settings_tools());
  r.pages->first_run = w.first_run;
  desktop.set_window_closed_handler(
      [p = r.pages](const std::string& label) { pages::window_event_destroyed(p->questions, label); });

  r.host = std::make_shared<Host>(
      desktop, r.log, r.pages,
      HostParts{[tray = r.tray](const orchestrator::MenuModel& m) { tray->request(m); }, r.notifier,
                w.exe.value_or("")});
}

// The provider keys' service and the login item of the build.
void build_keys_and_login(const SetupOptions& options, Running& r, const Wiring& w) {
  r.keys = std::make_shared<keys::KeysState>();
  r.keys->settings_path = w.dirs.data + "/config.json";
  const std::string_view service = keys::service_name(w.dev);
  r.keys->store =
      options.key_store ? options.key_store(service) : host::secret_service_store(std::string(service));
  r.keys->engine = w.engine;
  r.keys->log = r.log;
  r.login = w.dev ? std::shared_ptr<autostart::LoginItem>(
                        std::make_shared<autostart::FixedLoginItem>(autostart::LoginItemStatus::Development))
                  : std::make_shared<autostart::AutostartEntry>(autostart::config_home(w.dirs.home),
                                                                w.identifier, w.exe);
}

// The orchestrator first, then the engine supervisor, so that the engine's first state finds
// the orchestrator listening.
void start_threads(const SetupOptions& options, Running& r, Wiring& w) {
  // Updates exist only in a release build with an endpoint the build names.
  if (options.update_services) w.updates = options.update_services(!w.dev, w.dirs.data);

  auto config = engine_supervisor_config(sidecar_path(w.exe, "quillon-engine"), w.dirs, w.version, w.dev);
  if (w.updates) config.ready_hook = update::catalog_ready_hook(*w.updates, r.log);

  supervisor::CaptureLauncher launcher{w.capture_path, w.dirs, w.version, w.dev, r.log, r.capture_stderr};

  auto [sender, receiver] = orchestrator::make_channel();
  w.sender = sender;
  r.clicks->set_sender(sender);
  r.context = std::make_shared<orchestrator::WorkerContext>();
  auto& ctx = *r.context;
  ctx.events = sender;
  if (w.updates && w.updates->has_endpoint) {
    ctx.update = orchestrator::UpdateGroup{w.updates->data_dir, w.updates->updater, w.updates->clock};
  }
  ctx.host = r.host;
  ctx.engine = w.engine;
  ctx.capture_launcher = launcher;
  ctx.log = r.log;
  ctx.permissions = w.first_run;
  build_keys_and_login(options, r, w);
  ctx.keys = r.keys;
  if (auto done =
          orchestrator::spawn(orchestrator::state::initial_state(w.dev), std::move(receiver), r.context))
    r.orchestrator = *done;

  auto listener = std::make_shared<EngineEvents>(sender, r.host, r.keys);
  r.supervisor =
      supervisor::engine::spawn_engine_supervisor(std::move(config), listener, r.log, r.engine_stderr);
  if (r.supervisor) w.engine->set(r.supervisor);
}

// Start-up events: the launch first, then the devices as they are now, then their changes and
// the termination signals.
void post_start_events_and_watch(host::Desktop& desktop, Running& r,
                                 const orchestrator::EventSender& sender) {
  Post post = [sender](orchestrator::OrchestratorEvent e) {
    return orchestrator::post(sender, std::move(e));
  };
  (void)post(orchestrator::event::Launched{});
  if (r.update_cleanup.shared_folder) {
    eventlog::write(*r.log, Level::Warn, "update.cleanup_skipped",
                    {eventlog::field_id("why", update::KindSharedFolder)});
  }
  if (r.update_cleanup.rolled_back) {
    eventlog::write(*r.log, Level::Error, "update.rolled_back");
    r.host->notify({orchestrator::NoticeKind::UpdateFailed, std::string(orchestrator::kUpdateFailedText),
                    orchestrator::click::None{}});
  }
  (void)post(orchestrator::event::DevicesChanged{read_default_devices(desktop.devices())});
  watch_default_devices(desktop.devices(), post);
  r.signals = start_signal_thread(post);
}

// The page commands' services, all registered before any window can open.
void register_page_commands(host::Desktop& desktop, const SetupOptions& options, Running& r,
                            const orchestrator::EventSender& sender) {
  r.managed = std::make_shared<pages::Managed>();
  r.managed->host = r.pages;
  r.managed->orch = sender;
  r.managed->keys = keys::key_commands(r.keys);
  r.managed->login = autostart::login_commands(r.login);
  r.commands = std::make_shared<pages::Dispatcher>(options.config, r.managed,
                                                   std::make_shared<pages::BlockingPool>(16));
  desktop.set_command_handler(pages::invoke_handler(r.commands));
}

}  // namespace

Status setup(host::Desktop& desktop, const SetupOptions& options, std::shared_ptr<Running>& keep) {
  auto r = std::make_shared<Running>();
  keep = r;
  Wiring w;
  if (auto st = resolve_identity_and_folders(options, w); !st) return st;
  take_single_instance(*r, w.dirs);
  open_logs(desktop, *r, w);
  serve_pages(desktop);
  if (auto st = install_menus_and_tray(desktop, r); !st) return st;
  build_shared_services(desktop, *r, w);
  start_threads(options, *r, w);
  post_start_events_and_watch(desktop, *r, *w.sender);
  register_page_commands(desktop, options, *r, *w.sender);
  // Set last: menu clicks before it do nothing.
  std::lock_guard lock(r->link_mu);
  r->link = w.sender;
  return {};
}

int run(host::Desktop& desktop, SetupOptions options) {
  // Provider keys pass through this process: no core file of it, and no other process of the user
  // reads its memory. Failing that, the shell still runs.
  if (auto st = process::ProtectMemory(); !st) {
    const std::string line = "quillon-shell: " + st.error().Text() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  desktop.set_run_texts({std::string(kSetupFailed), std::string(kAlreadyRunning)});
  // A desktop that hands this start to a copy already running ends it before setup: that copy
  // counts as started, as it does when the instance lock finds it.
  desktop.set_handed_off_hook([] { update::report_started(); });
  if (auto exe = executable_path(); exe && on_disk_image(*exe)) {
    // Nothing else starts: the alert is the only thing this copy of the program does.
    return desktop.run(
        [&desktop]() -> Status {
          desktop.show_dialog({host::DialogStyle::Critical,
                               std::string(kDiskImageTitle),
                               std::string(kDiskImageMessage),
                               {"Quit"}},
                              [&desktop](std::optional<std::size_t>) { desktop.request_exit(0); });
          return {};
        },
        [](const host::RunEvent& e) {
          auto* exit = std::get_if<host::run_event::ExitRequested>(&e);
          return exit != nullptr && exit->code.has_value();
        });
  }
  std::shared_ptr<Running> running;
  auto handler = run_event_handler(
      desktop,
      [&running]() -> std::shared_ptr<eventlog::EventLog> { return running ? running->log : nullptr; },
      [&running](host::Desktop&, eventlog::EventLog&, std::uint32_t attempt) {
        if (running && running->tray) running->tray->open_menu(attempt);
      });
  return desktop.run([&]() { return setup(desktop, options, running); }, handler);
}

}  // namespace quillon::app
