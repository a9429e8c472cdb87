// The orchestrator's one state record, the events that reach it and the effects it asks for. All
// plain values: the state belongs to the orchestrator thread alone, events are moved in, effects are
// moved out to the loop. Instants are readings of the monotonic clock passed in by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "shell/orchestrator/notices.h"
#include "shell/supervisor/state.h"
#include "shell/update/update.h"

namespace quillon::orchestrator {

// A reading of the monotonic clock that stops while the computer sleeps.
using Instant = std::chrono::nanoseconds;

using EngineState = supervisor::EngineState;
// The updater's results, as the state and its events carry them.
using update::FetchKind;
using update::UpdateError;
using update::UpdateOffer;
using update::catalog::ModelCatalog;
using update::catalog::ModelCatalogEntry;

// The rows of the recording languages (config::kLanguages), in its order; the row's code is what
// the capture worker sends.
enum class StartLanguage : std::uint8_t { It, En, Es, Fr, Auto };
std::string_view language_code(StartLanguage l);

namespace recording {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Recording {
  std::string session_id;
  Instant started{};
  friend bool operator==(const Recording&, const Recording&) = default;
};
struct Stopping {
  std::string session_id;
  // When the capture program has had all its stop limits; past it the program is dropped.
  Instant give_up_at{};
  friend bool operator==(const Stopping&, const Stopping&) = default;
};
}  // namespace recording
using RecordingState =
    std::variant<recording::Idle, recording::Starting, recording::Recording, recording::Stopping>;

namespace models {
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Installed {
  friend bool operator==(const Installed&, const Installed&) = default;
};
struct NotInstalled {
  friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
struct Downloading {
  std::optional<std::uint32_t> percent;
  // The server could not be reached; the engine waits and tries again.
  bool retrying = false;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace models
using ModelsState = std::variant<models::Unknown, models::Installed, models::NotInstalled,
                                 models::Downloading, models::Failed>;

struct UpdateState {
  // Packaged: a newer version is available, but the install tree is not the user's to replace (the
  // system's package, /opt/quillon): the system's package manager installs it, nothing here does.
  enum class Kind : std::uint8_t { None, Available, Downloading, Waiting, Installing, Packaged };
  Kind kind = Kind::None;
  std::string version;  // every kind but None
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

enum class CatalogAdoption : std::uint8_t { None, Requested, Running };

struct TitleMark {
  enum class Kind : std::uint8_t { Success, Failure };
  Kind kind = Kind::Success;
  std::optional<Instant> until;  // no mark while absent
  friend bool operator==(const TitleMark&, const TitleMark&) = default;
};

struct JobEntry {
  std::optional<double> fraction;
  std::optional<std::string> phase;
  bool processing = false;
  bool indeterminate = false;
  friend bool operator==(const JobEntry&, const JobEntry&) = default;
};

struct DefaultDevices {
  std::optional<std::string> input;
  std::optional<std::string> output;
  bool server_away = false;  // no sound server answered, so neither name could be read
  friend bool operator==(const DefaultDevices&, const DefaultDevices&) = default;
};

struct ModelVersion {
  std::string name;
  std::string version;
  friend bool operator==(const ModelVersion&, const ModelVersion&) = default;
};

namespace start_outcome {
struct OldAppOpen {};
struct PermissionMissing {};
struct SoundServerDown {};
struct Cancelled {};
struct Ready {
  std::string folder;
};
}  // namespace start_outcome
using StartOutcome =
    std::variant<start_outcome::OldAppOpen, start_outcome::PermissionMissing, start_outcome::Cancelled,
                 start_outcome::Ready, start_outcome::SoundServerDown>;

struct ModelEntry {
  std::string name;
  std::string version;
  bool present = false;
};

namespace retry_outcome {
struct Done {};
struct JobNotFailed {};
struct Failed {
  std::string text;
};
}  // namespace retry_outcome
using RetryOutcome = std::variant<retry_outcome::Done, retry_outcome::JobNotFailed, retry_outcome::Failed>;

struct SummaryEntry {
  std::string run_id;
  std::string session_id;
  std::optional<std::string> md_path;
  bool emergency = false;
  friend bool operator==(const SummaryEntry&, const SummaryEntry&) = default;
};

struct SummaryRun {
  std::optional<std::string> model_id;
  friend bool operator==(const SummaryRun&, const SummaryRun&) = default;
};

struct DownloadProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

struct OrchestratorState {
  // Recording
  RecordingState recording;
  StartLanguage start_language = StartLanguage::Auto;
  std::optional<StartLanguage> pending_start;
  std::optional<Instant> old_app_check_at;
  bool old_app_open = false;
  std::optional<DefaultDevices> devices;

  // Engine and jobs
  EngineState engine;
  std::map<std::string, JobEntry> jobs;
  std::vector<std::string> failed_jobs;
  std::set<std::string> disk_full_notified;
  // Sessions that settled while a jobs list was asked for, each with the number of lists asked for
  // by then: a list asked for before the job settled must not bring it back, a later one may.
  // Emptied as answers arrive and never longer than kSettledMemory.
  std::map<std::string, std::uint64_t> settled_jobs;
  // Jobs lists asked for, and the newest one whose answer was taken.
  std::uint64_t jobs_lists_asked = 0;
  std::uint64_t jobs_list_taken = 0;
  // When the last transcription failed: failures closer together than kFailureBurst are one burst
  // and get one notification.
  std::optional<Instant> last_failure_at;
  std::optional<std::string> last_problem;
  TitleMark title_mark;

  // Speech models
  ModelsState models;
  std::optional<std::string> models_error;
  std::map<std::string, DownloadProgress> download_progress;
  std::vector<ModelVersion> model_versions;
  bool welcome_shown = false;
  bool partial_download_started = false;
  std::optional<bool> permissions_granted;
  bool dev_build = false;

  // Updates and speech-model catalog
  UpdateState update;
  std::optional<UpdateOffer> update_offer;
  std::optional<Instant> update_check_at;
  std::optional<ModelCatalog> catalog_offer;
  bool catalog_offer_fresh = false;
  std::optional<std::uint64_t> announced_catalog_serial;
  CatalogAdoption catalog_adoption = CatalogAdoption::None;

  // Summaries
  std::optional<SummaryRun> summary_run;
  std::vector<SummaryEntry> recent_summaries;

  // Quitting
  bool quit_confirm_pending = false;
  bool quitting = false;
};

// What a tray item, a notification click or a page asks for. Numbered 0 to 15 in this order.
namespace action {
struct Start {
  StartLanguage language;
  friend bool operator==(const Start&, const Start&) = default;
};
#define QUILLON_EMPTY_ACTION(Name)                              \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
QUILLON_EMPTY_ACTION(Stop);
QUILLON_EMPTY_ACTION(OpenRecordings);
struct Recent {
  std::uint64_t index;
  friend bool operator==(const Recent&, const Recent&) = default;
};
QUILLON_EMPTY_ACTION(Doctor);
QUILLON_EMPTY_ACTION(Settings);
QUILLON_EMPTY_ACTION(About);
QUILLON_EMPTY_ACTION(RestartEngine);
QUILLON_EMPTY_ACTION(RetryModels);
struct Retry {
  std::uint64_t index;
  friend bool operator==(const Retry&, const Retry&) = default;
};
QUILLON_EMPTY_ACTION(RetryAll);
QUILLON_EMPTY_ACTION(UpdateInstall);
QUILLON_EMPTY_ACTION(ModelsUpdate);
QUILLON_EMPTY_ACTION(Permissions);
QUILLON_EMPTY_ACTION(Reopen);
QUILLON_EMPTY_ACTION(Quit);
#undef QUILLON_EMPTY_ACTION
}  // namespace action
using MenuAction = std::variant<action::Start, action::Stop, action::OpenRecordings, action::Recent,
                                action::Doctor, action::Settings, action::About, action::RestartEngine,
                                action::RetryModels, action::Retry, action::RetryAll, action::UpdateInstall,
                                action::ModelsUpdate, action::Permissions, action::Reopen, action::Quit>;

namespace click {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct OpenPath {
  std::string path;
  friend bool operator==(const OpenPath&, const OpenPath&) = default;
};
struct OpenTranscript {
  std::string session_id;
  friend bool operator==(const OpenTranscript&, const OpenTranscript&) = default;
};
struct Retry {
  std::string session_id;
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct Update {
  friend bool operator==(const Update&, const Update&) = default;
};
struct Models {
  friend bool operator==(const Models&, const Models&) = default;
};
}  // namespace click
using NotifyClick = std::variant<click::None, click::OpenPath, click::OpenTranscript, click::Retry,
                                 click::Update, click::Models>;

// One message on the orchestrator channel.
namespace event {
struct Menu {
  MenuAction action;
};
struct EngineState {
  orchestrator::EngineState state;
};
struct EngineNotification {
  std::string method;
  json::Value params;
};
struct CaptureNotification {
  std::string method;
  json::Value params;
};
struct CaptureExited {
  bool exited_normally = false;
  int exit_code = 0;
  bool expected = false;
};
struct Tick {};
struct StartChecked {
  StartOutcome outcome;
};
struct CaptureStarted {
  std::string session_id;
  std::optional<std::string> error;  // a user text when the start failed
};
struct CaptureStopped {
  std::optional<std::string> error;
};
struct ModelsStatus {
  std::vector<ModelEntry> models;
  std::optional<std::string> error;
};
// Both answer the jobs list numbered `request` (effect::JobsList).
struct JobsListed {
  std::vector<std::pair<std::string, JobEntry>> jobs;
  std::uint64_t request = 0;
};
struct FailedJobsListed {
  std::vector<std::string> session_ids;
  std::uint64_t request = 0;
};
struct RetryResult {
  RetryOutcome outcome;
  std::string session_id;
};
struct RetryFromNotification {
  std::string session_id;
};
struct ConfigLoaded {
  bool check_updates = false;
};
// A new offer, none when there is nothing newer, or the check's failure. `installable`: this user
// can replace the install tree, so the shell itself may install the offer.
struct UpdateChecked {
  Result<std::optional<UpdateOffer>> result;
  bool installable = true;
};
struct UpdateRemembered {
  UpdateOffer offer;
  bool installable = true;
};
struct UpdateDownloaded {
  Status result;
};
struct CatalogOffered {
  ModelCatalog catalog;
};
struct CatalogRemembered {
  ModelCatalog catalog;
};
struct CatalogAdopted {
  bool adopted = false;
  std::optional<std::string> message;
};
struct SummaryStartFailed {
  bool startup_check_failed = false;
  std::string session_id;
};
struct RecentSummaries {
  std::vector<SummaryEntry> entries;
};
struct OldAppChecked {
  bool running = false;
};
struct QuitAnswer {
  bool quit = false;
};
struct QuitSignal {};
struct ConfigChanged {};
struct DevicesChanged {
  DefaultDevices devices;
};
struct Launched {};
struct Permissions {
  bool granted = false;
  bool launch = false;
  // No sound server answered: nobody could be asked, so the grants are not known.
  bool sound_server_away = false;
};
struct CapturePermissionMissing {};
}  // namespace event

// Kinds 0 and 3 to 32, in this order.
using OrchestratorEvent =
    std::variant<event::Menu, event::EngineState, event::EngineNotification, event::CaptureNotification,
                 event::CaptureExited, event::Tick, event::StartChecked, event::CaptureStarted,
                 event::CaptureStopped, event::ModelsStatus, event::JobsListed, event::FailedJobsListed,
                 event::RetryResult, event::RetryFromNotification, event::ConfigLoaded, event::UpdateChecked,
                 event::UpdateRemembered, event::UpdateDownloaded, event::CatalogOffered,
                 event::CatalogRemembered, event::CatalogAdopted, event::SummaryStartFailed,
                 event::RecentSummaries, event::OldAppChecked, event::QuitAnswer, event::QuitSignal,
                 event::ConfigChanged, event::DevicesChanged, event::Launched, event::Permissions,
                 event::CapturePermissionMissing>;

// One thing the loop must do after a transition; kinds 0 to 30 in this order.
namespace effect {
#define QUILLON_EMPTY_EFFECT(Name)                              \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
#define QUILLON_SESSION_EFFECT(Name)                            \
  struct Name {                                                 \
    std::string session_id;                                     \
    friend bool operator==(const Name&, const Name&) = default; \
  }
QUILLON_EMPTY_EFFECT(StartCheck);
struct CaptureStart {
  std::string folder;
  StartLanguage language;
  friend bool operator==(const CaptureStart&, const CaptureStart&) = default;
};
QUILLON_EMPTY_EFFECT(CaptureStop);
QUILLON_SESSION_EFFECT(SessionRecorded);
QUILLON_SESSION_EFFECT(SummaryStart);
QUILLON_EMPTY_EFFECT(ModelsStatus);
QUILLON_EMPTY_EFFECT(ConfigGet);
// Numbered from 1 in the order asked for, so that its answer can tell which jobs settled since.
struct JobsList {
  std::uint64_t request = 0;
  friend bool operator==(const JobsList&, const JobsList&) = default;
};
QUILLON_SESSION_EFFECT(SessionRetry);
struct Notify {
  NoticeKind kind;
  std::string text;
  NotifyClick click;
  // In place of `text` where the notification server shows actions: it names a button.
  std::optional<std::string> text_with_actions = std::nullopt;
  friend bool operator==(const Notify&, const Notify&) = default;
};
QUILLON_EMPTY_EFFECT(UpdateCheck);
struct UpdateDownload {
  UpdateOffer offer;
  friend bool operator==(const UpdateDownload&, const UpdateDownload&) = default;
};
struct AdoptCatalog {
  ModelCatalog catalog;
  std::vector<std::string> names;
  friend bool operator==(const AdoptCatalog&, const AdoptCatalog&) = default;
};
struct UpdateInstall {
  UpdateOffer offer;
  friend bool operator==(const UpdateInstall&, const UpdateInstall&) = default;
};
QUILLON_EMPTY_EFFECT(RecentSummaries);
QUILLON_EMPTY_EFFECT(OldAppCheck);
struct ShowMessage {
  std::string title;
  std::string text;
  friend bool operator==(const ShowMessage&, const ShowMessage&) = default;
};
QUILLON_EMPTY_EFFECT(ConfirmQuit);
QUILLON_EMPTY_EFFECT(Shutdown);
QUILLON_EMPTY_EFFECT(OpenRecordings);
struct OpenPath {
  std::string path;
  friend bool operator==(const OpenPath&, const OpenPath&) = default;
};
QUILLON_EMPTY_EFFECT(OpenSettings);
QUILLON_EMPTY_EFFECT(OpenAbout);
QUILLON_EMPTY_EFFECT(OpenDoctor);
QUILLON_EMPTY_EFFECT(RestartEngine);
QUILLON_EMPTY_EFFECT(RetryModels);
QUILLON_EMPTY_EFFECT(ModelsDownload);
// Names the session whose program it ends, so that a late drop never ends a newer recording; an
// empty id names the program of a start that did not succeed.
QUILLON_SESSION_EFFECT(CaptureDrop);
QUILLON_EMPTY_EFFECT(OpenWelcome);
struct CheckPermissions {
  bool launch = false;
  friend bool operator==(const CheckPermissions&, const CheckPermissions&) = default;
};
QUILLON_EMPTY_EFFECT(Reopen);
#undef QUILLON_EMPTY_EFFECT
#undef QUILLON_SESSION_EFFECT
}  // namespace effect

using Effect =
    std::variant<effect::StartCheck, effect::CaptureStart, effect::CaptureStop, effect::SessionRecorded,
                 effect::SummaryStart, effect::ModelsStatus, effect::ConfigGet, effect::JobsList,
                 effect::SessionRetry, effect::Notify, effect::UpdateCheck, effect::UpdateDownload,
                 effect::AdoptCatalog, effect::UpdateInstall, effect::RecentSummaries, effect::OldAppCheck,
                 effect::ShowMessage, effect::ConfirmQuit, effect::Shutdown, effect::OpenRecordings,
                 effect::OpenPath, effect::OpenSettings, effect::OpenAbout, effect::OpenDoctor,
                 effect::RestartEngine, effect::RetryModels, effect::ModelsDownload, effect::CaptureDrop,
                 effect::OpenWelcome, effect::CheckPermissions, effect::Reopen>;
using Effects = std::vector<Effect>;

}  // namespace quillon::orchestrator

namespace quillon::orchestrator::state {

// Time limits the transitions set.
inline constexpr Instant kOldAppCheckPeriod = std::chrono::seconds(30);
inline constexpr Instant kUpdateCheckPeriod = std::chrono::seconds(3600);
inline constexpr Instant kSuccessMark = std::chrono::seconds(3);
inline constexpr Instant kFailureMark = std::chrono::seconds(10);
// The capture program answers a stop within 10 s, is given 5 s more to exit and is killed 1 s after
// being terminated; a few seconds of grace on top for the worker to report.
inline constexpr Instant kStopGiveUp = std::chrono::seconds(20);
// Failures that settle less than this apart are one burst: one notification for all of them.
inline constexpr Instant kFailureBurst = std::chrono::seconds(60);
// At most this many settled sessions are kept for the jobs lists still unanswered.
inline constexpr std::size_t kSettledMemory = 64;

// What a start says when the capture program found no sound server to record from.
inline constexpr std::string_view kSoundServerDown =
    "The sound server (PipeWire or PulseAudio) is not running, so nothing can be recorded. Start it "
    "or log in again, then try again.";

// Where an update comes from that only the system's package manager can install: the offer's
// notice says it, and so does the message on choosing the update, with why.
inline constexpr std::string_view kPackagedUpdateWhere =
    "Install it with the system's package manager or software centre.";
inline constexpr std::string_view kPackagedUpdateWhy =
    "This copy of Quillon cannot update itself, because its files belong to the system.";

OrchestratorState initial_state(bool dev_build);

bool has_feature(const OrchestratorState& s, std::string_view name);
Effect notification_effect(NoticeKind kind, std::string text, NotifyClick click);
Effect notification_effect(NoticeKind kind, NoticeText text, NotifyClick click);
Effect message_effect(std::string title, std::string text);

// The transition: changes the state in place and returns the effects in the order to carry out.
Effects apply_event(OrchestratorState& s, OrchestratorEvent ev, Instant now);

// Helpers shared by several transitions and by the loop's gates.
void remember_failure(OrchestratorState& s, const std::string& session_id);
void forget_failure(OrchestratorState& s, const std::string& session_id);
void forget_failed_job(OrchestratorState& s, const std::string& session_id);
void run_pending_start(OrchestratorState& s, Effects& out);
Effects retry_all_effects(const OrchestratorState& s);
std::string summary_text(const json::Value& params);
struct CatalogNews {
  std::vector<const ModelCatalogEntry*> entries;
  std::uint64_t total_size = 0;
};
CatalogNews catalog_offer_effects(const OrchestratorState& s);
bool update_gate(const OrchestratorState& s);
bool adopt_gate(const OrchestratorState& s);
void start_adopt(OrchestratorState& s, Effects& out);
std::optional<UpdateOffer> pending_update(const OrchestratorState& s);
std::optional<std::string> json_text(const json::Value& v, std::string_view key);
// The member "session_id" when it is a text that keeps the store's rule for ids; none otherwise.
// A child's session ids end up in notifications, the menu and paths: a garbled one (markup, "..")
// goes no further.
std::optional<std::string> session_id_of(const json::Value& v);

}  // namespace quillon::orchestrator::state
