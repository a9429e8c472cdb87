/*
 * Carries out the orchestrator's requests on the desktop: dialogs, menus and page windows are
 * handed to the main thread through run_on_main. Questions that need an answer block the calling
 * worker thread until the window or dialog replies, and they refuse at once on the main thread,
 * which must stay free to deliver that reply. Notifications are logged before they are posted.
 * Exit and relaunch both go through ExitGate, so one caller decides how the process ends and every
 * later caller only waits.
 */
#include "shell/app/shell_host.h"

#include <cstdlib>
#include <thread>

#include "common/text/utf8.h"
#include "core/config/languages.h"
#include "shell/app/instance.h"
#include "shell/pages/one_answer.h"

namespace quillon::app {

using eventlog::Level;
using json::Value;

namespace {

using pages::PageKind;
}  // namespace

void show_message(host::Desktop& desktop, const std::string& title, const std::string& message) {
  host::Dialog d{host::DialogStyle::Warning, title, message, {"OK"}};
  // The dialog is captured by value because it is shown after this function has returned; whether
  // posting it succeeded is not checked.
  desktop.run_on_main([&desktop, d] { desktop.show_dialog(d, [](std::optional<std::size_t>) {}); });
}

void show_message_lines(host::Desktop& desktop, const std::string& title,
                        const std::vector<std::string>& lines) {
  std::string text;
  // Lines are joined with a newline between them and none at the end, so { "a", "b" } becomes
  // "a\nb".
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
  // The sender goes into the dialog's callback and future.get blocks this worker until a button is
  // clicked. Button 0 is "Quit anyway"; "Stay" or a dismissal with no button gives false.
  pages::OneAnswer<bool> quit(false);
  auto future = quit.future();
  // If the dialog cannot be posted to the main thread, nothing would ever fulfil the future, so
  // the answer is "do not quit".
  if (!desktop.run_on_main([&desktop, d, send = quit.sender()] {
        desktop.show_dialog(d, [send](std::optional<std::size_t> button) { send(button == 0u); });
      })) {
    return false;
  }
  return future.get();
}

bool answer_consent(pages::PageHost& host) {
  const permissions::ConsentValues settings = permissions::read_consent_settings(*host.engine, host.ui_prefs);
  // When the settings do not ask before recording, consent is given without opening a window.
  if (!settings.ask_before_recording) return true;
  Value params =
      Value::Object({{"language", settings.language ? Value::String(*settings.language) : Value::Null()}});
  const Value answer = pages::ask_window(host.questions.consent, PageKind::Consent, std::move(params),
                                         pages::closed_answer(PageKind::Consent), *host.windows, *host.log);
  if (!answer.IsObject()) return false;
  const Value* choice_v = answer.FindExact("choice");
  // A missing or non-text choice counts as "cancel". Any other choice consents, and "copy" first
  // puts the notice on the clipboard.
  const std::string choice = choice_v != nullptr && choice_v->IsString() ? choice_v->Str() : "cancel";
  if (choice == "cancel") return false;
  if (choice == "copy") {
    if (const Value* notice = answer.FindExact("notice"); notice != nullptr && notice->IsString()) {
      // A failed copy is only logged; the recording is still allowed.
      if (!host.system.copy_to_clipboard(notice->Str())) {
        eventlog::write(*host.log, Level::Warn, "ui.copy_failed",
                        {eventlog::field_id("what", "consent_notice")});
      }
    }
  }
  // The local preference is changed under its mutex before the engine is told, so a failed
  // config.set is only logged and this run stops asking anyway.
  if (const Value* dont = answer.FindExact("dont_ask_again");
      dont != nullptr && dont->IsBool() && dont->AsBool()) {
    {
      std::lock_guard lock(host.ui_prefs.mu);
      host.ui_prefs.ask_before_recording = false;
    }
    Value changes = Value::Object(
        {{"changes",
          Value::Object({{"ui", Value::Object({{"ask_before_recording", Value::Bool(false)}})}})}});
    if (!host.engine->request("config.set", changes)) {
      eventlog::write(*host.log, Level::Warn, "ui.pref_not_saved",
                      {eventlog::field_id("what", "ask_before_recording")});
    }
  }
  return true;
}

std::optional<std::string> preferred_language(const std::vector<std::string>& languages) {
  // Only the first language is tried. Its code is cut at the first '-' or '_' and lowercased, so
  // "pt_BR" becomes "pt" and "EN-us" becomes "en". A code that config::IsSpokenLanguage rejects
  // gives none; later entries are never tried.
  if (languages.empty()) return std::nullopt;
  const std::string code =
      text::AsciiLower(std::string_view(languages.front()).substr(0, languages.front().find_first_of("-_")));
  if (config::IsSpokenLanguage(code)) return code;
  return std::nullopt;
}

void exit(host::Desktop& desktop) {
  // On the main thread, or when the loop refuses the request, the process ends here. Otherwise the
  // loop's ending finishes it, and this thread waits for that.
  if (desktop.on_main_thread() || !desktop.request_exit(0)) std::exit(0);
  // The loop ends and the process with it; this caller has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::vector<host::MenuItem> menu_items(const orchestrator::MenuModel& model) {
  std::vector<host::MenuItem> out;
  for (const orchestrator::MenuEntry& e : model.entries) {
    if (const auto* item = std::get_if<orchestrator::entry::Item>(&e)) {
      // Keys get the "CmdOrCtrl+" prefix; Info entries become disabled items with an empty id, and
      // any other entry becomes a separator.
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

// Runs under mu_, so `first` runs once, in the first caller only, while later callers block. For
// example, a worker in Idle whose request is accepted moves to Requested and waits. The main
// thread arriving next moves to Exiting and exits now, and any caller after that waits.
ExitGate::Step ExitGate::enter(bool on_main, const std::function<void()>& first,
                               const std::function<bool()>& request) {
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
           std::shared_ptr<pages::PageHost> pages, HostParts parts)
    : desktop_(desktop), log_(std::move(log)), pages_(std::move(pages)), parts_(std::move(parts)) {
  // Without a given notifier, one is installed with a fresh click handler so that notify has
  // something to post to.
  if (!parts_.notifier) {
    parts_.notifier = notify::Notifier::install(desktop_, std::make_shared<notify::ClickHandler>(), log_);
  }
}

void Host::render_menu(const orchestrator::MenuModel& model) {
  // The override given in setup hands the model to the tray. Without it, the items are built on
  // the calling thread and applied on the main thread.
  if (parts_.render_menu) return parts_.render_menu(model);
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
bool Host::ask_consent() {
  // Waiting on the main thread would stop the loop that shows the question.
  if (desktop_.on_main_thread()) return false;
  return answer_consent(*pages_);
}
json::Value Host::ask_choice(const json::Value& params) { return ask(PageKind::AskChoice, params); }
json::Value Host::ask_retry(const json::Value& params) { return ask(PageKind::AskRetry, params); }

json::Value Host::ask(PageKind kind, const json::Value& params) {
  // The main thread opens the window and delivers its closing: waiting there would wait forever.
  if (desktop_.on_main_thread()) return pages::closed_answer(kind);
  return pages::ask_window(*pages_->questions.slot(kind), kind, params, pages::closed_answer(kind),
                           *pages_->windows, *pages_->log);
}

bool Host::open_doctor() { return pages_->windows->open(PageKind::Doctor); }
bool Host::open_welcome() { return pages_->windows->open(PageKind::Welcome); }
bool Host::open_settings() { return pages_->windows->open(PageKind::Settings); }
bool Host::open_about() { return pages_->windows->open(PageKind::About); }

std::optional<std::string> Host::preferred_language() {
  return app::preferred_language(host::preferred_languages());
}

void Host::models_progress(const std::string& method, const json::Value& params) {
  pages_->progress.route(method, params);
}

void Host::notify(const orchestrator::NotificationRequest& request) {
  eventlog::write(*log_, Level::Info, "notification.sent",
                  {eventlog::field_id("kind", orchestrator::notice_kind_name(request.kind)),
                   eventlog::field_id("click", notify::click_name(request.click))});
  parts_.notifier->post(request);
}

void Host::open_path(const std::string& path) { desktop_.open_with_system(path); }

// Scans the real /proc as this process and user, which blocks the caller.
bool Host::find_running_copies() { return app::find_running_copies(ProcessScan{}); }

std::string Host::home_dir() {
  auto home = host::home_folder([](const char* name) { return std::getenv(name); });
  // With no home folder found, "/" is used.
  return home ? *home : "/";
}

void Host::exit() { finish(false); }

void Host::relaunch() { finish(true); }

void Host::finish(bool relaunch) {
  const ExitGate::Step step = exit_gate_.enter(
      desktop_.on_main_thread(),
      [&] {
        // The relaunch sits in the gate's first step, so only the first of several exit or
        // relaunch calls can start a new copy. The logs folder is passed only when page services
        // exist.
        if (relaunch) app::relaunch(parts_.executable, pages_ ? pages_->logs : std::string());
      },
      [&] { return desktop_.request_exit(0); });
  if (step == ExitGate::Step::ExitNow) std::exit(0);
  // Another caller is ending the process; this one has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quillon::app
