/*
 * Lets background threads use a desktop whose windows and dialogs live on the main loop: each
 * request is posted with run_on_main, and a caller that needs an answer blocks on a future. A
 * question page works in three steps: ask_window parks params and an answer sender in the kind's
 * QuestionSlot and opens the window; the page reads the params through "<prefix>current" and
 * replies through "<prefix>answer"; deliver_answer empties the slot and resolves the waiting
 * future. Closing the window, a failed open, or a dropped sender resolves it with the kind's
 * closed answer instead. ExitGate makes the shutdown paths agree on a single exit.
 */
#include "shell/app/host.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "shell/app/events.h"
#include "shell/app/instance.h"
#include "shell/notify/notify.h"

namespace quillon::app {

using eventlog::Level;
using json::Value;

namespace {

// Indexed by the numeric value of PageKind, so the order must match the enum's numbering (Settings
// = 0 through Welcome = 6).
constexpr std::string_view kLabels[] = {"settings", "ask-choice", "ask-retry", "consent",
                                        "doctor",   "about",      "welcome"};

// A one-answer channel whose answer is `fallback` when every way to answer is dropped unused (a
// dialog or window that went away with the loop), so a waiting caller never hangs on it.
template <class T>
class OneAnswer {
 public:
  explicit OneAnswer(T fallback) : state_(std::make_shared<State>(std::move(fallback))) {}
  std::future<T> future() { return state_->promise.get_future(); }
  // Each call makes its own Guard, shared by the returned function's copies. When the last copy is
  // destroyed without sending, for example a posted task discarded with the loop, the destructor
  // sends the fallback.
  std::function<void(T)> sender() const {
    auto guard = std::make_shared<Guard>(state_);
    return [guard](T value) { guard->send(std::move(value)); };
  }

 private:
  struct State {
    explicit State(T f) : fallback(std::move(f)) {}
    std::promise<T> promise;
    std::atomic<bool> sent{false};
    T fallback;
  };
  struct Guard {
    explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
    // A no-op once a value has been sent, so a delivered answer is never overwritten.
    ~Guard() { send(state->fallback); }
    void send(T value) {
      // The exchange lets only the first sender reach set_value; a second set_value on the promise
      // would throw.
      if (!state->sent.exchange(true)) state->promise.set_value(std::move(value));
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

Value object_or_null(const json::Value* v) { return v == nullptr ? Value::Null() : *v; }

}  // namespace

std::string_view page_label(PageKind kind) { return kLabels[static_cast<int>(kind)]; }

std::optional<PageKind> page_of_label(std::string_view label) {
  // 7 is the number of entries in kLabels.
  for (int i = 0; i < 7; ++i) {
    if (kLabels[i] == label) return static_cast<PageKind>(i);
  }
  return std::nullopt;
}

host::WindowSpec page_window_spec(PageKind kind) {
  host::WindowSpec spec;
  spec.label = std::string(page_label(kind));
  spec.title = "Quillon";
  spec.url = "quillon://localhost/" + spec.label + ".html";
  spec.width = 640;
  spec.height = 480;
  return spec;
}

bool PageWindows::open_page_window(PageKind kind) {
  OneAnswer<bool> shown(false);
  auto future = shown.future();
  // If the posted task never runs, its sender is dropped and the fallback false resolves the
  // future, so the get below cannot hang.
  if (!desktop_.run_on_main(
          [this, kind, send = shown.sender()] { send(desktop_.open_window(page_window_spec(kind))); })) {
    return false;
  }
  return future.get();
}

void PageWindows::close_page_window(PageKind kind) {
  // Posted without waiting; the has_window check skips windows already gone.
  desktop_.run_on_main([this, kind] {
    const std::string label(page_label(kind));
    if (desktop_.has_window(label)) desktop_.close_window(label);
  });
}

// For example, a consent window closed by the user reads as choice "cancel" with dont_ask_again
// false.
json::Value closed_answer(PageKind kind) {
  switch (kind) {
    case PageKind::Consent:
      return Value::Object({{"choice", Value::String("cancel")}, {"dont_ask_again", Value::Bool(false)}});
    case PageKind::AskChoice:
      return Value::Object({{"model_id", Value::Null()}, {"response_language", Value::Null()}});
    case PageKind::AskRetry:
      return Value::Object({{"retry", Value::Bool(false)}});
    default:
      return Value::Null();
  }
}

// Only the three question kinds have slots; callers treat nullptr as "not a question page".
QuestionSlot* ShellServices::slot(PageKind kind) {
  switch (kind) {
    case PageKind::Consent:
      return &consent_slot;
    case PageKind::AskChoice:
      return &choice_slot;
    case PageKind::AskRetry:
      return &retry_slot;
    default:
      return nullptr;
  }
}

json::Value ask_window(ShellServices& services, PageKind kind, json::Value params) {
  QuestionSlot* slot = services.slot(kind);
  if (slot == nullptr) return Value::Null();
  // The main thread opens the window and delivers its closing: waiting there would wait forever.
  if (services.windows->on_main_thread()) return closed_answer(kind);
  const std::string label(page_label(kind));
  // The future resolves either with a page's answer or with this closed answer.
  OneAnswer<Value> answer(closed_answer(kind));
  auto future = answer.future();
  {
    std::lock_guard lock(slot->mu);
    // A second question of a kind while one waits is turned away; the first keeps its slot and its
    // window.
    if (slot->pending) {
      eventlog::write(*services.log, Level::Warn, "ui.ask_busy", {eventlog::field_id("page", label)});
      return closed_answer(kind);
    }
    // The slot holds the sender until deliver_answer takes it.
    slot->pending = QuestionSlot::Pending{std::move(params), answer.sender()};
  }
  if (!services.windows->open_page_window(kind)) {
    eventlog::write(*services.log, Level::Warn, "ui.window_failed", {eventlog::field_id("page", label)});
    // Goes through the slot so that this call's own future resolves and the pending entry is
    // cleared for later questions.
    deliver_answer(services, kind, closed_answer(kind));
  }
  // Blocks until a page answer, a window close, or a dropped sender fills the future.
  Value got = future.get();
  // The close this triggers reaches the window-closed handler, whose delivery finds the slot empty
  // and does nothing.
  services.windows->close_page_window(kind);
  return got;
}

void deliver_answer(ShellServices& services, PageKind kind, json::Value answer) {
  QuestionSlot* slot = services.slot(kind);
  if (slot == nullptr) return;
  std::optional<QuestionSlot::Pending> taken;
  {
    std::lock_guard lock(slot->mu);
    // Swapping under the lock empties the slot, so only one deliverer gets the sender; later
    // answers find nothing.
    taken.swap(slot->pending);
  }
  // The sender runs outside the lock, so a waiter woken by it can take the slot again without
  // contention.
  if (taken) taken->answer(std::move(answer));
}

void install_question_bridge(host::Desktop& desktop, std::shared_ptr<ShellServices> services) {
  desktop.set_command_handler([services](host::CommandCall call, host::CommandReply reply) {
    static constexpr std::pair<std::string_view, PageKind> kPrefixes[] = {
        {"consent_", PageKind::Consent}, {"ask_choice_", PageKind::AskChoice}, {"ask_retry_", PageKind::AskRetry}};
    if (call.origin == host::kPageOrigin) {
      for (const auto& [prefix, kind] : kPrefixes) {
        // The command must come from that page's own window: "consent_answer" sent from the
        // settings window is skipped and ends in the rejection below.
        if (!call.command.starts_with(prefix) || call.label != page_label(kind)) continue;
        // For example "ask_retry_answer" minus "ask_retry_" leaves "answer".
        const std::string_view what = std::string_view(call.command).substr(prefix.size());
        QuestionSlot& slot = *services->slot(kind);
        if (what == "current") {
          std::lock_guard lock(slot.mu);
          // Null when no question is waiting, for example a page reloaded after its answer.
          return reply(host::CommandAnswer::resolve(slot.pending ? slot.pending->params : Value::Null()));
        }
        if (what == "answer") {
          // A missing "answer" argument is delivered as Null.
          deliver_answer(*services, kind, object_or_null(call.args.FindExact("answer")));
          return reply(host::CommandAnswer::resolve(Value::Null()));
        }
      }
    }
    // Reached by every other command, including a matching prefix with a suffix other than
    // "current" or "answer".
    reply(host::CommandAnswer::reject(Value::String("unknown command " + call.command)));
  });
  desktop.set_window_closed_handler([services](const std::string& label) {
    // Fires for every page window; for non-question kinds deliver_answer finds no slot and
    // returns.
    if (auto kind = page_of_label(label)) deliver_answer(*services, *kind, closed_answer(*kind));
  });
}

void show_message(host::Desktop& desktop, const std::string& title, const std::string& message) {
  host::Dialog d{host::DialogStyle::Warning, title, message, {"OK"}};
  // The dialog is copied into the task and its result ignored; the caller does not wait for it.
  desktop.run_on_main([&desktop, d] { desktop.show_dialog(d, [](std::optional<std::size_t>) {}); });
}

void show_message_lines(host::Desktop& desktop, const std::string& title,
                        const std::vector<std::string>& lines) {
  std::string text;
  // Lines joined with newlines, e.g. {"a", "b"} gives "a\nb".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  host::Dialog d{host::DialogStyle::Info, title, std::move(text), {"OK"}};
  desktop.run_on_main([&desktop, d] { desktop.show_dialog(d, [](std::optional<std::size_t>) {}); });
}

bool confirm_quit(host::Desktop& desktop) {
  // Waiting on the main thread would stop the very loop that shows the dialog.
  if (desktop.on_main_thread()) return false;
  host::Dialog d{
      host::DialogStyle::Warning,
      "Quit Quillon?",
      "Quillon is still working on a transcript or a summary. If you quit now, the transcript starts "
      "again from the beginning next time.",
      {"Quit anyway", "Stay"}};
  OneAnswer<bool> quit(false);
  auto future = quit.future();
  if (!desktop.run_on_main([&desktop, d, send = quit.sender()] {
        // Button 0 is "Quit anyway"; a dismissal without a button (nullopt) compares unequal to 0
        // and means stay, as does a dropped sender.
        desktop.show_dialog(d, [send](std::optional<std::size_t> button) { send(button == 0u); });
      })) {
    return false;
  }
  return future.get();
}

bool answer_consent(ShellServices& services) {
  const permissions::ConsentValues settings =
      permissions::read_consent_settings(*services.engine, services.consent);
  // Nothing is asked when the setting is off; recording may proceed.
  if (!settings.ask_before_recording) return true;
  Value params =
      Value::Object({{"language", settings.language ? Value::String(*settings.language) : Value::Null()}});
  const Value answer = ask_window(services, PageKind::Consent, std::move(params));
  if (!answer.IsObject()) return false;
  const Value* choice_v = answer.FindExact("choice");
  // A missing or non-string choice counts as cancel.
  const std::string choice = choice_v != nullptr && choice_v->IsString() ? choice_v->Str() : "cancel";
  if (choice == "cancel") return false;
  // Copying the notice does not stop recording: after "copy", as with any choice other than
  // "cancel", the function goes on to return true.
  if (choice == "copy") {
    if (const Value* notice = answer.FindExact("notice"); notice != nullptr && notice->IsString()) {
      if (!services.clipboard(notice->Str())) {
        eventlog::write(*services.log, Level::Warn, "ui.copy_failed",
                        {eventlog::field_id("what", "consent_notice")});
      }
    }
  }
  if (const Value* dont = answer.FindExact("dont_ask_again");
      dont != nullptr && dont->IsBool() && dont->AsBool()) {
    {
      // The in-memory setting changes first, so later calls in this process stop asking even if
      // saving below fails.
      std::lock_guard lock(services.consent.mu);
      services.consent.ask_before_recording = false;
    }
    Value changes = Value::Object(
        {{"changes",
          Value::Object({{"ui", Value::Object({{"ask_before_recording", Value::Bool(false)}})}})}});
    // The nested object asks the engine to set ui.ask_before_recording to false; a failure is only
    // logged.
    if (!services.engine->request("config.set", changes)) {
      eventlog::write(*services.log, Level::Warn, "ui.pref_not_saved",
                      {eventlog::field_id("what", "ask_before_recording")});
    }
  }
  return true;
}

std::optional<std::string> preferred_language(const std::vector<std::string>& languages) {
  if (languages.empty()) return std::nullopt;
  // Only the first language counts; without "-" or "_" the whole string is kept. "fr-CA" gives
  // "fr", "PT_BR" gives "pt", which is not accepted.
  std::string code = languages.front().substr(0, languages.front().find_first_of("-_"));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (code == "it" || code == "en" || code == "es" || code == "fr") return code;
  return std::nullopt;
}

void route_models_progress(ShellServices& services, const std::string& method, const json::Value& params) {
  // Other methods, non-object params and params without a string name are ignored.
  if (method != "models.progress" || !params.IsObject()) return;
  const Value* name = params.FindExact("name");
  if (name == nullptr || !name->IsString()) return;
  std::lock_guard lock(services.progress_mu);
  auto it = services.progress.find(name->Str());
  if (it != services.progress.end()) {
    it->second = params;
  } else if (services.progress.size() < ShellServices::kMaxProgressNames) {
    services.progress.emplace(name->Str(), params);
  }
}

void exit(host::Desktop& desktop) {
  // The request is never tried on the main thread; there, as when the request fails, the process
  // exits at once.
  if (desktop.on_main_thread() || !desktop.request_exit(0)) std::exit(0);
  // The loop ends and the process with it; this caller has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::vector<host::MenuItem> menu_items(const orchestrator::MenuModel& model) {
  std::vector<host::MenuItem> out;
  for (const orchestrator::MenuEntry& e : model.entries) {
    if (const auto* item = std::get_if<orchestrator::entry::Item>(&e)) {
      out.push_back(
          host::MenuItem::action(item->id, item->label, item->enabled,
                                 item->key ? std::string("CmdOrCtrl+") + *item->key : std::string()));
    } else if (const auto* action = std::get_if<orchestrator::entry::Action>(&e)) {
      out.push_back(host::MenuItem::action(action->id, action->label));
    } else if (const auto* info = std::get_if<orchestrator::entry::Info>(&e)) {
      out.push_back(host::MenuItem::action("", info->text, false));
    } else {
      out.push_back(host::MenuItem::separator());
    }
  }
  return out;
}

std::string_view click_name(const host::ClickAction& click) { return notify::click_name(click); }

ExitGate::Step ExitGate::enter(bool on_main, const std::function<void()>& first,
                               const std::function<bool()>& request) {
  // Holding mu_ while `first` runs makes concurrent callers wait until the first caller has chosen
  // the state. Traces: a worker thread in Idle whose request succeeds gets Wait (Requested); the
  // main thread then gets ExitNow. In Idle on the main thread, or when the request fails, the
  // result is ExitNow at once.
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::Idle:
      first();
      if (!on_main && request()) {
        state_ = State::Requested;
        return Step::Wait;
      }
      state_ = State::Exiting;
      return Step::ExitNow;
    case State::Requested:
      if (!on_main) return Step::Wait;
      state_ = State::Exiting;
      return Step::ExitNow;
    case State::Exiting:
      break;
  }
  return Step::Wait;
}

Host::Host(host::Desktop& desktop, std::shared_ptr<eventlog::EventLog> log,
           std::shared_ptr<ShellServices> services, HostParts parts)
    : desktop_(desktop), log_(std::move(log)), services_(std::move(services)), parts_(std::move(parts)) {
  // With no notification hook, the desktop's clicks are counted through note_notification_click,
  // ignoring the id and action.
  if (!parts_.post_notification) {
    desktop_.set_notification_click_handler(
        [](std::uint64_t, const std::optional<std::string>&) { note_notification_click(); });
  }
}

void Host::render_menu(const orchestrator::MenuModel& model) {
  if (parts_.render_menu) return parts_.render_menu(model);
  // Items are built on the calling thread and copied into the task; the menu is set before its
  // title.
  desktop_.run_on_main([this, items = menu_items(model), title = model.title] {
    desktop_.set_status_menu(items);
    desktop_.set_status_title(title);
  });
}

void Host::show_message(const std::string& title, const std::string& text) {
  app::show_message(desktop_, title, text);
}

void Host::show_message_lines(const std::string& title, const std::vector<std::string>& lines) {
  app::show_message_lines(desktop_, title, lines);
}

bool Host::confirm_quit() { return app::confirm_quit(desktop_); }
bool Host::ask_consent() { return answer_consent(*services_); }
json::Value Host::ask_choice(const json::Value& params) {
  return ask_window(*services_, PageKind::AskChoice, params);
}
json::Value Host::ask_retry(const json::Value& params) {
  return ask_window(*services_, PageKind::AskRetry, params);
}
bool Host::open_doctor() { return services_->windows->open_page_window(PageKind::Doctor); }
bool Host::open_welcome() { return services_->windows->open_page_window(PageKind::Welcome); }
bool Host::open_settings() { return services_->windows->open_page_window(PageKind::Settings); }
bool Host::open_about() { return services_->windows->open_page_window(PageKind::About); }

std::optional<std::string> Host::preferred_language() {
  return app::preferred_language(host::preferred_languages());
}

void Host::models_progress(const std::string& method, const json::Value& params) {
  route_models_progress(*services_, method, params);
}

void Host::notify(const host::NotificationRequest& request) {
  // Logged before the hook check, so hooked and default postings are both logged.
  eventlog::write(
      *log_, Level::Info, "notification.sent",
      {eventlog::field_id("kind", request.kind), eventlog::field_id("click", click_name(request.click))});
  if (parts_.post_notification) return parts_.post_notification(request);
  host::Notification n{"Quillon", request.text, {}};
  // Only a Retry click gets an action button; the post result is ignored.
  if (std::holds_alternative<host::click_action::Retry>(request.click))
    n.actions.push_back({"brindle.retry.action", "Retry"});
  (void)desktop_.post_notification(n);
}

void Host::open_path(const std::string& path) { desktop_.open_with_system(path); }

bool Host::find_running_copies() { return instance::find_running_copies(instance::ProcessScan{}); }

std::string Host::home_dir() {
  // The lookup reads the environment via getenv; without a home folder "/" is used.
  auto home = host::home_folder([](const char* name) { return std::getenv(name); });
  return home ? *home : "/";
}

void Host::exit() { finish(false); }

void Host::relaunch() { finish(true); }

void Host::finish(bool relaunch) {
  const ExitGate::Step step = exit_gate_.enter(
      desktop_.on_main_thread(),
      [&] {
        // Runs only for the first caller, before the loop is asked to end, so the new process is
        // started before this one exits.
        if (relaunch) instance::relaunch(parts_.executable);
      },
      [&] { return desktop_.request_exit(0); });
  // Any other caller sleeps until the process ends; the function never returns.
  if (step == ExitGate::Step::ExitNow) std::exit(0);
  // Another caller is ending the process; this one has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quillon::app
