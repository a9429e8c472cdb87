#pragma once
// The recorder's private pieces shared by its source files.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "capture/recorder.h"

namespace quillon::capture {

inline constexpr std::size_t kEventCapacity = 256;

// What the library's log function and the watchers of one recording share: the queue of event
// lines, the request for an immediate disk check, and the end of the watchers. Offers never wait
// for a consumer, so a library thread is never held up by the recorder.
struct Recorder::Watch : std::enable_shared_from_this<Recorder::Watch> {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> events;
  bool kick = false;
  bool quit = false;

  // False when the queue is full: the line then reaches recorder.log only.
  bool Offer(std::string line);
  void Kick();
  void Quit();
  // Waits for the next line; false once the watchers end.
  bool NextEvent(std::string& line);
  // Waits until `d` has passed on `clock` or, with `kickable`, a disk check was asked for (the
  // request is consumed); false once the watchers end.
  bool Wait(store::Clock& clock, store::Duration d, bool kickable);
};

// recorder.log: the library's lines, each behind a UTC time stamp, capped at 1 MiB.
class Recorder::sessionLog {
 public:
  sessionLog(std::unique_ptr<store::File> f, std::shared_ptr<store::Clock> clock)
      : f_(std::move(f)), clock_(std::move(clock)) {}
  void write(std::string_view line);
  void close();

 private:
  std::mutex mu_;
  std::unique_ptr<store::File> f_;
  std::shared_ptr<store::Clock> clock_;
  std::int64_t size_ = 0;
  bool capped_ = false;
};

}  // namespace quillon::capture
