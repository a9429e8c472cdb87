// How a burst of engine job updates reaches the status item: the orchestrator's transition and
// menu model for each job.updated notification, the model handed on only when it changed (as the
// loop does), and the tray's render queue over the headless desktop. Reports, per burst, the
// notifications, the models handed on, the menus set on the status item, and the delay from the
// last notification to the render that shows its state.
// Run: shell_render_bench [--bursts N] [--updates N] [--seconds S]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/host/headless/headless.h"
#include "shell/orchestrator/menu.h"
#include "shell/orchestrator/state.h"
#include "shell/tray/tray.h"

namespace {

using namespace quillon;
using Clock = std::chrono::steady_clock;
using json::Value;

struct Burst {
  int notifications = 0;
  int models = 0;
  int renders = 0;
  double last_delay_ms = -1;  // -1: the last state was never rendered
};

Burst run_burst(host::headless::HeadlessDesktop& desktop, const std::shared_ptr<tray::Tray>& tray,
                int updates, std::chrono::milliseconds span, int burst) {
  orchestrator::OrchestratorState s = orchestrator::state::initial_state(false);
  s.engine = orchestrator::EngineState::ready("1.0", {});
  s.models = orchestrator::models::Installed{};
  // Consecutive bursts end at different progress, so each one's last state is new to the menu.
  const std::string session = fmt::format("2026-03-05_14{:02}", burst % 60);
  std::optional<orchestrator::MenuModel> last;
  Burst out;
  const std::size_t from = desktop.calls().size();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < updates; ++i) {
    std::this_thread::sleep_until(start + span * i / updates);
    const std::string params = fmt::format(
        R"({{"session_id":"{}","state":"processing","progress":{{"phase":"transcribing","fraction":{:.4f}}}}})",
        session, static_cast<double>(i + 1) / updates * (burst % 2 == 0 ? 1.0 : 0.5));
    const orchestrator::Instant now = Clock::now().time_since_epoch();
    (void)orchestrator::state::apply_event(
        s, orchestrator::event::EngineNotification{"job.updated", *json::Parse(params)}, now);
    orchestrator::MenuModel model = orchestrator::state::menu_model(s, now);
    ++out.notifications;
    if (last && *last == model) continue;
    tray->request(model);
    ++out.models;
    last = std::move(model);
  }
  const Clock::time_point last_note = Clock::now();
  // The render that shows the last state: the menu set with exactly the last model's items.
  const std::vector<host::MenuItem> items = tray::menu_items(last->entries);
  auto shown = desktop.wait_for(
      [&](const Value& v) {
        const Value* call = v.FindExact("call");
        if (call == nullptr || call->Str() != "set_status_menu") return false;
        const auto& menu = v.FindExact("menu")->Items();
        if (menu.size() != items.size()) return false;
        for (std::size_t k = 0; k < items.size(); ++k) {
          const Value* text = menu[k].FindExact("text");
          if ((text ? text->Str() : std::string()) != items[k].text) return false;
        }
        return true;
      },
      from, std::chrono::seconds(5));
  if (shown) {
    out.last_delay_ms = std::chrono::duration<double, std::milli>(Clock::now() - last_note).count();
  }
  // Let the worker finish, then count every menu this burst set.
  while (tray->worker_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto calls = desktop.calls();
  for (std::size_t k = from; k < calls.size(); ++k) {
    const Value* call = calls[k].FindExact("call");
    if (call != nullptr && call->Str() == "set_status_menu") ++out.renders;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int bursts = 5, updates = 1000;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bursts") bursts = std::atoi(argv[i + 1]);
    if (a == "--updates") updates = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  auto desktop = host::headless::HeadlessDesktop::Create("");
  if (!desktop) {
    fmt::print(stderr, "no desktop: {}\n", desktop.error().Text());
    return 1;
  }
  std::promise<void> started;
  auto loop = std::async(std::launch::async, [&] {
    return (*desktop)->run(
        [&]() -> Status {
          started.set_value();
          return {};
        },
        [](const host::RunEvent&) { return true; });
  });
  started.get_future().wait();
  auto log = logx::New("shell", logx::WithWriter([](std::string_view) {}));
  auto tray = tray::Tray::create(**desktop, log);

  const auto span = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  fmt::print("burst of {} job.updated notifications over {:.1f} s, {} bursts\n", updates, seconds, bursts);
  fmt::print("{:>6} {:>14} {:>14} {:>8} {:>22}\n", "burst", "notifications", "models handed", "renders",
             "last state shown (ms)");
  std::vector<double> delays;
  int max_renders = 0;
  for (int b = 0; b < bursts; ++b) {
    const Burst r = run_burst(**desktop, tray, updates, span, b);
    fmt::print("{:>6} {:>14} {:>14} {:>8} {:>22.1f}\n", b + 1, r.notifications, r.models, r.renders,
               r.last_delay_ms);
    delays.push_back(r.last_delay_ms);
    max_renders = std::max(max_renders, r.renders);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::sort(delays.begin(), delays.end());
  fmt::print("renders per burst at most {}; last state shown after {:.1f} ms (median), {:.1f} ms (worst)\n",
             max_renders, delays[delays.size() / 2], delays.back());
  (*desktop)->request_exit(0);
  loop.get();
  return 0;
}
