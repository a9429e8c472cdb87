// User notifications: what the orchestrator tells the user (finished and failed transcripts,
// offers), posted through the desktop, and what a click on one of them asks for. The desktop only
// hands back a notification's id and the action clicked, so the notifier keeps each posted
// notification's kind and click until it is clicked or pushed out by newer ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/eventlog/eventlog.h"
#include "shell/host/host.h"
#include "shell/orchestrator/channel.h"
#include "shell/orchestrator/services.h"

namespace quillon::notify {

inline constexpr const char* kTitle = "Quillon";
inline constexpr const char* kRetryAction = "brindle.retry.action";
// The buttons of the offers. A click on a notification's text acts only where the server makes it
// the default action, so an offer that names its button in its text has one of its own.
inline constexpr const char* kUpdateAction = "brindle.update.action";
inline constexpr const char* kModelsAction = "brindle.models.action";

// "nothing", "open", "retry", "update", "models".
std::string_view click_name(const orchestrator::NotifyClick& click);

// What a response to a notification posted with `posted` asks for: its Retry button retries; its
// body (where the server acts on it) or its own button opens, installs the update or downloads the
// speech models (the body of a retry notification does nothing).
orchestrator::NotifyClick click_of(const std::optional<std::string>& action,
                                   const orchestrator::NotifyClick& posted);
// What the desktop shows: the title, the body, and a button only for a click that does something
// (the Retry button of a retry, the Update or Download button of an offer; the notification itself
// when it opens, installs or downloads), and the body that names a button for servers that show it.
host::Notification notification_of(const orchestrator::NotificationRequest& request);
// A transcript the click may open: a regular file itself (not a link), ending in .md, .txt, .srt
// or .json in any case.
bool openable_transcript(const std::string& path);

// The last response to any notification, on the monotonic clock.
void note_click(std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now());
std::optional<std::chrono::steady_clock::time_point> last_click();

// Where clicks that ask the orchestrator go; empty until setup has made the orchestrator's channel.
class ClickHandler {
 public:
  void set_sender(orchestrator::EventSender sender);
  // False when there is no sender yet or the orchestrator has ended: the event is dropped.
  bool post(orchestrator::OrchestratorEvent event);

 private:
  std::mutex mu_;
  std::optional<orchestrator::EventSender> sender_;
};

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  // Installs the click route on the desktop. Once, before the first post.
  static std::shared_ptr<Notifier> install(host::Desktop& desktop, std::shared_ptr<ClickHandler> clicks,
                                           std::shared_ptr<eventlog::EventLog> log);

  // Any thread; returns once the desktop has the notification.
  void post(const orchestrator::NotificationRequest& request);
  // A click on notification `id` (its body when `action` is none).
  void did_receive(std::uint64_t id, const std::optional<std::string>& action);
  void handle_click(const orchestrator::NotifyClick& click);

  // Notifications kept for clicks; older ones are forgotten beyond this.
  static constexpr std::size_t kKept = 256;

 private:
  Notifier(host::Desktop& desktop, std::shared_ptr<ClickHandler> clicks,
           std::shared_ptr<eventlog::EventLog> log)
      : desktop_(desktop), clicks_(std::move(clicks)), log_(std::move(log)) {}

  host::Desktop& desktop_;
  std::shared_ptr<ClickHandler> clicks_;
  std::shared_ptr<eventlog::EventLog> log_;
  struct Posted {
    std::string_view kind;  // its NoticeKind's name
    orchestrator::NotifyClick click;
  };
  std::mutex mu_;
  std::map<std::uint64_t, Posted> posted_;
  std::deque<std::uint64_t> order_;
};

}  // namespace quillon::notify
