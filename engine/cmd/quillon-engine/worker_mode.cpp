// Worker mode: one transcription attempt for the engine that started this process.
#include <csignal>

#include "common/process/process.h"
#include "common/signals/signals.h"
#include "engine/cmd/quillon-engine/app.h"
#include "engine/output/output.h"
#include "engine/protocol/linereader.h"
#include "engine/worker/worker.h"

namespace quillon::engine {

std::unique_ptr<pipeline::Pipeline> BuildPipeline(const std::string& modelsDir,
                                                  std::function<pipeline::Settings()> settings) {
  pipeline::Deps d;
  d.ModelsDir = modelsDir;
  d.Settings = std::move(settings);
  d.Writer = std::make_shared<output::Writer>();
  return pipeline::New(std::move(d));
}

int WorkerMain(const std::vector<std::string>& args) {
  auto out = EnterMode("worker", args);
  if (!out) return out.error();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SignalListener signals({SIGTERM, SIGINT}, cancel);
  protocol::FdSource in(0);
  const int fd = *out;
  // The child never reads the settings file: the request carries the settings of this attempt.
  const int code = worker::Serve(
      ctx, in, [fd](std::string_view line) { return process::WriteAll(fd, line); },
      [](const worker::Request& req) -> std::unique_ptr<jobs::Pipeline> {
        auto models = req.Dirs.find("models");
        return BuildPipeline(models == req.Dirs.end() ? std::string() : models->second,
                             [settings = req.Settings] { return settings; });
      },
      {});
  signals.Stop();
  return code;
}

}  // namespace quillon::engine
