#pragma once
// The engine's modes: serve (the protocol server on standard input and output) and worker (one
// transcription attempt in a child of the engine), and the state of serve mode: the settings
// store, the job manager and the model manager built inside hello, the method handlers over them
// and the orderly stop.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "core/config/config.h"
#include "core/logx/logx.h"
#include "core/protocol/server.h"
#include "engine/jobs/manager.h"
#include "engine/models/models.h"
#include "engine/pipeline/pipeline.h"

namespace quillon::engine {

inline constexpr const char* kProc = "engine";

// What serve and worker mode do first: block the signals they handle (before any thread starts),
// harden the process, move the protocol output aside and check that no argument follows the mode
// word. Returns the protocol output descriptor, or the exit code after printing why.
std::expected<int, int> EnterMode(std::string_view mode, const std::vector<std::string>& args);

// What a program built on serve mode may give it in place of the defaults.
struct ServeOptions {
  // The model manager's network client; absent: the guarded client to the mirrors' hosts.
  std::shared_ptr<models::Opener> models_client;
};

// Runs serve mode with the arguments after "serve"; returns the exit code.
int Serve(const std::vector<std::string>& args, ServeOptions options = {});

// Runs worker mode with the arguments after "worker"; returns the exit code.
int WorkerMain(const std::vector<std::string>& args);

// The worker's logger for the speech binding: each line goes, as "event key=value ...", to the
// attempt's transcribe.log (in outDir when given, else in the session; none for a read-only
// earlier-product session). AttemptLogText is that rendering of one logx line; empty when the line
// is not one.
std::shared_ptr<logx::Logger> AttemptLog(std::string sessionDir, std::string outDir);
std::string AttemptLogText(std::string_view line);

// The in-process pipeline over a models folder, writing the transcript files.
std::unique_ptr<pipeline::Pipeline> BuildPipeline(const std::string& modelsDir,
                                                  std::function<pipeline::Settings()> settings);

// The user's home folder from the hello folders: "home" when given, else the part of "data"
// before "/Library/", else the parent of "data".
std::string homeFromDirs(const std::map<std::string, std::string>& dirs);

// The state of serve mode. Everything but the folder-check cache is set while it is built and
// inside hello, before any handler that uses it can run.
class App {
 public:
  App(protocol::Server& srv, std::shared_ptr<logx::Logger> log, ServeOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The eleven method handlers.
  void Register();
  // The start-up inside hello, once per process; the job manager starts in the background.
  void OnHello(const protocol::Hello& hello);
  // Model manager first, then the job manager, each within its time limit.
  void Stop();

  // The settings of the next transcription attempt; the fixed defaults when the file cannot be
  // read.
  pipeline::Settings settings();
  // The job manager's view of the settings; the full folder check runs again only for a folder
  // that has not passed it yet.
  Result<jobs::Config> jobsConfig();
  // Returns once the job manager has started, or the context's error if it ends first.
  Status waitReady(const Context& ctx);

 private:
  class emitter;
  using Handler = Result<json::Value> (App::*)(const Context&, const protocol::Request&);

  void startUp(const protocol::Hello& hello);
  std::unique_ptr<models::Manager> newModels(const std::string& dir);
  void notify(std::string_view method, json::Value params);

  Result<json::Value> configGet(const Context&, const protocol::Request&);
  Result<json::Value> configSet(const Context&, const protocol::Request&);
  Result<json::Value> validateDir(const Context&, const protocol::Request&);
  Result<json::Value> sessionRecorded(const Context&, const protocol::Request&);
  Result<json::Value> sessionRetry(const Context&, const protocol::Request&);
  Result<json::Value> jobsList(const Context&, const protocol::Request&);
  Result<json::Value> modelsStatus(const Context&, const protocol::Request&);
  Result<json::Value> modelsDownload(const Context&, const protocol::Request&);
  Result<json::Value> modelsCancel(const Context&, const protocol::Request&);
  Result<json::Value> modelsUseCatalog(const Context&, const protocol::Request&);
  Result<json::Value> doctorRun(const Context&, const protocol::Request&);

  protocol::Server& srv_;
  std::shared_ptr<logx::Logger> log_;
  ServeOptions options_;
  Context ready_;
  CancelFunc raiseReady_;
  std::once_flag once_;
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<jobs::Manager> mgr_;
  std::unique_ptr<models::Manager> models_;
  std::vector<std::string> appDirs_;  // data and emergency, swept by doctor.run
  std::thread starter_;
  std::mutex checkedMu_;
  std::string checkedDir_;
};

// The error a failed models.download answers with.
quillon::Error modelsError(const quillon::Error& err);

}  // namespace quillon::engine
