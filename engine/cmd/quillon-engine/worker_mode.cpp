// Worker mode: one transcription attempt for the engine that started this process.
#include <fcntl.h>

#include <csignal>

#include "common/json/json.h"
#include "common/process/process.h"
#include "common/signals/signals.h"
#include "engine/asr/whispercpp/whispercpp.h"
#include "engine/cmd/quillon-engine/app.h"
#include "engine/output/output.h"
#include "core/protocol/linereader.h"
#include "core/store/store.h"
#include "engine/worker/worker.h"

namespace quillon::engine {

std::string AttemptLogText(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->IsObject()) return {};
  std::string event, fields;
  for (const json::Member& m : v->Members()) {
    if (m.key == "event" && m.value.IsString()) {
      event = m.value.Str();
    } else if (m.key != "ts" && m.key != "level" && m.key != "proc" && m.key != "session") {
      // Values are identifiers, numbers or booleans: logx writes no free text.
      fields += " " + m.key + "=" + (m.value.IsString() ? m.value.Str() : m.value.Encode());
    }
  }
  return event.empty() ? std::string() : event + fields;
}

std::shared_ptr<logx::Logger> AttemptLog(std::string sessionDir, std::string outDir) {
  return logx::New("worker", logx::WithWriter([sessionDir = std::move(sessionDir),
                                               outDir = std::move(outDir)](std::string_view line) {
                     const std::string text = AttemptLogText(line);
                     if (text.empty()) return;
                     auto fs = std::make_shared<store::OSFS>();
                     Result<std::unique_ptr<store::File>> file = Fail("worker: no attempt log");
                     if (!outDir.empty()) {
                       file = fs->OpenFile(store::JoinPath({outDir, "transcribe.log"}),
                                           O_WRONLY | O_APPEND | O_CREAT, 0600);
                     } else if (auto session = store::Open(fs, sessionDir); session && session->Layout != 1) {
                       // The earlier product's folders are read-only: the pipeline writes no log there
                       // either.
                       file = session->OpenLog("transcribe.log");
                     }
                     if (!file) return;  // best effort, like every line of that log
                     const std::string entry =
                         "[" + store::FormatTime(store::RealClock().Now()) + "] " + text + "\n";
                     (void)(*file)->Write(std::string_view(entry));
                     (void)(*file)->Close();
                   }));
}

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
        // The speech binding logs once per process which CPU back-end ggml chose; the attempt's
        // transcribe.log is the log a user reads, while the worker's standard error is only
        // counted by its parent.
        whispercpp::SetLog(AttemptLog(req.SessionDir, req.OutDir));
        auto models = req.Dirs.find("models");
        return BuildPipeline(models == req.Dirs.end() ? std::string() : models->second,
                             [settings = req.Settings] { return settings; });
      },
      {});
  signals.Stop();
  return code;
}

}  // namespace quillon::engine
