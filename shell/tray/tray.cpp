/*
 * Renders the status item's menu, icon and title through the desktop. request stores the newest
 * entries under the queue lock and starts one detached "tray-menu" worker if none is running. The
 * worker waits for the burst of requests to settle, asks the main thread to render, waits for the
 * answer, and loops while renders are deferred. Title and icon are posted straight to the main
 * thread. open_menu opens the menu on the main thread and holds back title updates until the
 * desktop call returns. It also starts a "tray-watch" thread that polls the menu mode to log when
 * the menu opened and closed.
 */
#include "shell/tray/tray.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread/thread.h"

namespace quillon::tray {

using eventlog::Level;
using std::chrono::milliseconds;

namespace {

// Main thread only: set while open_menu is inside the desktop's opening of the menu, when renders
// and title updates posted meanwhile must not replace what the user is looking at.
thread_local bool opening_menu = false;
// Title and icon updates that arrived while opening_menu was set; open_menu runs them once the
// desktop call returns.
thread_local std::vector<std::function<void()>> deferred_tasks;

// Converts the store clock's monotonic reading into a steady_clock time point, so a clock driven
// by hand steers every worker deadline.
Instant now_of(store::Clock& clock) {
  return Instant(std::chrono::duration_cast<Instant::duration>(clock.Monotonic()));
}

// Waits on a timer placed at the absolute deadline rather than a relative delay, so time that
// passes between the reading and this call does not push the wake-up later.
void sleep_until(store::Clock& clock, Instant t) {
  clock.AtMonotonic(std::chrono::duration_cast<store::Duration>(t.time_since_epoch()))
      ->Wait(Context::Background());
}

// One answer from the main thread; a caller that stopped waiting leaves it unread.
template <class T>
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void send(T v) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
  // Returns the value if it arrived within limit, else none. The caller holds the Reply through a
  // shared_ptr, so a sender that answers after the waiter gave up still writes into a live object.
  std::optional<T> wait(milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return value.has_value(); });
    return value;
  }
};

// An unset mode counts as closed, and so does kDefaultMode; any other string means a menu is open.
bool is_open(const std::optional<std::string>& mode) { return mode && *mode != kDefaultMode; }

std::int64_t ms_since(Instant from, Instant to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

}  // namespace

bool menu_model_eq(const Entries& a, const Entries& b) {
  // Every entry kind compares all of its fields, which is exactly the rule.
  return a == b;
}

// For example 'q' gives "CmdOrCtrl+Q", and '?' passes through unchanged as "CmdOrCtrl+?".
std::string accelerator_text(char key) {
  if (key == ',') return "CmdOrCtrl+Comma";
  if (key >= 'a' && key <= 'z') key = static_cast<char>(key - 'a' + 'A');
  return std::string("CmdOrCtrl+") + key;
}

std::vector<host::MenuItem> menu_items(const Entries& entries) {
  namespace entry = orchestrator::entry;
  std::vector<host::MenuItem> out;
  out.reserve(entries.size());
  for (const orchestrator::MenuEntry& e : entries) {
    if (const auto* item = std::get_if<entry::Item>(&e)) {
      out.push_back(host::MenuItem::action(item->id, item->label, item->enabled,
                                           item->key ? accelerator_text(*item->key) : std::string()));
    } else if (const auto* action = std::get_if<entry::Action>(&e)) {
      out.push_back(host::MenuItem::action(action->id, action->label));
    } else if (const auto* info = std::get_if<entry::Info>(&e)) {
      // Info lines become disabled items with an empty id, so clicking one names no action.
      out.push_back(host::MenuItem::action("", info->text, false));
    } else {
      // Any entry that is not an Item, Action or Info becomes a separator.
      out.push_back(host::MenuItem::separator());
    }
  }
  return out;
}

const char* idle_icon() { return kIdleIcon; }

std::shared_ptr<Tray> Tray::create(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
                                   Options options) {
  // A caller that explicitly cleared the clock in its options gets a real clock, so the worker
  // always has one to read.
  if (!options.clock) options.clock = std::make_shared<store::RealClock>();
  // new is used instead of make_shared because the constructor is private.
  return std::shared_ptr<Tray>(new Tray(desktop, std::move(log), std::move(options)));
}

bool Tray::worker_running() {
  std::lock_guard lock(queue_.mu);
  return queue_.worker_running;
}

void Tray::clear_worker() {
  std::lock_guard lock(queue_.mu);
  queue_.worker_running = false;
}

void Tray::request(const orchestrator::MenuModel& model) {
  Entries copy = model.entries;
  const Instant now = now_of(*options_.clock);
  bool was_running = false;
  {
    std::lock_guard lock(queue_.mu);
    // first_request is set only when nothing is pending, so it marks the start of the current
    // burst, while last_request moves with every request.
    if (!queue_.pending) queue_.first_request = now;
    queue_.pending = std::move(copy);
    queue_.last_request = now;
    // Only the caller that flips worker_running from false to true starts a worker; later requests
    // only replace pending.
    was_running = std::exchange(queue_.worker_running, true);
  }
  if (!was_running) {
    try {
      NamedThread("tray-menu", [self = shared_from_this()] { self->worker(); }).detach();
    } catch (const std::system_error&) {
      eventlog::write(*log_, Level::Warn, "tray.render_failed", {eventlog::field_id("step", "menu_worker")});
      std::lock_guard lock(queue_.mu);
      queue_.rendered.reset();
      queue_.worker_running = false;
    }
  }
  // The icon is set only when the recording flag differs from the previous request's, and the
  // first request always counts as a change because last_recording_ starts empty; the title is set
  // every time.
  bool icon_changed = false;
  {
    std::lock_guard lock(status_mu_);
    icon_changed = last_recording_ != model.recording;
    last_recording_ = model.recording;
  }
  (void)desktop_.run_on_main(
      [self = shared_from_this(), title = model.title, icon_changed, recording = model.recording]() mutable {
        self->status_task(std::move(title), icon_changed, recording);
      });
}

// Each outer round renders one settled burst. The worker returns when a render reports Nothing, or
// when the main thread refuses the task or does not answer in time.
void Tray::worker() {
  for (;;) {
    // waited counts only the deferral sleeps within one burst and starts again from zero after
    // each Rendered.
    milliseconds waited{0};
    for (;;) {
      // Let the burst settle: 250 ms after the newest request, never later than 1 s after its
      // first one.
      for (;;) {
        const Instant now = now_of(*options_.clock);
        Instant deadline;
        {
          std::lock_guard lock(queue_.mu);
          if (!queue_.pending) break;
          // With settle 250 and burst_limit 1000, requests at 0, 100 and so on up to 900 give
          // min(900 + 250, 0 + 1000) = 1000, so the burst renders at 1000 ms.
          deadline = std::min(queue_.last_request.value_or(now) + options_.settle,
                              queue_.first_request.value_or(now) + options_.burst_limit);
        }
        // After each sleep the deadline is computed again, because a newer request may have moved
        // last_request.
        if (deadline <= now) break;
        sleep_until(*options_.clock, deadline);
      }
      // Example with force_after 1000: a request at 500 is deferred at 750, 1000, 1250 and 1500,
      // which makes waited 1000, and the render at 1750 is forced.
      const bool forced = waited >= options_.force_after;
      auto reply = std::make_shared<Reply<RenderOutcome>>();
      // If run_on_main returns false the render will not run, so the worker clears its flag and
      // ends.
      if (!desktop_.run_on_main(
              [self = shared_from_this(), reply, forced] { reply->send(self->render(forced)); })) {
        clear_worker();
        return;
      }
      const std::optional<RenderOutcome> outcome = reply->wait(options_.reply_limit);
      // With no answer within reply_limit the worker clears its flag and ends, so the next request
      // starts a new worker; the posted render can still run later.
      if (!outcome) {
        clear_worker();
        return;
      }
      // render cleared worker_running under the queue lock before returning Nothing, so a request
      // arriving afterwards starts its own worker.
      if (*outcome == RenderOutcome::Nothing) return;
      // Rendered returns to the outer loop, which resets waited and picks up anything requested
      // during the render.
      if (*outcome == RenderOutcome::Rendered) break;
      // Deferred: try again one settle period later.
      sleep_until(*options_.clock, now_of(*options_.clock) + options_.settle);
      waited += options_.settle;
    }
  }
}

RenderOutcome Tray::render(bool forced) {
  const std::optional<std::string> mode = options_.mode ? options_.mode() : std::nullopt;
  const bool open = is_open(mode);
  // While open_menu is inside the desktop call, even a forced render waits.
  const bool must_wait = (open && !forced) || opening_menu;
  Entries entries;
  {
    std::lock_guard lock(queue_.mu);
    // If nothing is pending, or the pending entries equal the ones already shown, pending is
    // dropped and the worker flag is cleared under the same lock.
    if (!queue_.pending || (queue_.rendered && menu_model_eq(*queue_.rendered, *queue_.pending))) {
      queue_.pending.reset();
      queue_.worker_running = false;
      return RenderOutcome::Nothing;
    }
    // Deferred leaves pending in place for the worker's next attempt.
    if (must_wait) return RenderOutcome::Deferred;
    entries = std::move(*queue_.pending);
    queue_.pending.reset();
    // rendered is updated before the desktop call, so later requests are compared against what is
    // about to be shown.
    queue_.rendered = entries;
  }
  // forced is logged as true only when the force overrode an open menu.
  eventlog::write(
      *log_, Level::Info, "tray.menu_set",
      {eventlog::int_field("entries", static_cast<std::int64_t>(entries.size())),
       eventlog::field_id("mode", mode.value_or("none")), eventlog::bool_field("forced", open && forced)});
  // The desktop replaces the whole menu; it reports no failure, so the rendered copy stands.
  desktop_.set_status_menu(menu_items(entries));
  return RenderOutcome::Rendered;
}

// Runs on the main thread. While the menu is being opened, the update is queued instead of
// applied, and it runs after the desktop call returns.
void Tray::status_task(std::string title, bool icon_changed, bool recording) {
  if (opening_menu) {
    deferred_tasks.push_back([self = shared_from_this(), title = std::move(title), icon_changed, recording] {
      self->render_icon(title, icon_changed, recording);
    });
    return;
  }
  render_icon(title, icon_changed, recording);
}

void Tray::render_icon(const std::string& title, bool icon_changed, bool recording) {
  if (icon_changed) desktop_.set_status_icon(recording ? kRecordingIcon : kIdleIcon);
  desktop_.set_status_title(title);
}

void Tray::open_menu(std::uint32_t attempt) {
  // A visible window stops the menu from opening, and no retry is scheduled.
  if (options_.window_visible && options_.window_visible()) {
    eventlog::write(*log_, Level::Info, "tray.menu_skipped", {eventlog::field_id("why", "window")});
    return;
  }
  // Off the main thread the call does nothing and logs nothing.
  if (!desktop_.on_main_thread()) return;
  spawn_menu_watch();
  const Instant t0 = now_of(*options_.clock);
  // The flag brackets the desktop call so that renders and title updates posted meanwhile wait.
  // The queued tasks are moved out before they run, so any task queued while they run goes into a
  // fresh list.
  opening_menu = true;
  const bool shown = desktop_.open_status_menu();
  opening_menu = false;
  auto tasks = std::move(deferred_tasks);
  deferred_tasks.clear();
  for (auto& task : tasks) task();
  // The desktop opens the menu without waiting for it to close, so its answer, not the time the
  // call took, tells whether the menu came up.
  if (!shown && attempt + 1 < 3) {
    eventlog::write(*log_, Level::Info, "tray.menu_retry",
                    {eventlog::int_field("open_ms", ms_since(t0, now_of(*options_.clock)))});
    // The retry runs on the main thread 300 ms later with attempt + 1, and it checks the window
    // and the main thread again.
    desktop_.after_delay_on_main(milliseconds(300),
                                 [self = shared_from_this(), attempt] { self->open_menu(attempt + 1); });
  }
}

void Tray::spawn_menu_watch() {
  // A desktop that cannot tell whether its menu is open leaves nothing to watch.
  if (!options_.mode) return;
  try {
    // A thread that fails to start only costs the open and close log events.
    NamedThread("tray-watch", [self = shared_from_this()] { self->watch_menu_open(); }).detach();
  } catch (const std::system_error&) {
  }
}

// Ended when the main loop refuses the task, Late when no answer came within limit; the mode
// itself is read on the main thread.
Tray::ModePoll Tray::mode_on_main(milliseconds limit) {
  auto reply = std::make_shared<Reply<std::optional<std::string>>>();
  if (!desktop_.run_on_main([self = shared_from_this(), reply] {
        reply->send(self->options_.mode ? self->options_.mode() : std::nullopt);
      })) {
    return {ModePoll::Ended, std::nullopt};
  }
  auto got = reply->wait(limit);
  if (!got) return {ModePoll::Late, std::nullopt};
  return {ModePoll::Answered, std::move(*got)};
}

void Tray::watch_menu_open() {
  // The watch only polls, on real time: it measures what the user sees.
  using Steady = std::chrono::steady_clock;
  const Instant start = Steady::now();
  std::optional<Instant> opened;
  // Polls every 50 ms for at most 120 s, and each poll may wait up to 2 s for the main thread.
  while (Steady::now() - start < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(milliseconds(50));
    const ModePoll poll = mode_on_main(milliseconds(2000));
    if (poll.what == ModePoll::Ended) return;
    // A late answer is skipped; it does not count as closed.
    if (poll.what == ModePoll::Late) continue;
    const std::optional<std::string>& mode = poll.mode;
    const Instant now = Steady::now();
    // Closed after it was seen open: log how long it stayed open and stop. Never seen open: keep
    // polling until 3 s after the watch began, then stop without logging.
    if (!is_open(mode)) {
      if (opened) {
        eventlog::write(*log_, Level::Info, "tray.menu_closed",
                        {eventlog::int_field("open_ms", ms_since(*opened, now))});
        return;
      }
      if (now - start > std::chrono::seconds(3)) return;
      continue;
    }
    // Only the first open is logged, with the time since the watch started.
    if (!opened) {
      opened = now;
      eventlog::write(
          *log_, Level::Info, "tray.menu_open",
          {eventlog::field_id("mode", *mode), eventlog::int_field("after_click_ms", ms_since(start, now))});
    }
  }
}

}  // namespace quillon::tray
