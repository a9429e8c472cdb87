// A desktop session of the tests' own: an X server without a screen (Xvfb), a private session bus,
// and the bus stand-ins of a tray and a notification server, each a child that ends with the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/process/process.h"

namespace quillon::testing {

// A stand-in program on the session bus: JSON lines out, command lines in.
class BusStandIn {
 public:
  static Result<std::unique_ptr<BusStandIn>> Start(const std::string& program,
                                                   const std::vector<std::string>& env,
                                                   const std::vector<std::string>& args = {});
  ~BusStandIn();
  // Waits for a line after the first `from` for which `pred` holds.
  std::optional<json::Value> wait(const std::function<bool(const json::Value&)>& pred, std::size_t from,
                                  std::chrono::milliseconds limit);
  std::optional<json::Value> wait_event(const std::string& event, std::size_t from,
                                        std::chrono::milliseconds limit);
  // Sends a command and waits for the answer that follows it (any line after the command).
  std::optional<json::Value> ask(const std::string& command, const std::string& answer_event,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t size() const;

 private:
  BusStandIn() = default;
  void read_loop();
  std::unique_ptr<process::Process> process_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> lines_;
  std::thread reader_;
};

class DesktopSession {
 public:
  // Xvfb on a free display and a session bus, their files in `dir`.
  static Result<std::unique_ptr<DesktopSession>> Start(const std::string& dir);
  ~DesktopSession();
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for a client of this session.
  std::vector<std::string> env() const;
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  // Whether a client of the session bus has taken `name`.
  bool bus_has(const std::string& name) const;
  // The X window tree as xwininfo lists it.
  Result<std::string> window_tree() const;
  // A picture of the whole screen.
  Status screenshot(const std::string& png) const;
  // A picture of one part of the screen.
  Status screenshot(const std::string& png, int x, int y, int w, int h) const;

 private:
  DesktopSession() = default;
  std::string dir_, display_, bus_;
  std::unique_ptr<process::Process> x_, dbus_;
};

// The parts of an Xfce desktop on a session: its settings store, the window manager (xfwm4), a
// panel at the top holding only the status tray (xfce4-panel, which draws no item labels) and the
// notification server (xfce4-notifyd). `env` is their environment besides the session's (HOME,
// XDG_CONFIG_HOME, XDG_DATA_DIRS); each ends with this object. Without `panel` the panel starts
// only when asked, as a session may start it after the programs it starts at login, or never.
class XfceDesktop {
 public:
  static Result<std::unique_ptr<XfceDesktop>> Start(const DesktopSession& session,
                                                    const std::string& config_home,
                                                    const std::vector<std::string>& env, bool panel = true);
  ~XfceDesktop();
  // Starts the panel and waits for its tray to take the watcher's name on the bus.
  Status start_panel();
  // The panel's height at the top of the screen.
  static constexpr int kPanelHeight = 28;

 private:
  XfceDesktop() = default;
  Status start_part(const std::string& program, const std::vector<std::string>& args,
                    const std::string& bus_name);
  const DesktopSession* session_ = nullptr;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<process::Process>> parts_;
};

// The stand-in tray's menu holds an entry with exactly this text, within `limit`.
bool menu_shows(BusStandIn& tray, const std::string& text, std::chrono::milliseconds limit);

// A window's inside on the screen.
struct WindowRect {
  int x = 0, y = 0, w = 0, h = 0;
};
// The window with this title (and inner size "WxH", when given) once the test's pointer tool
// (desktop-pointer) finds it shown, within `limit`.
std::optional<WindowRect> find_window(const DesktopSession& session, const std::string& title,
                                      const std::string& size = "",
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
// Whether something is drawn around (x, y) of the screen: more than one colour in a small box.
bool drawn_at(const DesktopSession& session, int x, int y);

// Polls `f` until it holds or `limit` has passed; its last answer.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(10));
// A whole file as text; empty when it cannot be read.
std::string read_text(const std::string& path);

// The test-bin folder (beside this test program) and the build's bin folder.
std::string test_bin(const std::string& name);
std::string built_bin(const std::string& name);

}  // namespace quillon::testing
