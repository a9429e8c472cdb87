/*
 * Holds the fixed table of the seven page windows and derives labels, window specs, the navigation
 * check and the answer shapes from it. Questions go through a three-step protocol. `ask_window`
 * records a Pending entry under the slot's mutex, opens the window through a WindowOpener and
 * blocks on a OneAnswer future. `deliver_answer`, called by the page or by
 * `window_event_destroyed` when the window is closed, swaps the entry out and fulfils it.
 * `current_question` lets the page read the params together with the question's number.
 */
#include "shell/pages/windows.h"

#include <memory>

#include "common/text/utf8.h"
#include "shell/pages/one_answer.h"

namespace quillon::pages {

using eventlog::Level;
using json::Value;

namespace {

struct WindowRow {
  std::string_view label;
  std::string_view title;
  int width, height;
  bool resizable;
};

// The rows follow the PageKind values 0 to 6, because `row` indexes by the enum's value;
// reordering either one gives a kind another window's title and size.
constexpr WindowRow kWindows[] = {
    {"settings", "Settings", 600, 760, true},
    {"ask-choice", "Summary", 480, 430, false},
    {"ask-retry", "Summary", 460, 200, false},
    {"consent", "Recording", 520, 300, false},
    {"doctor", "Doctor", 580, 440, true},
    {"about", "About Quillon", 540, 640, true},
    {"welcome", "Welcome to Quillon", 600, 720, true},
};

// For example, Consent (3) gives the "consent" row, 520 by 300, not resizable.
const WindowRow& row(PageKind kind) { return kWindows[static_cast<int>(kind)]; }

bool is_text(const Value* v) { return v != nullptr && v->IsString(); }
bool is_bool(const Value* v) { return v != nullptr && v->IsBool(); }

// Exactly the two members: either both null, which is the closed answer, or both non-empty
// strings. One null beside a string fails, and so do two empty strings.
bool choice_fits(const Value& a) {
  if (!a.IsObject() || a.Members().size() != 2) return false;
  const Value* model = a.FindExact("model_id");
  const Value* language = a.FindExact("response_language");
  if (model == nullptr || language == nullptr) return false;
  if (model->IsNull() && language->IsNull()) return true;
  return is_text(model) && is_text(language) && !model->Str().empty() && !language->Str().empty();
}

// Exactly one member, and it must be a real bool: {"retry":"true"} fails.
bool retry_fits(const Value& a) {
  return a.IsObject() && a.Members().size() == 1 && is_bool(a.FindExact("retry"));
}

// Only these three keys may appear; "choice" and "dont_ask_again" are required and "notice" is
// optional. A notice of 2000 bytes fits and one of 2001 does not. "cancel" together with
// dont_ask_again true is refused.
bool consent_fits(const Value& a) {
  if (!a.IsObject()) return false;
  const Value* choice = a.FindExact("choice");
  const Value* dont = a.FindExact("dont_ask_again");
  const Value* notice = a.FindExact("notice");
  const bool notice_ok = notice == nullptr || (notice->IsString() && notice->Str().size() < 2001);
  for (const json::Member& m : a.Members()) {
    if (m.key != "dont_ask_again" && m.key != "choice" && m.key != "notice") return false;
  }
  if (!is_text(choice) || !is_bool(dont) || !notice_ok) return false;
  const std::string& c = choice->Str();
  if (c == "copy" || c == "record") return true;
  return c == "cancel" && !dont->AsBool();
}

}  // namespace

std::string_view page_label(PageKind kind) { return row(kind).label; }

// A linear scan with exact comparison, so "Settings" and "settings " both give none.
std::optional<PageKind> page_of_label(std::string_view label) {
  for (PageKind kind : kPageKinds) {
    if (row(kind).label == label) return kind;
  }
  return std::nullopt;
}

host::WindowSpec page_window_spec(PageKind kind) {
  const WindowRow& r = row(kind);
  host::WindowSpec spec;
  spec.label = std::string(r.label);
  spec.title = std::string(r.title);
  spec.url = std::string(host::kPageOrigin) + "/" + spec.label + ".html";
  spec.width = r.width;
  spec.height = r.height;
  spec.resizable = r.resizable;
  return spec;
}

bool is_app_origin(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (text::AsciiLower(url.substr(0, colon)) != host::kPageScheme) return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A user name before the host would make "localhost@elsewhere" look like ours.
  if (authority.find('@') != std::string_view::npos) return false;
  // With no ':' present, `find` gives npos and `substr` keeps the whole authority.
  authority = authority.substr(0, authority.find(':'));
  return text::AsciiLower(authority) == "localhost";
}

// When `run_on_main` refuses the work, as it does after the loop has ended, this returns false
// without waiting on the future.
bool DesktopWindows::open(PageKind kind) {
  OneAnswer<bool> shown(false);
  auto future = shown.future();
  if (!desktop_.run_on_main(
          [this, kind, send = shown.sender()] { send(desktop_.open_window(page_window_spec(kind))); })) {
    return false;
  }
  return future.get();
}

// Going through `close_if` keeps plain closes in the same main-thread order as the conditional
// ones.
void DesktopWindows::close(PageKind kind) {
  close_if(kind, [] { return true; });
}

// Both `has_window` and `still_wanted` are judged on the main thread when the close actually runs,
// not when it is requested.
void DesktopWindows::close_if(PageKind kind, std::function<bool()> still_wanted) {
  desktop_.run_on_main([this, kind, still_wanted = std::move(still_wanted)] {
    const std::string label(page_label(kind));
    if (desktop_.has_window(label) && still_wanted()) desktop_.close_window(label);
  });
}

// Each closed answer passes its kind's `answer_fits`: consent cancel with false, choice with both
// null, retry false.
Value closed_answer(PageKind kind) {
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

bool answer_fits(PageKind kind, const Value& answer) {
  switch (kind) {
    case PageKind::Consent:
      return consent_fits(answer);
    case PageKind::AskChoice:
      return choice_fits(answer);
    case PageKind::AskRetry:
      return retry_fits(answer);
    default:
      return false;
  }
}

QuestionSlot* Questions::slot(PageKind kind) {
  switch (kind) {
    case PageKind::Consent:
      return &consent;
    case PageKind::AskChoice:
      return &choice;
    case PageKind::AskRetry:
      return &retry;
    default:
      return nullptr;
  }
}

// Only one question per slot waits at a time, and the number identifies which question an answer
// belongs to.
Value ask_window(QuestionSlot& slot, PageKind kind, Value params, Value closed, WindowOpener& windows,
                 eventlog::EventLog& log) {
  const std::string label(page_label(kind));
  OneAnswer<Value> answer(closed);
  auto future = answer.future();
  std::uint64_t question = 0;
  {
    std::lock_guard lock(slot.mu);
    // A busy slot gets `closed` at once; the pending question and its window are left untouched.
    if (slot.pending) {
      eventlog::write(log, Level::Warn, "ui.ask_busy", {eventlog::field_id("page", label)});
      return closed;
    }
    // Numbers are pre-incremented, so the first question in a slot is 1, and they grow by one for
    // each question.
    question = ++slot.last_question;
    slot.pending = QuestionSlot::Pending{std::move(params), question, answer.sender()};
  }
  // Delivering `closed` under this question's own number clears the slot and lets the `future.get`
  // below return instead of blocking.
  if (!windows.open(kind)) {
    eventlog::write(log, Level::Warn, "ui.window_failed", {eventlog::field_id("page", label)});
    deliver_answer(slot, closed, question);
  }
  // Blocks until `deliver_answer` runs, either from the page or from a destroyed window.
  Value got = future.get();
  // A newer question may already have taken the window over (raised rather than opened anew):
  // the window is closed only when nothing waits on it by the time the main thread gets here.
  windows.close_if(kind, [&slot] {
    std::lock_guard lock(slot.mu);
    return !slot.pending.has_value();
  });
  return got;
}

// The pending entry is taken out under the lock, but the callback runs after the lock is released.
// Waking the asker leads it to `close_if`, whose check takes `slot.mu` again.
void deliver_answer(QuestionSlot& slot, Value answer, std::optional<std::uint64_t> question) {
  std::optional<QuestionSlot::Pending> taken;
  {
    std::lock_guard lock(slot.mu);
    // After a first answer the slot is empty, so a second delivery returns here; this is how the
    // first answer wins.
    if (!slot.pending) return;
    // A stale number leaves the newer question pending and untouched.
    if (question && *question != slot.pending->question) return;
    taken.swap(slot.pending);
  }
  taken->answer(std::move(answer));
}

// A copy is returned, so the page never edits the stored params.
Value current_question(QuestionSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.pending) return Value::Null();
  const Value number = Value::Uint(slot.pending->question);
  if (!slot.pending->params.IsObject()) {
    return Value::Object({{"params", slot.pending->params}, {"question", number}});
  }
  Value copy = slot.pending->params;
  std::vector<json::Member>& members = copy.MutableMembers();
  // An asker's own "question" member is dropped and the number is appended last: {"session":"a"}
  // with number 1 gives {"session":"a","question":1}.
  std::erase_if(members, [](const json::Member& m) { return m.key == "question"; });
  members.push_back({"question", number});
  return copy;
}

// Unknown labels and kinds without a slot (settings, doctor, about, welcome) are ignored;
// std::nullopt answers whatever question is pending.
void window_event_destroyed(Questions& questions, const std::string& label) {
  auto kind = page_of_label(label);
  if (!kind) return;
  if (QuestionSlot* slot = questions.slot(*kind)) deliver_answer(*slot, closed_answer(*kind), std::nullopt);
}

}  // namespace quillon::pages
