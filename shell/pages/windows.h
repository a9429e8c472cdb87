// The seven page windows and the three question windows. A page window is opened on demand, one
// per kind, with a fixed title and size; a question window lets a thread other than the main one
// ask the user one question and wait for the answer.
//
// Every question carries a number, new for each question asked in its slot. The page reads it with
// the question (the "question" member that `current_question` adds to the params) and sends it back
// beside its answer ({"answer": {...}, "question": n}); an answer that names another number was
// meant for an earlier question and is dropped, so a late click never answers a newer question.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "shell/eventlog/eventlog.h"
#include "shell/host/host.h"

namespace quillon::pages {

enum class PageKind : std::uint8_t {
  Settings = 0,
  AskChoice = 1,
  AskRetry = 2,
  Consent = 3,
  Doctor = 4,
  About = 5,
  Welcome = 6
};
inline constexpr PageKind kPageKinds[] = {PageKind::Settings, PageKind::AskChoice, PageKind::AskRetry,
                                          PageKind::Consent,  PageKind::Doctor,    PageKind::About,
                                          PageKind::Welcome};

// "settings", "ask-choice", "ask-retry", "consent", "doctor", "about", "welcome".
std::string_view page_label(PageKind kind);
// Exact comparison: no case folding, no prefix.
std::optional<PageKind> page_of_label(std::string_view label);
// Label, page address, title, inner size and resizability of the kind's window.
host::WindowSpec page_window_spec(PageKind kind);

// Whether a page window may navigate to `url`: only the application's own pages load there
// (scheme "quillon", host "localhost", compared after lower-casing; port, path, query and fragment
// are not looked at). Everything else leaves through open_link.
bool is_app_origin(std::string_view url);

// Opens and closes page windows from any thread.
class WindowOpener {
 public:
  virtual ~WindowOpener() = default;
  // True when the kind's window is now shown, new or raised.
  virtual bool open(PageKind kind) = 0;
  // Destroys the kind's window when there is one.
  virtual void close(PageKind kind) = 0;
  // Destroys the kind's window, on the main thread, only if `still_wanted` holds there; it runs
  // in order with every other opening and closing.
  virtual void close_if(PageKind kind, std::function<bool()> still_wanted) = 0;
};

// The opener over the desktop: the work runs on the main thread and `open` waits for it (at once
// when called there).
class DesktopWindows final : public WindowOpener {
 public:
  explicit DesktopWindows(host::Desktop& desktop) : desktop_(desktop) {}
  bool open(PageKind kind) override;
  void close(PageKind kind) override;
  void close_if(PageKind kind, std::function<bool()> still_wanted) override;
  bool on_main_thread() const { return desktop_.on_main_thread(); }

 private:
  host::Desktop& desktop_;
};

// One pending question of a kind at most.
struct QuestionSlot {
  struct Pending {
    json::Value params;
    std::uint64_t question = 0;
    std::function<void(json::Value)> answer;
  };
  std::mutex mu;
  std::optional<Pending> pending;
  std::uint64_t last_question = 0;
};

// What a question window closed without an answer gives; null for the other kinds.
json::Value closed_answer(PageKind kind);
// Whether `answer` is one the kind's page may give.
bool answer_fits(PageKind kind, const json::Value& answer);

struct Questions {
  QuestionSlot choice, retry, consent;
  // The kind's slot; nullptr for a kind that asks nothing.
  QuestionSlot* slot(PageKind kind);
};

// Asks in the kind's window and blocks until it is answered. A second question while one waits,
// a window that cannot open, a closed window and a loop that ends give `closed`. Never call it on
// the main thread.
json::Value ask_window(QuestionSlot& slot, PageKind kind, json::Value params, json::Value closed,
                       WindowOpener& windows, eventlog::EventLog& log);
// Hands the answer to the pending question when `question` names it (none: whatever is pending);
// otherwise the answer is dropped. The first answer wins.
void deliver_answer(QuestionSlot& slot, json::Value answer, std::optional<std::uint64_t> question);
// The pending question's params with its number, or null.
json::Value current_question(QuestionSlot& slot);
// The page windows' handler of a destroyed window: a question window gone answers its question
// with the closed answer.
void window_event_destroyed(Questions& questions, const std::string& label);

}  // namespace quillon::pages
