#include "shell/notify/notify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/text/utf8.h"

namespace quillon::notify {

using eventlog::Level;

namespace {

std::mutex click_mu;
std::optional<std::chrono::steady_clock::time_point> click_time;

std::optional<std::string> find(const UserInfo& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string_view click_name(const orchestrator::NotifyClick& click) {
  // In the order of NotifyClick; a transcript is posted as its path, so both are "open".
  static constexpr std::string_view kNames[] = {"nothing", "open", "open", "retry", "update", "models"};
  return kNames[click.index()];
}

UserInfo user_info(const std::string& kind, const orchestrator::NotifyClick& click) {
  UserInfo info{{"kind", kind}};
  if (const auto* open = std::get_if<orchestrator::click::OpenPath>(&click)) {
    info["open"] = text::RepairUTF8(open->path);
  } else if (const auto* retry = std::get_if<orchestrator::click::Retry>(&click)) {
    info["retry"] = retry->session_id;
  } else if (std::holds_alternative<orchestrator::click::Update>(click)) {
    info["update"] = "1";
  } else if (std::holds_alternative<orchestrator::click::Models>(click)) {
    info["update"] = "models";
  }
  return info;
}

orchestrator::NotifyClick click_of(const std::optional<std::string>& action, const UserInfo& info) {
  const auto open = find(info, "open");
  const auto retry = find(info, "retry");
  const auto update = find(info, "update");
  if (action == kRetryAction) {
    if (retry) return orchestrator::click::Retry{*retry};
    return orchestrator::click::None{};
  }
  if (open) return orchestrator::click::OpenPath{*open};
  if (update && !retry) {
    if (*update == "models") return orchestrator::click::Models{};
    return orchestrator::click::Update{};
  }
  return orchestrator::click::None{};
}

host::Notification notification_of(const orchestrator::NotificationRequest& request) {
  host::Notification n{kTitle, request.text, {}};
  const orchestrator::NotifyClick body = click_of(std::nullopt, user_info(request.kind, request.click));
  if (std::holds_alternative<orchestrator::click::OpenPath>(body)) {
    n.actions.push_back({host::kDefaultAction, "Open"});
  } else if (std::holds_alternative<orchestrator::click::Update>(body)) {
    n.actions.push_back({host::kDefaultAction, "Update"});
  } else if (std::holds_alternative<orchestrator::click::Models>(body)) {
    n.actions.push_back({host::kDefaultAction, "Download"});
  }
  if (std::holds_alternative<orchestrator::click::Retry>(request.click))
    n.actions.push_back({kRetryAction, "Retry"});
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
  UserInfo info = user_info(request.kind, request.click);
  auto id = desktop_.post_notification(notification_of(request));
  if (!id) {
    eventlog::write(*log_, Level::Warn, "notifications.post_failed",
                    {eventlog::field_id("kind", request.kind)});
    return;
  }
  {
    std::lock_guard lock(mu_);
    posted_[*id] = std::move(info);
    order_.push_back(*id);
    while (order_.size() > kKept) {
      posted_.erase(order_.front());
      order_.pop_front();
    }
  }
  eventlog::write(*log_, Level::Info, "notification.accepted", {eventlog::field_id("kind", request.kind)});
}

void Notifier::did_receive(std::uint64_t id, const std::optional<std::string>& action) {
  UserInfo info;
  {
    std::lock_guard lock(mu_);
    if (auto it = posted_.find(id); it != posted_.end()) info = it->second;
  }
  const orchestrator::NotifyClick click = click_of(action, info);
  note_click();
  const std::string kind = find(info, "kind").value_or("unknown");
  const char* how = !action ? "default" : *action == kRetryAction ? "retry" : "other";
  eventlog::write(*log_, Level::Info, "notification.clicked",
                  {eventlog::field_id("kind", kind), eventlog::field_id("action", how)});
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
