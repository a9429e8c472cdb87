// The control channel of the headless desktop: a Unix socket on which a test sends one JSON object
// per line and gets one JSON line back once the action has run: {"ok": true, "result": ...} or
// {"ok": false, "error": text}. Only processes of the same user are served.
//
//   {"op":"menu","id":"quit"}                       click a menu item (application or status menu)
//   {"op":"dialog","button":"Stay"}                 answer the oldest open dialog (no button: dismiss)
//   {"op":"folder","path":"/home/u/Rec"}            answer the oldest folder dialog (no path: cancel)
//   {"op":"close_window","label":"consent"}         the user closes a window
//   {"op":"command","label":"consent","command":"consent_answer","args":{...},"origin":"..."}
//                                                   a page's command (origin: the application's
//                                                   own unless given); "result" is its answer, or
//                                                   {"ok": false, "rejected": value} when rejected
//   {"op":"notification","id":1,"action":"..."}     click a notification (or one of its actions)
//   {"op":"asset","path":"/welcome.html"}           a page window's request on the app's scheme;
//                                                   "result" {"mime","bytes","headers":{...}} or null
//   {"op":"reopen"}                                 the application is opened again
//   {"op":"exit_request"}                           exit request without a code; "result" {"allowed"}
//   {"op":"devices","input":"Mic","output":null}    the default devices change
//   {"op":"clipboard_error","error":"..."}          later copies fail (null: succeed)
//   {"op":"windows_fail","fail":true}               later window openings fail
//   {"op":"ping"}                                   nothing; answers once the channel is up
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/error/error.h"
#include "common/io/io.h"
#include "common/json/json.h"
#include "shell/host/headless/headless.h"

namespace quillon::host::headless {

class ControlServer {
 public:
  // Listens on `path` (mode 0600; an old socket there is replaced) on the "headless-ctl" thread.
  static Result<std::unique_ptr<ControlServer>> Start(HeadlessDesktop& desktop, const std::string& path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(HeadlessDesktop& desktop, io::Fd listener);
  void serve();
  void serve_client(int fd);

  HeadlessDesktop& desktop_;
  io::Fd listener_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// One control line's effect on the desktop, for callers that have the desktop at hand.
json::Value handle_control_line(HeadlessDesktop& desktop, const std::string& line);

}  // namespace quillon::host::headless
