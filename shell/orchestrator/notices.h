// Every notification the shell posts: its kinds, and the texts of those that are not made from what
// an event carries. Notification servers differ in what they do with a notification, so a text
// promises only what works on all of them: a choice in the Quillon menu, always; a button of the
// notification, only in the text meant for servers that show actions; a click on the notification
// itself, never (xfce4-notifyd, for one, only closes a notification clicked there).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::orchestrator {

// A new notification gets a kind of its own here: the test of what notifications promise goes
// through every kind before Count.
enum class NoticeKind {
  TranscriptReady,
  TranscriptionFailed,
  DiskFull,
  SummaryOutcome,
  SummaryUnavailable,
  RecordingWarning,
  UpdateAvailable,
  ModelsAvailable,
  UpdateFailed,
  NoAudio,
  EnqueueFailed,
  Count,
};
// The kind's name in the logs ("transcript_ready", "update_available"...).
std::string_view notice_kind_name(NoticeKind kind);

// The buttons of an update offer and a speech-model offer: the notifier shows them with these
// titles, and the offers' texts for servers with actions name them.
inline constexpr std::string_view kUpdateButton = "Update";
inline constexpr std::string_view kDownloadButton = "Download";

// A notification's text for every server, and the one for servers that show actions when it names
// one of the notification's buttons.
struct NoticeText {
  std::string text;
  std::optional<std::string> with_actions;
};
// An update this copy can install itself.
NoticeText update_offer_notice(const std::string& version);
NoticeText models_offer_notice();

// What a person reads when an update could not be installed, before the swap or after it (the old
// tree put back because the new shell did not start).
inline constexpr std::string_view kUpdateFailedText =
    "Quillon could not install the update and stays at the current version.";
// The same, when the folder Quillon is installed in lets other users rename what is in it.
inline constexpr std::string_view kUpdateSharedFolderText =
    "Quillon could not install the update and stays at the current version: other users of this "
    "computer can change the folder it is installed in.";
// A recording the engine refused to queue.
std::string no_audio_text(const std::string& session_id);
std::string enqueue_failed_text(const std::string& session_id);

}  // namespace quillon::orchestrator
