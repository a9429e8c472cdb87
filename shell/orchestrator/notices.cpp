/*
 * Gives each notification kind its log name and builds the fixed texts of notifications whose
 * wording does not come from an event. The offer notices return two texts: one that points only to
 * the Quillon menu, and one for notification servers that show actions, which also names the
 * notification's button.
 */
#include "shell/orchestrator/notices.h"

#include <fmt/format.h>

namespace quillon::orchestrator {

std::string_view notice_kind_name(NoticeKind kind) {
  // The switch has no default, so the compiler can warn when a kind is added without a case.
  // Count, and any value outside the enum, fall through to "unknown".
  switch (kind) {
    case NoticeKind::TranscriptReady:
      return "transcript_ready";
    case NoticeKind::TranscriptionFailed:
      return "transcription_failed";
    case NoticeKind::DiskFull:
      return "disk_full";
    case NoticeKind::SummaryOutcome:
      return "summary_outcome";
    case NoticeKind::SummaryUnavailable:
      return "summary_unavailable";
    case NoticeKind::RecordingWarning:
      return "recording_warning";
    case NoticeKind::UpdateAvailable:
      return "update_available";
    case NoticeKind::ModelsAvailable:
      return "models_available";
    case NoticeKind::UpdateFailed:
      return "update_failed";
    case NoticeKind::NoAudio:
      return "no_audio";
    case NoticeKind::EnqueueFailed:
      return "enqueue_failed";
    case NoticeKind::Count:
      break;
  }
  return "unknown";
}

NoticeText update_offer_notice(const std::string& version) {
  // The version appears twice in each text: once as the new version and once inside the menu
  // label. The second text also names kUpdateButton, so it agrees with the button the notifier
  // shows.
  return {
      fmt::format("Quillon {} is available. Choose «Update to {}…» in the Quillon menu.", version, version),
      fmt::format("Quillon {} is available. Choose «{}» in this notification, or «Update to {}…» in the "
                  "Quillon menu.",
                  version, kUpdateButton, version)};
}

NoticeText models_offer_notice() {
  return {"New speech models are available. Choose «Download new speech models…» in the Quillon menu.",
          fmt::format("New speech models are available. Choose «{}» in this notification, or «Download new "
                      "speech models…» in the Quillon menu.",
                      kDownloadButton)};
}

std::string no_audio_text(const std::string& session_id) {
  // The session id is inserted exactly as given, with no shortening or date formatting.
  return "Nothing was recorded in " + session_id + ": there is no audio to transcribe.";
}

std::string enqueue_failed_text(const std::string& session_id) { return "Could not enqueue " + session_id; }

}  // namespace quillon::orchestrator
