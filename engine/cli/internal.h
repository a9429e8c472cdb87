#pragma once
// The tools themselves, behind the entry of cli.cpp.
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/cli/cli.h"

namespace quillon::cli {

// One line on standard error that a long tool keeps rewriting while it works, for a person at a
// terminal; does nothing when disabled. Callable from any thread.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~ProgressLine() { Clear(); }
  void Show(std::string_view what, double fraction);
  void Clear();

 private:
  std::ostream& err_;
  bool enabled_;
  std::mutex mu_;
  bool shown_ = false;
  std::string last_;
  std::chrono::steady_clock::time_point at_{};
};

Output transcribe(const Deps& d, const Options& o, ProgressLine& line);
Output diarize(const Deps& d, const Options& o, ProgressLine& line);
Output process(const Deps& d, const Options& o, ProgressLine& line);
Output runDoctor(const Deps& d, const Options& o);

// Rounded to `digits` decimals, halves away from zero.
double roundTo(double x, int digits);

}  // namespace quillon::cli
