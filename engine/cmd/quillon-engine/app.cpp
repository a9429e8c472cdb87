/*
 * Builds and runs serve mode. Serve prepares the process through EnterMode, configures the
 * protocol server and wires an App into it, then runs the server on standard input until a signal
 * or a shutdown request ends it. The first hello, through OnHello, builds the settings store, the
 * worker-backed job manager and the model manager. It then starts the job manager on its own
 * thread, which raises the ready context once Start returns. The job manager calls back into
 * settings and jobsConfig. Stop closes the model manager, waits briefly for readiness, joins the
 * starter and then stops the job manager.
 */
#include "engine/cmd/quillon-engine/app.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include "common/signals/signals.h"
#include "common/thread/thread.h"
#include "common/version/version.h"
#include "core/store/store.h"
#include "engine/asr/parakeet.h"
#include "engine/platform/platform.h"
#include "engine/worker/worker.h"

namespace quillon::engine {

using namespace std::chrono_literals;

// Turns the job manager's notifications into protocol notifications.
class App::emitter final : public jobs::Emitter {
 public:
  // Holds a reference to the App, so it must not outlive it; notify drops each event while the
  // server has no connection.
  explicit emitter(App& app) : app_(app) {}
  void Settled(const jobs::Settled& s) override { app_.notify("job.settled", jobs::Encode(s)); }
  void Updated(const jobs::Update& u) override { app_.notify("job.updated", jobs::Encode(u)); }

 private:
  App& app_;
};

// With two "/Library/" parts, rfind takes the last one, so "/Users/u/Library/x/Library/y" gives
// "/Users/u/Library/x".
std::string homeFromDirs(const std::map<std::string, std::string>& dirs) {
  if (auto it = dirs.find("home"); it != dirs.end() && !it->second.empty()) return it->second;
  auto it = dirs.find("data");
  const std::string data = it == dirs.end() ? std::string() : it->second;
  const auto library = data.rfind("/Library/");
  // The library > 0 test keeps a data path that begins with "/Library/" from giving an empty home;
  // "/Library/Application Support/q" falls through to the parent folder instead.
  if (library != std::string::npos && library > 0) return data.substr(0, library);
  return store::DirPath(data);
}

// The ready context is a one-shot flag: raiseReady_ cancels it once the job manager has started,
// and waitReady and Stop test it.
App::App(protocol::Server& srv, std::shared_ptr<logx::Logger> log, ServeOptions options)
    : srv_(srv), log_(std::move(log)), options_(std::move(options)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ready_ = ctx;
  raiseReady_ = cancel;
}

// Joins the starter even when Stop was never called, so the thread cannot outlive the App it
// captures.
App::~App() {
  if (starter_.joinable()) starter_.join();
}

void App::notify(std::string_view method, json::Value params) {
  // Before the server has a connection there is nobody to tell.
  if (protocol::Conn* conn = srv_.GetConn()) (void)conn->Notify(method, params);
}

void App::OnHello(const protocol::Hello& hello) {
  // call_once turns every hello after the first into a no-op.
  std::call_once(once_, [&] { startUp(hello); });
}

std::unique_ptr<models::Manager> App::newModels(const std::string& dir) {
  models::Options o;
  o.dir = dir;
  // A progress report that json::Value::Raw rejects is dropped without a notification.
  o.emit = [this](const models::Progress& p) {
    if (auto v = json::Value::Raw(p.Encode())) notify("models.progress", *v);
  };
  o.onComplete = [this] {
    if (mgr_) mgr_->Nudge();
  };
  o.log = log_;
  o.client = options_.models_client;
  return models::New(std::move(o));
}

void App::startUp(const protocol::Hello& hello) {
  const auto dir = [&](const std::string& name) {
    auto it = hello.Dirs.find(name);
    return it == hello.Dirs.end() ? std::string() : it->second;
  };
  const std::string home = homeFromDirs(hello.Dirs);
  config::Options co;
  co.FS = std::make_shared<store::OSFS>();
  co.Dir = dir("data");
  co.Home = home;
  co.LegacyConfig = store::JoinPath({home, ".config", "brindle", "config.json"});
  cfg_ = config::New(std::move(co));
  appDirs_ = {dir("data"), dir("emergency")};

  worker::Options wo;
  // An unknown executable path leaves Exe empty instead of failing the start-up.
  wo.Exe = platform::Executable().value_or(std::string());
  wo.Dirs = {{"models", dir("models")}, {"data", dir("data")}};
  // Settings and Config are callbacks that are read again at each use, so edits to the settings
  // file apply without a restart.
  wo.Settings = [this] { return settings(); };
  wo.TmpDir = dir("data");
  wo.Log = log_;

  jobs::Options jo;
  jo.FS = std::make_shared<store::OSFS>();
  jo.Clock = std::make_shared<store::RealClock>();
  jo.Config = [this] { return jobsConfig(); };
  jo.Pipeline = worker::New(std::move(wo));
  jo.Emit = std::make_shared<emitter>(*this);
  jo.Log = log_;
  jo.AppDirs = appDirs_;
  // mgr_ must be set before the starter thread below reads it.
  mgr_ = jobs::New(std::move(jo));
  models_ = newModels(dir("models"));

  // Starting off the hello thread lets hello finish before the job manager's Start returns.
  starter_ = NamedThread("jobs-start", [this] {
    mgr_->Start(Context::Background());
    raiseReady_();
  });
}

void App::Stop() {
  // When no hello came, there is no job manager to stop.
  if (models_) models_->Close();
  if (!mgr_) return;
  // Waits at most 1.5 s for readiness; the join below still waits for the starter however long it
  // takes.
  ready_.WaitFor(1500ms);
  // Stopping waits for a first scan still under way anyway (it holds the manager's lock); joining
  // the starter first keeps the loop thread's start and the stop from crossing.
  if (starter_.joinable()) starter_.join();
  mgr_->Stop(1500ms);
}

pipeline::Settings App::settings() {
  // Before hello, cfg_ is null, so an error stands in for the file and the defaults apply.
  auto cfg = cfg_ ? cfg_->Load() : Result<config::Config>(Fail("engine: no settings yet"));
  pipeline::Settings s = cfg ? pipeline::SettingsFromConfig(*cfg) : pipeline::DefaultSettings();
  // The recogniser checks the whisper file against the list the models were installed from (and
  // the doctor verified), which an adopted catalog may have changed.
  if (models_) {
    // Every file of every model is scanned, so if several match the whisper file, the last one
    // wins.
    for (const models::Model& m : models_->Models()) {
      for (const models::File& f : m.Files) {
        if (f.Path == asr::WhisperModelFile) {
          s.WhisperBytes = f.Size;
          s.WhisperSHA256 = f.SHA256;
        }
      }
    }
  }
  return s;
}

Result<jobs::Config> App::jobsConfig() {
  // cfg_ is used unguarded here, so this must run only after startUp has set it.
  auto cfg = cfg_->Load();
  if (!cfg) return Fail(cfg.error());
  // The path check runs at every call. The full folder check runs only when the folder differs
  // from the last one that passed, and a failure leaves checkedDir_ unchanged, so a failing folder
  // is checked again next time.
  if (auto p = cfg_->ValidatePath(cfg->RecordingsDir); !p) return Fail(p.error());
  {
    std::lock_guard lk(checkedMu_);
    if (cfg->RecordingsDir != checkedDir_) {
      if (auto d = cfg_->ValidateDir(cfg->RecordingsDir); !d) return Fail(d.error());
      checkedDir_ = cfg->RecordingsDir;
    }
  }
  return jobs::Config{cfg->RecordingsDir, cfg->Transcription.MaxAttempts, cfg->DeleteAudioAfterTranscription,
                      cfg->Transcription.Enabled};
}

Status App::waitReady(const Context& ctx) {
  if (ready_.Done()) return {};
  // either ends when ctx ends or, through the OnCancel registration held in reg, when ready_ is
  // raised.
  auto [either, cancel] = Context::WithCancel(ctx);
  auto reg = ready_.OnCancel(cancel);
  either.Wait();
  // Readiness wins even if ctx ended at the same moment; otherwise the caller gets ctx's error, or
  // ErrCanceled when ctx reports none.
  if (ready_.Done()) return {};
  return Fail(ctx.Err().value_or(ErrCanceled));
}

std::expected<int, int> EnterMode(std::string_view mode, const std::vector<std::string>& args) {
  // Blocked before any thread starts, so that threads created later inherit the mask.
  BlockSignals({SIGTERM, SIGINT});
  if (!protocol::Harden()) {
    std::fputs("quillon-engine: cannot harden the process\n", stderr);
    return std::unexpected(1);
  }
  auto out = protocol::ProtectStdout();
  if (!out) {
    std::fputs("quillon-engine: cannot protect stdout\n", stderr);
    return std::unexpected(1);
  }
  // Setup failures exit with 1; a stray argument is a usage error and exits with 2.
  if (!args.empty()) {
    std::fprintf(stderr, "usage: quillon-engine %.*s\n", static_cast<int>(mode.size()), mode.data());
    return std::unexpected(2);
  }
  return *out;
}

int Serve(const std::vector<std::string>& args, ServeOptions options) {
  auto out = EnterMode("serve", args);
  if (!out) return out.error();
  auto log = logx::New(kProc);

  protocol::ServerConfig sc;
  sc.Proc = kProc;
  sc.Version = std::string(kVersion);
  sc.RequiredDirs = {"data", "logs", "models", "emergency"};
  // The engine offers no summaries: an empty feature list, never absent.
  sc.HelloExtra = {{"native", json::Value::Bool(true)},
                   {"native_version", json::Value::String(asr::NativeVersion())},
                   {"features", json::Value::Array()}};
  // The server must exist before the App that takes it, so OnHello reaches the App through this
  // pointer, which is set before Run can deliver a hello.
  App* app_ptr = nullptr;
  sc.OnHello = [log, &app_ptr](const protocol::Hello& h) {
    // A missing "logs" entry passes an empty folder; a log file that cannot be opened only
    // produces a warning.
    if (auto st = log->SetFile(h.Dirs.contains("logs") ? h.Dirs.at("logs") : std::string(), "engine.log", 0);
        !st) {
      log->Warn("log.file_unavailable", {logx::ErrType(st.error())});
    }
    log->Info("engine.hello", {logx::Token("app_version", h.AppVersion), logx::Bool("dev", h.Dev)});
    app_ptr->OnHello(h);
  };
  sc.Log = log;
  protocol::Server srv(std::move(sc));
  App app(srv, log, std::move(options));
  app_ptr = &app;
  app.Register();

  srv.Handle("ping", srv.PingHandler());
  srv.Handle("shutdown", srv.ShutdownHandler());
  srv.HandleStubs();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // SIGTERM or SIGINT calls cancel, which ends Run.
  SignalListener signals({SIGTERM, SIGINT}, cancel);
  protocol::FdSource in(0);
  const int code = srv.Run(ctx, in, *out);
  // Stop runs before the log closes, so the exit and any stop messages are still written.
  app.Stop();
  log->Info("engine.exit", {logx::Int("code", code)});
  signals.Stop();
  (void)log->Close();
  return code;
}

}  // namespace quillon::engine
