#include "tests/desktop/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/context/context.h"
#include "common/io/io.h"

namespace quillon::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Lines a child writes on `fd` until it closes or `limit` passes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string parent_env(const char* name) {
  const char* v = std::getenv(name);
  return std::string(name) + "=" + (v != nullptr ? v : "");
}

}  // namespace

std::string test_bin(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string built_bin(const std::string& name) {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name).string();
}

Result<std::unique_ptr<BusStandIn>> BusStandIn::Start(const std::string& program,
                                                      const std::vector<std::string>& env,
                                                      const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.Env = env;
  cmd.Stdin = process::Io::Pipe();
  cmd.Stdout = process::Io::Pipe();
  cmd.Stderr = process::Io::From(2);
  auto p = process::Start(cmd);
  if (!p) return Fail(p.error());
  std::unique_ptr<BusStandIn> s(new BusStandIn());
  s->process_ = std::move(*p);
  s->reader_ = std::thread([raw = s.get()] { raw->read_loop(); });
  if (!s->wait_event("ready", 0, 10s)) return Fail(Error(program + " did not start"));
  return s;
}

BusStandIn::~BusStandIn() {
  { io::Fd close_input(process_->Stdin().Release()); }
  process_->Terminate(2s);
  if (reader_.joinable()) reader_.join();
}

void BusStandIn::read_loop() {
  for (;;) {
    auto line = read_line(process_->Stdout().Get(), 24h);
    if (!line) return;
    auto v = json::Parse(*line);
    std::lock_guard lock(mu_);
    lines_.push_back(v ? std::move(*v) : json::Value::String(*line));
    cv_.notify_all();
  }
}

std::size_t BusStandIn::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::optional<json::Value> BusStandIn::wait(const std::function<bool(const json::Value&)>& pred,
                                            std::size_t from, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return lines_[i];
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
  }
}

std::optional<json::Value> BusStandIn::wait_event(const std::string& event, std::size_t from,
                                                  std::chrono::milliseconds limit) {
  return wait(
      [&](const json::Value& v) {
        const json::Value* e = v.IsObject() ? v.FindExact("event") : nullptr;
        return e != nullptr && e->Str() == event;
      },
      from, limit);
}

std::optional<json::Value> BusStandIn::ask(const std::string& command, const std::string& answer_event,
                                           std::chrono::milliseconds limit) {
  const std::size_t from = size();
  const std::string line = command + "\n";
  if (!io::WriteAll(process_->Stdin().Get(), line)) return std::nullopt;
  return wait(
      [&](const json::Value& v) {
        const json::Value* e = v.IsObject() ? v.FindExact("event") : nullptr;
        return e != nullptr && (e->Str() == answer_event || e->Str() == "error");
      },
      from, limit);
}

Result<std::unique_ptr<DesktopSession>> DesktopSession::Start(const std::string& dir) {
  fs::create_directories(dir);
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  s->dir_ = dir;
  // The X server picks a free display and says which.
  process::Command x;
  x.Program = "/usr/bin/Xvfb";
  x.Args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
  x.Env = {parent_env("PATH")};
  x.Stdout = process::Io::Pipe();
  x.Stderr = process::Io::Null();
  auto xp = process::Start(x);
  if (!xp) return Fail(xp.error());
  s->x_ = std::move(*xp);
  auto number = read_line(s->x_->Stdout().Get(), 20s);
  if (!number || number->empty()) return Fail(Error("Xvfb did not start"));
  s->display_ = ":" + *number;

  s->bus_ = "unix:path=" + dir + "/bus";
  process::Command d;
  d.Program = "/usr/bin/dbus-daemon";
  d.Args = {"--session", "--nofork", "--nopidfile", "--address=" + s->bus_, "--print-address=1"};
  d.Env = {parent_env("PATH")};
  d.Stdout = process::Io::Pipe();
  d.Stderr = process::Io::From(2);
  auto dp = process::Start(d);
  if (!dp) return Fail(dp.error());
  s->dbus_ = std::move(*dp);
  if (!read_line(s->dbus_->Stdout().Get(), 20s)) return Fail(Error("the session bus did not start"));
  return s;
}

DesktopSession::~DesktopSession() {
  if (dbus_) dbus_->Terminate(2s);
  if (x_) x_->Terminate(2s);
}

std::vector<std::string> DesktopSession::env() const {
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_};
}

Result<std::string> DesktopSession::window_tree() const {
  process::Command c;
  c.Program = "/usr/bin/xwininfo";
  c.Args = {"-root", "-tree"};
  c.Env = env();
  auto r = process::Run(Context::Background(), c, {});
  if (!r) return Fail(r.error());
  return r->Stdout.Kept;
}

bool DesktopSession::bus_has(const std::string& name) const {
  process::Command c;
  c.Program = "/usr/bin/dbus-send";
  c.Args = {"--session",
            "--print-reply",
            "--dest=org.freedesktop.DBus",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner",
            "string:" + name};
  c.Env = env();
  auto r = process::Run(Context::Background(), c, {});
  return r && r->Stdout.Kept.find("boolean true") != std::string::npos;
}

Status DesktopSession::screenshot(const std::string& png) const { return screenshot(png, 0, 0, 0, 0); }

Status DesktopSession::screenshot(const std::string& png, int x, int y, int w, int h) const {
  fs::create_directories(fs::path(png).parent_path());
  process::Command c;
  c.Program = "/usr/bin/import";
  c.Args = {"-window", "root"};
  if (w > 0 && h > 0) {
    c.Args.push_back("-crop");
    c.Args.push_back(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                     std::to_string(y));
  }
  c.Args.push_back(png);
  c.Env = env();
  c.Env.push_back(parent_env("PATH"));
  auto r = process::Run(Context::Background(), c, {});
  if (!r) return Fail(r.error());
  if (!r->Status.Success()) return Fail(Error("import: " + r->Status.Text()));
  return {};
}

namespace {

// One panel at the top, the length of the screen, with the status tray alone.
constexpr const char* kPanelChannel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

}  // namespace

Result<std::unique_ptr<XfceDesktop>> XfceDesktop::Start(const DesktopSession& session,
                                                        const std::string& config_home,
                                                        const std::vector<std::string>& env, bool panel) {
  const std::string channels = config_home + "/xfce4/xfconf/xfce-perchannel-xml";
  fs::create_directories(channels);
  std::ofstream(channels + "/xfce4-panel.xml") << kPanelChannel;
  std::unique_ptr<XfceDesktop> x(new XfceDesktop());
  x->session_ = &session;
  x->env_ = session.env();
  x->env_.push_back(parent_env("PATH"));
  x->env_.insert(x->env_.end(), env.begin(), env.end());
  // Started by hand: the bus would start them with its own environment, not this desktop's.
  if (auto st = x->start_part("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd", {}, "org.xfce.Xfconf"); !st) {
    return Fail(st.error());
  }
  if (auto st = x->start_part("/usr/bin/xfwm4", {"--compositor=off"}, ""); !st) return Fail(st.error());
  if (panel) {
    if (auto st = x->start_panel(); !st) return Fail(st.error());
  }
  if (auto st = x->start_part("/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd", {},
                              "org.freedesktop.Notifications");
      !st) {
    return Fail(st.error());
  }
  return x;
}

Status XfceDesktop::start_panel() {
  return start_part("/usr/bin/xfce4-panel", {}, "org.kde.StatusNotifierWatcher");
}

Status XfceDesktop::start_part(const std::string& program, const std::vector<std::string>& args,
                               const std::string& bus_name) {
  process::Command c;
  c.Program = program;
  c.Args = args;
  c.Env = env_;
  c.Stdout = process::Io::Null();
  c.Stderr = process::Io::Null();
  auto p = process::Start(c);
  if (!p) return Fail(p.error());
  parts_.push_back(std::move(*p));
  if (!bus_name.empty() && !eventually([&] { return session_->bus_has(bus_name); }, 20s)) {
    return Fail(Error(program + " did not take " + bus_name + " on the session bus"));
  }
  return {};
}

XfceDesktop::~XfceDesktop() {
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->Terminate(2s);
}

bool menu_shows(BusStandIn& tray, const std::string& text, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto layout = tray.ask("layout", "layout");
        return layout && layout->Encode(false).find("\"label\":\"" + text + "\"") != std::string::npos;
      },
      limit);
}

std::optional<WindowRect> find_window(const DesktopSession& session, const std::string& title,
                                      const std::string& size, std::chrono::milliseconds limit) {
  std::optional<WindowRect> found;
  eventually(
      [&] {
        process::Command c;
        c.Program = test_bin("desktop-pointer");
        c.Args = {"find", title};
        if (!size.empty()) c.Args.push_back(size);
        c.Env = session.env();
        auto r = process::Run(Context::Background(), c, {});
        WindowRect rect;
        if (!r || !r->Status.Success() ||
            std::sscanf(r->Stdout.Kept.c_str(), "%d %d %d %d", &rect.x, &rect.y, &rect.w, &rect.h) != 4)
          return false;
        found = rect;
        return true;
      },
      limit);
  return found;
}

bool drawn_at(const DesktopSession& session, int x, int y) {
  process::Command c;
  c.Program = "/usr/bin/import";
  c.Args = {
      "-window", "root",
      "-crop",   "24x12+" + std::to_string(std::max(0, x - 12)) + "+" + std::to_string(std::max(0, y - 6)),
      "-depth",  "8",
      "txt:-"};
  c.Env = session.env();
  auto r = process::Run(Context::Background(), c, {});
  if (!r || !r->Status.Success()) return false;
  std::set<std::string> colours;
  std::istringstream lines(r->Stdout.Kept);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    const auto hash = line.find(" #");
    if (hash != std::string::npos) colours.insert(line.substr(hash + 1, 7));
  }
  return colours.size() > 1;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillon::testing
