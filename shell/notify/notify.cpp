#include "shell/notify/notify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace quillon::notify {

using eventlog::Level;

namespace {

std::mutex click_mu;
std::optional<std::chrono::steady_clock::time_point> click_time;

}  // namespace

std::string_view click_name(const orchestrator::NotifyClick& click) {
  // In the order of NotifyClick; a transcript is posted as its path, so both are "open".
  static constexpr std::string_view kNames[] = {"nothing", "open", "open", "retry", "update", "models"};
  return kNames[click.index()];
}

orchestrator::NotifyClick click_of(const std::optional<std::string>& action,
                                   const orchestrator::NotifyClick& posted) {
  namespace click = orchestrator::click;
  if (action == kRetryAction) {
    if (std::holds_alternative<click::Retry>(posted)) return posted;
    return click::None{};
  }
  if (std::holds_alternative<click::OpenPath>(posted) || std::holds_alternative<click::Update>(posted) ||
      std::holds_alternative<click::Models>(posted)) {
    return posted;
  }
  return click::None{};
}

host::Notification notification_of(const orchestrator::NotificationRequest& request) {
  namespace click = orchestrator::click;
  host::Notification n{kTitle, request.text, {}};
  // An offer's default action keeps a click on its text working where the server acts on one; it
  // has no title because xfce4-notifyd shows a titled default action as a second button beside the
  // offer's own.
  if (std::holds_alternative<click::OpenPath>(request.click)) {
    n.actions.push_back({host::kDefaultAction, "Open"});
  } else if (std::holds_alternative<click::Update>(request.click)) {
    n.actions.push_back({host::kDefaultAction, ""});
    n.actions.push_back({kUpdateAction, std::string(orchestrator::kUpdateButton)});
  } else if (std::holds_alternative<click::Models>(request.click)) {
    n.actions.push_back({host::kDefaultAction, ""});
    n.actions.push_back({kModelsAction, std::string(orchestrator::kDownloadButton)});
  } else if (std::holds_alternative<click::Retry>(request.click)) {
    n.actions.push_back({kRetryAction, "Retry"});
  }
  // Servers show the default action as they please (a click on the text, a button, nothing): only a
  // button of the notification's own may be named.
  const bool has_button = std::ranges::any_of(
      n.actions, [](const host::NotificationAction& a) { return a.id != host::kDefaultAction; });
  if (has_button) n.body_with_actions = request.text_with_actions;
  return n;
}

bool openable_transcript(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = text::AsciiLower(std::string_view(path).substr(dot + 1));
  return ext == "md" || ext == "txt" || ext == "srt" || ext == "json";
}

void note_click(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(click_mu);
  click_time = when;
}

std::optional<std::chrono::steady_clock::time_point> last_click() {
  std::lock_guard lock(click_mu);
  return click_time;
}

void ClickHandler::set_sender(orchestrator::EventSender sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

bool ClickHandler::post(orchestrator::OrchestratorEvent event) {
  std::optional<orchestrator::EventSender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  return sender && orchestrator::post(*sender, std::move(event));
}

std::shared_ptr<Notifier> Notifier::install(host::Desktop& desktop, std::shared_ptr<ClickHandler> clicks,
                                            std::shared_ptr<eventlog::EventLog> log) {
  auto n = std::shared_ptr<Notifier>(new Notifier(desktop, std::move(clicks), std::move(log)));
  desktop.set_notification_click_handler(
      [weak = std::weak_ptr<Notifier>(n)](std::uint64_t id, const std::optional<std::string>& action) {
        if (auto self = weak.lock()) {
          self->did_receive(id, action);
        } else {
          note_click();
        }
      });
  return n;
}

void Notifier::post(const orchestrator::NotificationRequest& request) {
  const std::string_view kind = orchestrator::notice_kind_name(request.kind);
  auto id = desktop_.post_notification(notification_of(request));
  if (!id) {
    eventlog::write(*log_, Level::Warn, "notifications.post_failed", {eventlog::field_id("kind", kind)});
    return;
  }
  {
    std::lock_guard lock(mu_);
    posted_[*id] = Posted{kind, request.click};
    order_.push_back(*id);
    while (order_.size() > kKept) {
      posted_.erase(order_.front());
      order_.pop_front();
    }
  }
  eventlog::write(*log_, Level::Info, "notification.accepted", {eventlog::field_id("kind", kind)});
}

void Notifier::did_receive(std::uint64_t id, const std::optional<std::string>& action) {
  Posted posted{"unknown", orchestrator::click::None{}};
  {
    std::lock_guard lock(mu_);
    if (auto it = posted_.find(id); it != posted_.end()) posted = it->second;
  }
  const orchestrator::NotifyClick click = click_of(action, posted.click);
  note_click();
  const char* how = !action ? "default" : *action == kRetryAction ? "retry" : "other";
  eventlog::write(*log_, Level::Info, "notification.clicked",
                  {eventlog::field_id("kind", posted.kind), eventlog::field_id("action", how)});
  if (!std::holds_alternative<orchestrator::click::None>(click)) handle_click(click);
}

void Notifier::handle_click(const orchestrator::NotifyClick& click) {
  if (const auto* open = std::get_if<orchestrator::click::OpenPath>(&click)) {
    if (openable_transcript(open->path)) desktop_.open_with_system(open->path);
  } else if (const auto* retry = std::get_if<orchestrator::click::Retry>(&click)) {
    (void)clicks_->post(orchestrator::event::RetryFromNotification{retry->session_id});
  } else if (std::holds_alternative<orchestrator::click::Update>(click)) {
    (void)clicks_->post(orchestrator::event::Menu{orchestrator::action::UpdateInstall{}});
  } else if (std::holds_alternative<orchestrator::click::Models>(click)) {
    (void)clicks_->post(orchestrator::event::Menu{orchestrator::action::ModelsUpdate{}});
  }
}

}  // namespace quillon::notify
