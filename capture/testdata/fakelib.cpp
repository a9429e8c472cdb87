// A stand-in for the capture library with the same C interface, driven by the binding's tests
// through its fake_* functions. Built twice: complete, and without bn_request_screen.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex mu;
int start_rc = 0, stop_rc = 0;
std::string perm_line = "screen_audio=authorized microphone=authorized identity=none pid=1 arg=/x";
std::string calls;
void (*callback)(const char*) = nullptr;

void Call(const std::string& what) {
  std::lock_guard lock(mu);
  calls += what + ";";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fake_set(int start, int stop, const char* perm) {
  std::lock_guard lock(mu);
  start_rc = start;
  stop_rc = stop;
  perm_line = perm;
  calls.clear();
}

// The calls so far, "name;" each, copied into buf.
__attribute__((visibility("default"))) void fake_calls(char* buf, int n) {
  std::lock_guard lock(mu);
  std::snprintf(buf, static_cast<std::size_t>(n), "%s", calls.c_str());
}

// A line from one of the library's threads, through the callback of the last start.
__attribute__((visibility("default"))) void fake_log(const char* line) {
  if (callback != nullptr) callback(line);
}

__attribute__((visibility("default"))) int bn_capture_start(const char* dir, void (*cb)(const char*)) {
  Call(std::string("start ") + dir);
  callback = cb;
  if (cb != nullptr) cb("Recording started");
  return start_rc;
}

__attribute__((visibility("default"))) int bn_capture_stop() {
  Call("stop");
  if (callback != nullptr) callback("Recording stopped");
  return stop_rc;
}

__attribute__((visibility("default"))) int bn_capture_add_warning(const char* text) {
  Call(std::string("warn ") + text);
  return 0;
}

__attribute__((visibility("default"))) char* bn_permission_status() {
  std::lock_guard lock(mu);
  return strdup(perm_line.c_str());
}

__attribute__((visibility("default"))) int bn_request_microphone() {
  Call("request_microphone");
  return 1;
}

#ifndef FAKE_INCOMPLETE
__attribute__((visibility("default"))) int bn_request_screen() {
  Call("request_screen");
  return 1;
}
#endif

}  // extern "C"
