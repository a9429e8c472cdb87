// The keys module over a fake engine (the test program's stand-in, which records every line it
// reads) and a key store in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/host/keystore_testutil.h"
#include "shell/keys/keys.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/fake.h"

namespace quillon::testing {

class KeysFixture {
 public:
  KeysFixture() {
    keys->settings_path = dir / "data/config.json";
    keys->store = store;
    keys->engine = std::make_shared<supervisor::EngineHandle>();
    keys->log = eventlog::create(dir / "logs");
  }
  ~KeysFixture() {
    if (shared) keys->engine->shutdown();
  }

  // Starts the fake engine with `scenario` (replies by method, errors by method...).
  void start_engine(const std::string& scenario,
                    std::shared_ptr<supervisor::EngineListener> listener = std::make_shared<NullListener>()) {
    engine.scenario(scenario);
    supervisor::EngineSupervisorConfig config;
    config.engine_path = engine.program();
    config.app_version = "1.0";
    config.dirs =
        supervisor::Dirs{"/home/u", dir / "data", dir / "logs", dir / "data/models", dir / "data/emergency"};
    shared = supervisor::engine::spawn_engine_supervisor(
        config, std::move(listener), keys->log,
        *eventlog::open_helper_log(dir / "logs", "engine.stderr.log"));
    keys->engine->set(shared);
  }

  // "<method> <params>" of every request the engine read, hello and pings left out.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : engine.input(1)) {
      auto v = json::Parse(line);
      if (!v || !v->IsObject() || v->FindExact("method") == nullptr) continue;
      const std::string m = v->FindExact("method")->Str();
      if (m == "hello" || m == "ping" || m == "shutdown") continue;
      const json::Value* p = v->FindExact("params");
      out.push_back(m + " " + (p != nullptr ? p->Encode() : ""));
    }
    return out;
  }
  // Every line the engine read, as one text.
  std::string engine_input() const {
    std::string out;
    for (const auto& line : engine.input(1)) out += line + "\n";
    return out;
  }
  std::string shell_log() const { return read_text(dir / "logs/shell.log"); }
  std::vector<std::string> events(const std::string& prefix = "") const {
    return event_names(dir / "logs/shell.log", prefix);
  }
  std::vector<LogEvent> log_lines() const { return read_events(dir / "logs/shell.log"); }

  struct NullListener : supervisor::EngineListener {
    void state_changed(const supervisor::EngineState&) override {}
    void notification(const std::string&, const json::Value&) override {}
    ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
  };

  fixtures::TempDir dir;
  FakeDir engine{"quillon-engine"};
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<keys::KeysState> keys = std::make_shared<keys::KeysState>();
  std::shared_ptr<supervisor::SupervisorShared> shared;
};

}  // namespace quillon::testing
