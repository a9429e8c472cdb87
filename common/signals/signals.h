#pragma once
// Process signals handled on one named thread. The signals are blocked, so no thread is ever
// interrupted by them; the "signals" thread takes them from a signal descriptor and makes a plain
// call. Blocking must happen before other threads start, since a thread inherits the signal mask
// of the thread that starts it: a signal reaching a thread that does not block it would get its
// default action.
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace quillon {

// Blocks `signals` in the calling thread (and so in every thread it starts from now on).
void BlockSignals(std::initializer_list<int> signals);

class SignalListener {
 public:
  // Blocks the signals in the calling thread and calls `on_signal` on the "signals" thread each
  // time one of them arrives.
  SignalListener(std::initializer_list<int> signals, std::function<void()> on_signal);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  // Stops listening. The signals stay blocked: one that arrives later is held pending and never
  // acted on, which suits a process on its way out.
  void Stop();

 private:
  std::function<void()> on_signal_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quillon
