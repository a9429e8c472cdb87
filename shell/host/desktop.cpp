/*
 * Routes Desktop's failure reports and startup messages. The sink, texts and handed-off hook are
 * all set under report_mu_. report and report_handed_off copy the callable under the lock and call
 * it only after releasing it, so the lock is not held while the sink or hook runs.
 */
#include <cstdio>
#include <string>
#include <utility>

#include "shell/host/host.h"

namespace quillon::host {

void Desktop::set_failure_sink(FailureSink sink) {
  std::lock_guard lock(report_mu_);
  sink_ = std::move(sink);
}

void Desktop::set_run_texts(RunTexts texts) {
  std::lock_guard lock(report_mu_);
  texts_ = std::move(texts);
}

void Desktop::report(const DesktopFailure& failure) const {
  FailureSink sink;
  {
    std::lock_guard lock(report_mu_);
    sink = sink_;
  }
  if (sink) {
    sink(failure);
    return;
  }
  // Before the application has a log (or without one).
  std::string line = failure.event;
  // Without a sink the failure is printed as its event and then key=value pairs, e.g.
  // "desktop.open_failed target=x err=y".
  for (const auto& [key, value] : failure.fields) line += " " + key + "=" + value;
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Desktop::report_setup_failure(std::string_view reason) const {
  // Printing under the lock keeps texts_ from being replaced mid-message.
  std::lock_guard lock(report_mu_);
  std::fprintf(stderr, "%s%.*s\n", texts_.setup_failed.c_str(), static_cast<int>(reason.size()),
               reason.data());
}

void Desktop::set_handed_off_hook(std::function<void()> hook) {
  std::lock_guard lock(report_mu_);
  handed_off_ = std::move(hook);
}

void Desktop::report_handed_off() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(report_mu_);
    // The already-running text is printed before the hook runs.
    std::fputs(texts_.already_running.c_str(), stderr);
    hook = handed_off_;
  }
  if (hook) hook();
}

}  // namespace quillon::host
