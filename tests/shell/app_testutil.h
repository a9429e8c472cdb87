// A headless desktop running its loop on a thread of the test's, and the shell services over it.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "shell/app/shell_host.h"
#include "shell/host/headless/headless.h"

namespace quillon::app::testing {

class DesktopLoop {
 public:
  // `handler` builds the run-event handler over the desktop; none lets every exit request through.
  explicit DesktopLoop(std::function<host::RunEventHandler(host::Desktop&)> handler = nullptr) {
    desktop = *host::headless::HeadlessDesktop::Create("");
    std::promise<void> started;
    auto ready = started.get_future();
    host::RunEventHandler on_event = handler ? handler(*desktop) : [](const host::RunEvent&) { return true; };
    code = std::async(std::launch::async, [this, &started, on_event] {
      return desktop->run(
          [&started]() -> Status {
            started.set_value();
            return {};
          },
          on_event);
    });
    ready.wait();
  }
  ~DesktopLoop() { end(); }
  // Ends the loop; its exit code.
  int end() {
    if (!code.valid()) return last_;
    desktop->request_exit(0);
    return last_ = code.get();
  }
  // Runs `fn` on the main thread and waits for it.
  template <class F>
  void on_main(F fn) {
    std::promise<void> done;
    desktop->run_on_main([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::unique_ptr<host::headless::HeadlessDesktop> desktop;
  std::future<int> code;
  int last_ = -1;
};

}  // namespace quillon::app::testing
