/*
 * Serves the headless desktop's control socket and turns each received line into one desktop
 * action. Start binds a Unix stream socket, then a single "headless-ctl" thread accepts clients
 * one at a time, reads newline-terminated JSON objects and answers each with one encoded line from
 * handle_control_line. A pipe shared by that thread and the destructor ends both the accept loop
 * and a client's read loop. handle_control_line dispatches on the "op" field and wraps every
 * outcome in an ok or failed object.
 */
#include "shell/host/headless/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/thread/thread.h"

namespace quillon::host::headless {

using json::Value;

namespace {

// With no argument the "result" is JSON null, which is what ping and most ops answer.
Value ok(Value result = Value::Null()) {
  return Value::Object({{"ok", Value::Bool(true)}, {"result", std::move(result)}});
}

Value failed(const std::string& text) {
  return Value::Object({{"ok", Value::Bool(false)}, {"error", Value::String(text)}});
}

// Only the error's text reaches the client; a successful Status gives a null result.
Value from_status(const Status& st) { return st ? ok() : failed(st.error().Text()); }

// A field that is absent or not a string reads as absent, so {"button": 3} dismisses a dialog just
// as a missing button does.
std::optional<std::string> opt_text(const Value& obj, const char* key) {
  const Value* v = obj.FindExact(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->Str();
}

// Absent fields become "", so an op missing its "label" still reaches the desktop and fails there,
// e.g. with "no window ".
std::string text(const Value& obj, const char* key) { return opt_text(obj, key).value_or(""); }

// Longest incomplete line a client may leave buffered: 1 << 20 = 1048576 bytes.
constexpr std::size_t kMaxLine = 1 << 20;

}  // namespace

Value handle_control_line(HeadlessDesktop& desktop, const std::string& line) {
  auto parsed = json::Parse(line);
  // Arrays, numbers and unparsable text all get this same failure.
  if (!parsed || !parsed->IsObject()) return failed("a control line is one JSON object");
  const Value& msg = *parsed;
  const std::string op = text(msg, "op");
  if (op == "ping") return ok();
  if (op == "menu") return from_status(desktop.click_menu(text(msg, "id")));
  if (op == "dialog") return from_status(desktop.answer_dialog(opt_text(msg, "button")));
  if (op == "folder") return from_status(desktop.answer_folder(opt_text(msg, "path")));
  if (op == "close_window") return from_status(desktop.close_window_by_user(text(msg, "label")));
  if (op == "command") {
    const Value* args = msg.FindExact("args");
    auto origin = opt_text(msg, "origin").value_or(std::string(kPageOrigin));
    auto r = desktop.page_command(text(msg, "label"), text(msg, "command"), args ? *args : Value::Null(),
                                  std::move(origin));
    // Three outcomes: r itself fails when the window or the handler is missing; r->ok means the
    // handler resolved; otherwise the handler's value is returned under "rejected" instead of
    // "error".
    if (!r) return failed(r.error().Text());
    if (r->ok) return ok(std::move(r->value));
    return Value::Object({{"ok", Value::Bool(false)}, {"rejected", std::move(r->value)}});
  }
  if (op == "notification") {
    const Value* id = msg.FindExact("id");
    // The desktop is not reached unless Uint64 yields a value for the id.
    if (id == nullptr || !id->Uint64()) return failed("a notification click needs its id");
    return from_status(desktop.click_notification(*id->Uint64(), opt_text(msg, "action")));
  }
  if (op == "asset") {
    auto asset = desktop.fetch_asset(text(msg, "path"));
    if (!asset) return failed(asset.error().Text());
    // The handler had nothing for the path, so the result stays null.
    if (!*asset) return ok();
    std::vector<json::Member> headers;
    for (const auto& [name, value] : (*asset)->headers) headers.push_back({name, Value::String(value)});
    return ok(Value::Object({{"mime", Value::String((*asset)->mime)},
                             {"bytes", Value::String((*asset)->bytes)},
                             {"headers", Value::Object(std::move(headers))}}));
  }
  if (op == "reopen") return from_status(desktop.reopen());
  if (op == "exit_request") {
    auto allowed = desktop.exit_request();
    if (!allowed) return failed(allowed.error().Text());
    return ok(Value::Object({{"allowed", Value::Bool(*allowed)}}));
  }
  if (op == "devices") {
    const Value* away = msg.FindExact("server_away");
    // server_away counts as true only for a JSON true; a missing, null or non-bool field means
    // false.
    desktop.sim_devices().change({opt_text(msg, "input"), opt_text(msg, "output"),
                                  away != nullptr && away->IsBool() && away->AsBool()});
    // Blocks until the simulated device thread has run every queued change callback, so the reply
    // comes after their effects.
    desktop.sim_devices().settle();
    return ok();
  }
  if (op == "clipboard_error") {
    desktop.set_clipboard_error(opt_text(msg, "error"));
    return ok();
  }
  if (op == "windows_fail") {
    const Value* f = msg.FindExact("fail");
    desktop.set_windows_fail(f != nullptr && f->IsBool() && f->AsBool());
    return ok();
  }
  return failed("unknown op " + op);
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(HeadlessDesktop& desktop,
                                                            const std::string& path) {
  sockaddr_un addr{};
  // The memcpy below copies the terminating NUL too, so the path must be strictly shorter than
  // sun_path; one that exactly fills it is refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return Fail(Error("control socket path too long"));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Fail(Error::FromErrno(errno, "socket"));
  struct stat st {};
  // Only an existing socket is removed; a regular file or symlink at the path stays, and bind then
  // fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Bound with no access for anyone, then opened to the owner alone.
  const mode_t old = ::umask(0777);
  // With umask 0777 bind creates the socket file with no permission bits, so nothing can connect
  // before chmod opens it to the owner.
  const int rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Saved right after bind so the error reported is bind's own.
  const int bind_errno = errno;
  ::umask(old);
  if (rc != 0) return Fail(Error::FromErrno(bind_errno, "bind " + path));
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  if (::listen(fd.Get(), 8) != 0) return Fail(Error::FromErrno(errno, "listen " + path));
  auto server = std::unique_ptr<ControlServer>(new ControlServer(desktop, std::move(fd)));
  // If pipe2 fails, the server is destroyed with stop_ still {-1, -1} and no thread, which the
  // destructor allows for.
  if (::pipe2(server->stop_, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  // The thread starts only after the pipe exists, because serve polls stop_[0].
  server->thread_ = NamedThread("headless-ctl", [s = server.get()] { s->serve(); });
  return server;
}

ControlServer::ControlServer(HeadlessDesktop& desktop, io::Fd listener)
    : desktop_(desktop), listener_(std::move(listener)) {}

ControlServer::~ControlServer() {
  // One byte on the pipe wakes whichever poll the thread is in; serve_client returns, serve then
  // sees the pipe and returns, and the join completes.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void ControlServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A pending stop wins over a pending connection.
    if (fds[1].revents != 0) return;
    io::Fd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Connections from another user id, or whose credentials can't be read, are dropped without a
    // reply.
    if (::getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
      continue;
    // Runs on this thread, so a second client waits in the listen backlog until the first
    // disconnects.
    serve_client(client.Get());
  }
}

// One client at a time: a test drives the desktop from one place.
void ControlServer::serve_client(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    auto n = io::Read(fd, chunk, sizeof(chunk));
    // A read error or end of stream ends the session and discards any incomplete line.
    if (!n || *n == 0) return;
    buf.append(chunk, *n);
    // Complete lines are answered in order: with "a\nb\nc" buffered, a and b are answered and "c"
    // waits for its newline.
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!io::WriteAll(fd, handle_control_line(desktop_, line).Encode(false) + "\n")) return;
    }
    // Checked after splitting, so only text still lacking a newline counts toward the limit.
    if (buf.size() > kMaxLine) return;
  }
}

}  // namespace quillon::host::headless
