/*
 * Stands in for a graphical desktop in tests: each desktop call is recorded as a JSON object in an
 * in-memory list and optionally appended to a file, while menus, dialogs, windows and
 * notifications are kept as plain state. A test reads the record through calls, wait_for and
 * wait_call, and acts as the user through click_menu, answer_dialog and the others, each of which
 * posts its work to the main loop with on_main_wait and blocks for the outcome. run drives that
 * loop until an exit code is set. SimDevices delivers device-change callbacks on its own thread,
 * and settle waits until all queued ones have run.
 */
#include "shell/host/headless/headless.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "common/thread/thread.h"

namespace quillon::host::headless {

using json::Member;
using json::Value;

namespace {

// An absent text is recorded as JSON null, e.g. a clipboard copy with no injected error.
Value opt_text(const std::optional<std::string>& s) { return s ? Value::String(*s) : Value::Null(); }

Value menu_json(const std::vector<MenuItem>& items) {
  std::vector<Value> out;
  for (const MenuItem& m : items) {
    // Indexed by the kind's numeric value, so this order must match the order of MenuItem::Kind.
    static constexpr const char* kKinds[] = {"action", "separator", "submenu", "standard"};
    std::vector<Member> f{{"kind", Value::String(kKinds[static_cast<int>(m.kind)])}};
    if (!m.id.empty()) f.push_back({"id", Value::String(m.id)});
    if (!m.text.empty()) f.push_back({"text", Value::String(m.text)});
    // Only actions carry "enabled"; separators, submenus and standard items never record it.
    if (m.kind == MenuItem::Kind::Action) f.push_back({"enabled", Value::Bool(m.enabled)});
    if (!m.accelerator.empty()) f.push_back({"accelerator", Value::String(m.accelerator)});
    // Submenus nest recursively, so the record mirrors the menu's full tree.
    if (m.kind == MenuItem::Kind::Submenu) f.push_back({"items", menu_json(m.items)});
    out.push_back(Value::Object(std::move(f)));
  }
  return Value::Array(std::move(out));
}

// Depth-first in menu order; only Action items match, submenus are searched into, and the first
// match wins when ids repeat.
const MenuItem* find_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const MenuItem& m : items) {
    if (m.kind == MenuItem::Kind::Action && m.id == id) return &m;
    if (m.kind == MenuItem::Kind::Submenu) {
      if (const MenuItem* found = find_item(m.items, id)) return found;
    }
  }
  return nullptr;
}

std::vector<Value> text_list(const std::vector<std::string>& texts) {
  std::vector<Value> out;
  for (const std::string& t : texts) out.push_back(Value::String(t));
  return out;
}

}  // namespace

SimDevices::SimDevices() {
  // The thread starts at once and sleeps until a change is queued or the object is destroyed.
  thread_ = NamedThread("sim-devices", [this] { loop(); });
}

SimDevices::~SimDevices() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

DeviceNames SimDevices::read() {
  std::lock_guard lock(mu_);
  return names_;
}

void SimDevices::watch(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  // Only the first watcher is kept; later calls are ignored.
  if (changed_) return;
  changed_ = std::move(changed);
  // Changes made before the watch began are not reported to it.
  done_ = queued_;
  cv_.notify_all();
}

void SimDevices::change(DeviceNames names) {
  std::lock_guard lock(mu_);
  // One callback per field that differs: a new input and a new output give n = 2 and two
  // callbacks.
  const int n = (names.input != names_.input) + (names.output != names_.output) +
                (names.server_away != names_.server_away);
  names_ = std::move(names);
  // A change that alters nothing still queues one callback.
  queued_ += std::max(n, 1);
  cv_.notify_all();
}

void SimDevices::settle() {
  std::unique_lock lock(mu_);
  // Returns at once when nothing is pending; stop_ keeps it from waiting forever once destruction
  // has begun.
  cv_.wait(lock, [&] { return done_ >= queued_ || stop_; });
}

void SimDevices::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || done_ < queued_; });
    if (stop_) return;
    auto changed = changed_;
    // The callback runs unlocked so it can call read(), which takes mu_, without deadlocking.
    lock.unlock();
    if (changed) changed();
    lock.lock();
    // Counted as done even with no watcher; the guard covers watch having raised done_ to queued_
    // while the callback ran.
    if (done_ < queued_) ++done_;
    cv_.notify_all();
  }
}

Result<std::unique_ptr<HeadlessDesktop>> HeadlessDesktop::Create(const std::string& record_path) {
  io::Fd fd;
  if (!record_path.empty()) {
    // Appended to, never truncated, and created owner-only; O_NOFOLLOW refuses a symlink at the
    // path.
    fd = io::Fd(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return Fail(Error::FromErrno(errno, "open " + record_path));
  }
  return std::unique_ptr<HeadlessDesktop>(new HeadlessDesktop(std::move(fd)));
}

HeadlessDesktop::~HeadlessDesktop() = default;

void HeadlessDesktop::record(Value entry) {
  std::string line = entry.Encode(false) + "\n";
  std::lock_guard lock(rec_mu_);
  // One write per line, so a reader never sees half of one.
  if (record_fd_.Valid()) (void)io::WriteAll(record_fd_.Get(), line);
  // Kept in memory even without a file, for calls() and the waits; the notify wakes any wait_for.
  calls_.push_back(std::move(entry));
  rec_cv_.notify_all();
}

void HeadlessDesktop::call(const char* name, std::vector<Member> args) {
  // Example: call("close_window", {{"label", "x"}}) records {"call":"close_window","label":"x"}.
  args.insert(args.begin(), Member{"call", Value::String(name)});
  record(Value::Object(std::move(args)));
}

std::vector<Value> HeadlessDesktop::calls() const {
  std::lock_guard lock(rec_mu_);
  // A copy taken under the lock, so the caller can read it while other threads keep recording.
  return calls_;
}

std::optional<std::size_t> HeadlessDesktop::wait_for(const std::function<bool(const Value&)>& pred,
                                                     std::size_t from,
                                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(rec_mu_);
  const auto deadline = Clock::now() + limit;
  // i persists across waits, so each entry is tested once and a wakeup only scans entries added
  // since.
  for (std::size_t i = from;;) {
    for (; i < calls_.size(); ++i) {
      if (pred(calls_[i])) return i;
    }
    // Gives up only when the deadline has passed and no entry arrived during the wait; spurious
    // wakeups just rescan.
    if (rec_cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == calls_.size())
      return std::nullopt;
  }
}

std::optional<Value> HeadlessDesktop::wait_call(const std::string& name, std::chrono::milliseconds limit,
                                                std::size_t from) const {
  auto i = wait_for(
      [&](const Value& v) {
        const Value* c = v.FindExact("call");
        return c != nullptr && c->Str() == name;
      },
      from, limit);
  if (!i) return std::nullopt;
  // Locked again because wait_for released the lock; entries are only appended, so index *i still
  // names the same entry.
  std::lock_guard lock(rec_mu_);
  return calls_[*i];
}

int HeadlessDesktop::run(std::function<Status()> ready, RunEventHandler on_event) {
  // Exit code 1 without calling ready when the queue does not start.
  if (!queue_.start(std::move(on_event))) return 1;
  call("run", {});
  if (auto st = ready(); !st) {
    report_setup_failure(st.error().Text());
    // A failed setup is reported and the loop is asked to end with code 1.
    queue_.set_exit(1);
  }
  while (!queue_.exit_code()) {
    // Runs the tasks that are due; when none ran, sleeps until the queue is woken.
    if (!queue_.run_due()) queue_.wait();
  }
  const int code = *queue_.exit_code();
  queue_.end();
  // Open dialogs go with the loop: their answers are never called.
  dialogs_.clear();
  // Recorded after the queue has ended, so it is the last entry the loop itself writes.
  call("loop_ended", {{"code", Value::Int(code)}});
  return code;
}

bool HeadlessDesktop::run_on_main(Task task) { return queue_.run_on_main(std::move(task)); }

void HeadlessDesktop::after_delay_on_main(std::chrono::nanoseconds delay, Task task) {
  queue_.after_delay_on_main(delay, std::move(task));
}

bool HeadlessDesktop::on_main_thread() const { return queue_.on_main_thread(); }

bool HeadlessDesktop::request_exit(int code) {
  // Recorded before the queue decides, so every request appears whether it is accepted or not.
  call("request_exit", {{"code", Value::Int(code)}});
  return queue_.request_exit(code);
}

void HeadlessDesktop::fail(const DesktopFailure& failure) {
  std::vector<Member> fields{{"event", Value::String(failure.event)}};
  // Each failure field is recorded as a string next to "event".
  for (const auto& [key, value] : failure.fields) fields.push_back({key, Value::String(value)});
  call("failure", std::move(fields));
  report(failure);
}

Status HeadlessDesktop::set_app_menu(const std::vector<MenuItem>& menu) {
  call("set_app_menu", {{"menu", menu_json(menu)}});
  // Kept so click_menu can find items and refuse disabled ones.
  app_menu_ = menu;
  return {};
}

void HeadlessDesktop::set_menu_handler(std::function<void(const std::string&)> handler) {
  call("set_menu_handler", {});
  menu_handler_ = std::move(handler);
}

Status HeadlessDesktop::create_status_item(const StatusItemSpec& spec) {
  call("create_status_item", {{"id", Value::String(spec.id)},
                              {"icon", Value::String(spec.icon)},
                              {"title", Value::String(spec.title)}});
  status_item_ = true;
  return {};
}

void HeadlessDesktop::set_status_menu(const std::vector<MenuItem>& menu) {
  call("set_status_menu", {{"menu", menu_json(menu)}});
  status_menu_ = menu;
}

void HeadlessDesktop::set_status_title(const std::string& title) {
  call("set_status_title", {{"title", Value::String(title)}});
}

void HeadlessDesktop::set_status_icon(const std::string& icon) {
  call("set_status_icon", {{"icon", Value::String(icon)}});
}

bool HeadlessDesktop::open_status_menu() {
  call("open_status_menu", {});
  // Opening succeeds only after create_status_item has run.
  return status_item_;
}

void HeadlessDesktop::show_dialog(const Dialog& dialog, DialogAnswer answer) {
  static constexpr const char* kStyles[] = {"info", "warning", "critical"};
  call("show_dialog", {{"style", Value::String(kStyles[static_cast<int>(dialog.style)])},
                       {"title", Value::String(dialog.title)},
                       {"text", Value::String(dialog.text)},
                       {"buttons", Value::Array(text_list(dialog.buttons))}});
  // Queued oldest first; answer_dialog answers the front.
  dialogs_.push_back({dialog, std::move(answer)});
}

void HeadlessDesktop::choose_folder(const std::string& title, FolderAnswer answer) {
  call("choose_folder", {{"title", Value::String(title)}});
  folder_dialogs_.push_back(std::move(answer));
}

bool HeadlessDesktop::open_window(const WindowSpec& spec) {
  bool fail = false;
  {
    std::lock_guard lock(mu_);
    fail = windows_fail_;
  }
  // A label already open is raised: it is recorded with "raised" true, returns true and keeps its
  // first spec; the failure switch only affects new windows.
  const bool raised = windows_.contains(spec.label);
  call("open_window", {{"label", Value::String(spec.label)},
                       {"url", Value::String(spec.url)},
                       {"title", Value::String(spec.title)},
                       {"width", Value::Int(spec.width)},
                       {"height", Value::Int(spec.height)},
                       {"resizable", Value::Bool(spec.resizable)},
                       {"raised", Value::Bool(raised)},
                       {"shown", Value::Bool(raised || !fail)}});
  if (raised) return true;
  if (fail) return false;
  windows_[spec.label] = spec;
  return true;
}

bool HeadlessDesktop::has_window(const std::string& label) { return windows_.contains(label); }

void HeadlessDesktop::close_window(const std::string& label) {
  call("close_window", {{"label", Value::String(label)}});
  // The close is recorded even for an unknown label, but window_closed and the handler follow only
  // when a window was removed.
  if (windows_.erase(label) == 0) return;
  call("window_closed", {{"label", Value::String(label)}});
  if (window_closed_) window_closed_(label);
}

void HeadlessDesktop::set_window_closed_handler(std::function<void(const std::string&)> handler) {
  window_closed_ = std::move(handler);
}

void HeadlessDesktop::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

void HeadlessDesktop::set_asset_handler(AssetHandler handler) { asset_handler_ = std::move(handler); }

Result<std::uint64_t> HeadlessDesktop::post_notification(const Notification& n) {
  std::uint64_t id = 0;
  bool shows_actions = false;
  {
    std::lock_guard lock(mu_);
    // Ids are taken under mu_, each notification getting the next value, and its actions are kept
    // for click_notification to check.
    id = next_notification_++;
    notifications_[id] = n.actions;
    shows_actions = notification_actions_;
  }
  std::vector<Value> actions;
  for (const NotificationAction& a : n.actions) {
    actions.push_back(Value::Object({{"id", Value::String(a.id)}, {"title", Value::String(a.title)}}));
  }
  // The body as the server shows it; the actions as listed, which a server without them ignores.
  const std::string& body = shows_actions && n.body_with_actions ? *n.body_with_actions : n.body;
  call("post_notification", {{"id", Value::Uint(id)},
                             {"title", Value::String(n.title)},
                             {"body", Value::String(body)},
                             {"actions", Value::Array(std::move(actions))}});
  return id;
}

void HeadlessDesktop::set_notification_click_handler(NotificationClickHandler handler) {
  std::lock_guard lock(mu_);
  notification_click_ = std::move(handler);
}

Status HeadlessDesktop::copy_to_clipboard(const std::string& text) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mu_);
    error = clipboard_error_;
  }
  // The injected error is recorded alongside the copy; null when the copy succeeds.
  call("copy_to_clipboard", {{"text", Value::String(text)}, {"error", opt_text(error)}});
  if (error) return Fail(Error(*error));
  return {};
}

void HeadlessDesktop::open_with_system(const std::string& target) {
  call("open_with_system", {{"target", Value::String(target)}});
}

void HeadlessDesktop::set_clipboard_error(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  clipboard_error_ = std::move(error);
}

void HeadlessDesktop::set_windows_fail(bool fail) {
  std::lock_guard lock(mu_);
  windows_fail_ = fail;
}

void HeadlessDesktop::set_notification_actions(bool shown) {
  std::lock_guard lock(mu_);
  notification_actions_ = shown;
}

Result<Value> HeadlessDesktop::on_main_wait(std::function<Result<Value>()> work) {
  auto promise = std::make_shared<std::promise<Result<Value>>>();
  auto answer = promise->get_future();
  // The promise is shared with the task; if the queue refuses the task, the loop has already
  // ended.
  if (!run_on_main([promise, work = std::move(work)] { promise->set_value(work()); })) {
    return Fail(Error("the main loop has ended"));
  }
  // If the queue drops the task without running it, the promise is destroyed unset and get throws
  // a broken-promise future_error, reported the same way.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Fail(Error("the main loop has ended"));
  }
}

namespace {
Status status_of(Result<Value> r) {
  if (!r) return Fail(r.error());
  return {};
}
}  // namespace

Status HeadlessDesktop::click_menu(const std::string& id) {
  return status_of(on_main_wait([this, id]() -> Result<Value> {
    const MenuItem* item = find_item(app_menu_, id);
    if (item == nullptr) item = find_item(status_menu_, id);
    if (item == nullptr) return Fail(Error("no menu item " + id));
    // A disabled item fails here and its handler is not called.
    if (!item->enabled) return Fail(Error("the menu item " + id + " is disabled"));
    if (menu_handler_) menu_handler_(id);
    return Value::Null();
  }));
}

Status HeadlessDesktop::answer_dialog(const std::optional<std::string>& button) {
  return status_of(on_main_wait([this, button]() -> Result<Value> {
    if (dialogs_.empty()) return Fail(Error("no dialog is open"));
    std::optional<std::size_t> index;
    if (button) {
      const auto& b = dialogs_.front().dialog.buttons;
      // Matched by exact text against the oldest dialog; buttons {"Quit","Stay"} with "Stay" give
      // index 1, and no button gives nullopt, a dismissal.
      auto it = std::find(b.begin(), b.end(), *button);
      if (it == b.end()) return Fail(Error("the dialog has no button " + *button));
      index = static_cast<std::size_t>(it - b.begin());
    }
    // Removed before its answer runs, so an answer that opens another dialog queues it behind the
    // rest.
    OpenDialog d = std::move(dialogs_.front());
    dialogs_.pop_front();
    if (d.answer) d.answer(index);
    return Value::Null();
  }));
}

Status HeadlessDesktop::answer_folder(const std::optional<std::string>& folder) {
  return status_of(on_main_wait([this, folder]() -> Result<Value> {
    if (folder_dialogs_.empty()) return Fail(Error("no folder dialog is open"));
    FolderAnswer answer = std::move(folder_dialogs_.front());
    folder_dialogs_.pop_front();
    if (answer) answer(folder);
    return Value::Null();
  }));
}

Status HeadlessDesktop::close_window_by_user(const std::string& label) {
  return status_of(on_main_wait([this, label]() -> Result<Value> {
    // Unlike close_window, an unknown label is an error and no "close_window" entry is recorded,
    // only "window_closed".
    if (windows_.erase(label) == 0) return Fail(Error("no window " + label));
    call("window_closed", {{"label", Value::String(label)}});
    if (window_closed_) window_closed_(label);
    return Value::Null();
  }));
}

Result<CommandAnswer> HeadlessDesktop::page_command(const std::string& label, const std::string& command,
                                                    const Value& args, std::string origin) {
  // The handler runs on the main thread, as a web view's message handler does, but only for an
  // open window; its reply may come from any thread, later.
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  // Only the first reply sets the promise; setting it twice would throw.
  auto replied = std::make_shared<std::once_flag>();
  auto future = answer->get_future();
  // Captures label, command, args and origin by reference, which holds because on_main_wait blocks
  // until this task has finished.
  auto started = on_main_wait([&, answer, replied]() -> Result<Value> {
    if (!windows_.contains(label)) return Fail(Error("no window " + label));
    if (!command_handler_) return Fail(Error("no command bridge"));
    // Null arguments reach the handler as an empty object.
    command_handler_(CommandCall{label, origin, command, args.IsNull() ? Value::Object() : args},
                     [answer, replied](CommandAnswer a) {
                       std::call_once(*replied, [&] { answer->set_value(std::move(a)); });
                     });
    return Value::Null();
  });
  if (!started) return Fail(started.error());
  // Blocks until the handler's reply arrives, which may be later and from any thread.
  return future.get();
}

Status HeadlessDesktop::click_notification(std::uint64_t id, const std::optional<std::string>& action) {
  return status_of(on_main_wait([this, id, action]() -> Result<Value> {
    NotificationClickHandler handler;
    {
      std::lock_guard lock(mu_);
      auto it = notifications_.find(id);
      if (it == notifications_.end()) return Fail(Error("no notification " + std::to_string(id)));
      // With actions turned off by set_notification_actions, every click is refused, with or
      // without an action.
      if (!notification_actions_) return Fail(Error("the notification server shows no actions"));
      if (action && std::none_of(it->second.begin(), it->second.end(),
                                 [&](const NotificationAction& a) { return a.id == *action; })) {
        return Fail(Error("the notification has no action " + *action));
      }
      // Copied under mu_ and called after the lock is released, so the handler may post or click
      // notifications itself.
      handler = notification_click_;
    }
    if (handler) handler(id, action);
    return Value::Null();
  }));
}

Result<std::optional<Asset>> HeadlessDesktop::fetch_asset(const std::string& path) {
  // Filled by the task on the main thread and read only after on_main_wait has returned.
  auto asset = std::make_shared<std::optional<Asset>>();
  auto done = on_main_wait([this, path, asset]() -> Result<Value> {
    if (asset_handler_) *asset = asset_handler_(path);
    return Value::Null();
  });
  if (!done) return Fail(done.error());
  return std::move(*asset);
}

Status HeadlessDesktop::reopen() {
  return status_of(on_main_wait([this]() -> Result<Value> {
    // Delivered from the main thread to the run event handler, as a real reopen would be.
    queue_.notify(run_event::Reopen{});
    return Value::Null();
  }));
}

Result<bool> HeadlessDesktop::exit_request() {
  // Asked with no exit code; the answer travels back as a JSON bool.
  auto r = on_main_wait([this]() -> Result<Value> { return Value::Bool(queue_.exit_request(std::nullopt)); });
  if (!r) return Fail(r.error());
  return r->AsBool();
}

}  // namespace quillon::host::headless
