#pragma once
// Turns process signals into a call on a named thread, so that nothing but a pipe write happens
// inside the signal handler.
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace quillon {

class SignalListener {
 public:
  SignalListener(std::initializer_list<int> signals, std::function<void()> on_signal);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  // Stops listening: the signals get their default action back.
  void Stop();

 private:
  std::vector<int> signals_;
  std::function<void()> on_signal_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quillon
