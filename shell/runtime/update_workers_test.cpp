/*
 * Drives the update workers through a scripted updater and a fixed clock, then judges each run by
 * what it leaves behind: the events drained from the channel, the files in the data folder and the
 * lines in the shell log. The UpdateWorkers fixture wires FakeUpdater into the context's update
 * group and runs each effect synchronously through worker_for. The tests cover reading and writing
 * update-check.json, the once-a-day rule, the check with its catalog step, download and install,
 * and a development build. CatalogAdoption adds a real engine supervisor over a scripted engine
 * program to exercise adoption. The case loops share one fixture, so each case clears the logs and
 * the files it depends on first.
 */
#include "shell/runtime/update_workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/runtime/workers.h"
#include "shell/supervisor/engine.h"
#include "shell/update/catalog.h"
#include "tests/fixtures/minisign.h"
#include "tests/fixtures/tempdir.h"
#include "tests/shell/loop_testutil.h"

namespace quillon::orchestrator {
namespace {

namespace fs = std::filesystem;
namespace sign = fixtures::minisign;
using namespace std::chrono_literals;
using quillon::testing::read_text;
using testing::FakeHost;
using testing::FakeSupervisor;
using CheckResult = Result<std::optional<UpdateOffer>>;
using CatalogResult = Result<std::optional<ModelCatalog>>;

// The clock the update group reads; state stamps are built relative to it, so kNow - 2 * 86'400 is
// due while kNow - 86'399 is not.
constexpr std::int64_t kNow = 1'800'000'000;

// The manifest carries the same version as the offer, so FakeUpdater::restore_offer turns a
// remembered copy back into an equal offer; offer_of("0.1.0") yields a manifest that restore_offer
// treats as the running version.
UpdateOffer offer_of(const std::string& version) {
  return UpdateOffer{version, *json::Parse(R"({"version":")" + version + R"(","notes":"n","platforms":{}})")};
}

// Scripted answers; a manifest is rebuilt into an offer unless its version is "0.1.0" (the one
// this program already runs).
class FakeUpdater : public Updater {
 public:
  // Counted so the not-due tests can prove the server was never asked.
  CheckResult check() override {
    ++checks;
    return check_result;
  }
  // A manifest without a string version fails as a manifest error, "0.1.0" restores to no offer,
  // and any other version restores to an offer built from the manifest as given.
  CheckResult restore_offer(const json::Value& manifest) override {
    const json::Value* v = manifest.FindExact("version");
    if (v == nullptr || !v->IsString()) return Fail(UpdateError{update::KindManifest});
    if (v->Str() == "0.1.0") return std::nullopt;
    return UpdateOffer{v->Str(), manifest};
  }
  // Ignores the offer and returns whatever the test scripted, an archive name or an error.
  Result<std::string> download(const UpdateOffer&) override { return download_result; }
  Status install(const UpdateOffer& offer, const std::string& archive) override {
    // Records version and archive together so the install test can check which archive was handed
    // over.
    installed = offer.version + ":" + archive;
    return install_result;
  }
  bool can_install() override { return installable; }
  // Unset by default: the catalog step then does no work, as NoCatalogKeyNoCatalogWork shows.
  std::optional<std::string> catalog_pubkey() override { return key; }
  CatalogResult fetch_models_catalog() override {
    ++catalog_fetches;
    return catalog_result;
  }

  int checks = 0, catalog_fetches = 0;
  // By default the check finds nothing, the download yields "archive", the install succeeds, and
  // this user can install.
  CheckResult check_result = std::nullopt;
  Result<std::string> download_result = std::string("archive");
  Status install_result;
  std::string installed;
  std::optional<std::string> key;
  CatalogResult catalog_result = std::nullopt;
  bool installable = true;
};

class UpdateWorkers : public ::testing::Test {
 protected:
  // The data folder must exist before the group points at it; the clock lambda reads now_ at each
  // call rather than copying it.
  UpdateWorkers() {
    fs::create_directories(data());
    ctx_->update = UpdateGroup{data(), updater_, [this] { return now_; }};
  }
  std::string data() const { return dir_ / "data"; }
  std::string state_text() const { return read_text(data() + "/update-check.json"); }
  void write_state(const std::string& text) const { dir_.Write("data/update-check.json", text); }

  // Every event posted so far, without waiting.
  std::vector<OrchestratorEvent> drained() {
    std::vector<OrchestratorEvent> out;
    for (;;) {
      Received r = pair_.receiver.try_receive();
      if (!std::holds_alternative<OrchestratorEvent>(r)) return out;
      out.push_back(std::get<OrchestratorEvent>(std::move(r)));
    }
  }
  std::vector<std::string> log_events(const std::string& prefix) const {
    return quillon::testing::event_names(dir_ / "logs/shell.log", prefix);
  }
  std::string logged_field(const std::string& event, const std::string& key) const {
    for (const auto& e : quillon::testing::read_events(dir_ / "logs/shell.log"))
      if (e.event == event) return e.field(key);
    return "";
  }
  void run(Effect e) {
    // ASSERT_TRUE inside a void helper only ends this helper, but it still marks the test failed
    // when the effect has no worker; the job runs on the test thread.
    std::optional<WorkerJob> job = worker_for(std::move(e));
    ASSERT_TRUE(job);
    job->run(*ctx_);
  }

  // A catalog signed with the updater's key, as the updater hands it over.
  ModelCatalog catalog(std::uint64_t serial) {
    // models is parsed from the very bytes that were signed, so its member order matches the
    // signed text; entries repeat the same two models as name, version and size.
    const std::string bytes = R"({"schema":1,"serial":)" + std::to_string(serial) +
                              R"(,"models":[{"name":"whisper","version":"3","size":10},)"
                              R"({"name":"parakeet","version":"2","size":20}]})";
    ModelCatalog c;
    c.bytes = bytes;
    c.signature = sign::Sign(key_, bytes);
    c.serial = serial;
    c.models = *json::Parse(bytes)->FindExact("models");
    c.entries = {{"whisper", 3, 10}, {"parakeet", 2, 20}};
    return c;
  }
  // Writes the on-disk pair: the catalog bytes and a .sig holding the signature plus a newline.
  void save(const std::string& name, const ModelCatalog& c) const {
    dir_.Write("data/" + name, c.bytes);
    dir_.Write("data/" + name + ".sig", c.signature + "\n");
  }

  fixtures::TempDir dir_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  FakeSupervisor sup_;
  ChannelPair pair_ = make_channel();
  std::shared_ptr<WorkerContext> ctx_ = testing::make_context(host_, sup_, dir_ / "logs", pair_.sender);
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  // A fresh key per test, so a catalog signed in one test never verifies in another.
  sign::KeyPair key_ = sign::KeyPair::Generate();
  std::int64_t now_ = kNow;
};

// --- update-check.json ----------------------------------------------------------------------------

TEST_F(UpdateWorkers, StateFileIsCompactSortedPrivateAndReadBack) {
  // Members are unsorted at both levels and inside an array element; the expected text shows
  // sorting reaching nested objects while the array keeps its element order.
  const json::Value manifest =
      *json::Parse(R"({"version":"0.2.0","platforms":{"z":1,"a":[{"y":1,"b":2}]},"notes":"x"})");
  ASSERT_TRUE(actions::write_state_file(data(), 42, &manifest));
  EXPECT_EQ(
      state_text(),
      R"({"last_check":42,"offer":{"notes":"x","platforms":{"a":[{"b":2,"y":1}],"z":1},"version":"0.2.0"}})"
      "\n");
  // Checks the permission bits alone: 0600, readable and writable by the owner only.
  struct stat st {};
  ASSERT_EQ(::stat((data() + "/update-check.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = actions::read_state_file(data());
  EXPECT_EQ(back.last_check, 42u);
  ASSERT_TRUE(back.offer);
  EXPECT_EQ(back.offer->FindExact("version")->Str(), "0.2.0");

  // A null manifest writes the stamp alone, with no offer member.
  ASSERT_TRUE(actions::write_state_file(data(), 7, nullptr));
  EXPECT_EQ(state_text(), "{\"last_check\":7}\n");
}

TEST_F(UpdateWorkers, UnusableStateFilesReadAsNeverChecked) {
  const std::string path = data() + "/update-check.json";
  // Padded with spaces up to the size under test: exactly 131'072 bytes, kUpdateStateCap, still
  // reads, while one byte more reads as nothing at all.
  const std::string good = R"({"last_check":5,"offer":{"version":"0.2.0"}})";
  struct Case {
    std::string name;
    std::function<void()> make;
    bool last_check, offer;
  } cases[] = {
      {"absent", [] {}, false, false},
      {"array", [&] { write_state("[1,2]"); }, false, false},
      {"not JSON", [&] { write_state("{\"last_check\":"); }, false, false},
      {"131073 bytes", [&] { write_state(good + std::string(131'073 - good.size(), ' ')); }, false, false},
      {"131072 bytes", [&] { write_state(good + std::string(131'072 - good.size(), ' ')); }, true, true},
      {"a link",
       [&] {
         // A symlink to a perfectly good file still reads as never checked.
         dir_.Write("elsewhere.json", good);
         fs::create_symlink(dir_ / "elsewhere.json", path);
       },
       false, false},
      {"a folder", [&] { fs::create_directory(path); }, false, false},
      {"negative stamp, offer not an object", [&] { write_state(R"({"last_check":-1,"offer":"0.2.0"})"); },
       false, false},
      {"fractional stamp", [&] { write_state(R"({"last_check":1.5,"offer":{}})"); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears a file, a link or a folder left by the previous case.
    fs::remove_all(path);
    c.make();
    auto st = actions::read_state_file(data());
    EXPECT_EQ(st.last_check.has_value(), c.last_check);
    EXPECT_EQ(st.offer.has_value(), c.offer);
  }
}

// Traced at now = 1'000'000: a stamp exactly 86'400 behind is due, 86'399 behind is not; a stamp
// 86'400 ahead still counts as fresh, 86'401 ahead is due; a zero stamp is due.
TEST(UpdateCheckDue, OnceADayWithAFutureStampTrustedUpToADay) {
  const std::uint64_t now = 1'000'000;
  EXPECT_TRUE(actions::check_due(std::nullopt, now));
  EXPECT_TRUE(actions::check_due(now - 86'400, now));
  EXPECT_FALSE(actions::check_due(now - 86'399, now));
  EXPECT_FALSE(actions::check_due(now, now));
  EXPECT_FALSE(actions::check_due(now + 3'600, now));
  EXPECT_FALSE(actions::check_due(now + 86'400, now));
  EXPECT_TRUE(actions::check_due(now + 86'401, now));
  EXPECT_TRUE(actions::check_due(0, now));
}

// --- update-check -----------------------------------------------------------------------------------

TEST_F(UpdateWorkers, ACheckThatRunsPostsOneEventAndKeepsWhatItFound) {
  // A fetch failure whose cause is a timeout; the last assertion expects it logged with kind
  // "fetch_timeout".
  const CheckResult timeout =
      Fail(UpdateError{update::KindFetch}.AsError(update::FetchError(FetchKind::Timeout)));
  struct Case {
    std::string name;
    std::optional<std::string> remembered;  // version in the state file
    CheckResult result;
    std::string event;                // "checked:<what>" or "remembered:<version>"
    std::optional<std::string> kept;  // version left in the file
    std::string log;
  } cases[] = {
      {"error, nothing remembered", std::nullopt, timeout, "checked:error", std::nullopt,
       "update.check_failed"},
      {"error, remembered", "0.2.0", timeout, "remembered:0.2.0", "0.2.0", "update.check_failed"},
      {"nothing newer drops the remembered", "0.2.0", std::nullopt, "checked:none", std::nullopt,
       "update.none"},
      {"new offer", std::nullopt, offer_of("0.3.0"), "checked:0.3.0", "0.3.0", "update.offered"},
      {"same version again", "0.3.0", offer_of("0.3.0"), "remembered:0.3.0", "0.3.0", "update.offered"},
      {"other version", "0.2.0", offer_of("0.3.0"), "checked:0.3.0", "0.3.0", "update.offered"},
      {"unusable remembered", "0.1.0", timeout, "checked:error", std::nullopt, "update.check_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log, so the single-entry log comparison sees only this run.
    fs::remove_all(dir_ / "logs");
    ctx_->log = eventlog::create(dir_ / "logs");
    if (c.remembered) {
      // Stamped two days ago: due.
      write_state(R"({"last_check":)" + std::to_string(kNow - 2 * 86'400) + R"(,"offer":)" +
                  offer_of(*c.remembered).manifest.Encode() + "}");
    } else {
      fs::remove(data() + "/update-check.json");
    }
    updater_->check_result = c.result;
    run(effect::UpdateCheck{});
    auto events = drained();
    // Exactly one update event per pass, whatever the outcome.
    ASSERT_EQ(events.size(), 1u);
    std::string got = "other";
    if (auto* e = std::get_if<event::UpdateChecked>(&events[0])) {
      if (!e->result) got = "checked:error";
      if (e->result && !*e->result) got = "checked:none";
      if (e->result && *e->result) got = "checked:" + (*e->result)->version;
    } else if (auto* r = std::get_if<event::UpdateRemembered>(&events[0])) {
      got = "remembered:" + r->offer.version;
    }
    EXPECT_EQ(got, c.event);
    auto st = actions::read_state_file(data());
    // Every case, a failed check included, leaves the stamp at kNow.
    EXPECT_EQ(st.last_check, static_cast<std::uint64_t>(kNow));
    EXPECT_EQ(st.offer ? std::optional(st.offer->FindExact("version")->Str()) : std::nullopt, c.kept);
    EXPECT_EQ(log_events("update."), std::vector<std::string>{c.log});
  }
  EXPECT_EQ(logged_field("update.check_failed", "kind"), R"("fetch_timeout")");
}

TEST_F(UpdateWorkers, ACheckThatIsNotDueOnlyOffersWhatIsRemembered) {
  // 86'399 seconds old: one second short of due, so only the remembered offer is posted.
  write_state(R"({"last_check":)" + std::to_string(kNow - 86'399) + R"(,"offer":)" +
              offer_of("0.2.0").manifest.Encode() + "}");
  run(effect::UpdateCheck{});
  EXPECT_EQ(updater_->checks, 0);
  auto events = drained();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::UpdateRemembered>(events[0]).offer.version, "0.2.0");
  EXPECT_EQ(log_events("update."), (std::vector<std::string>{"update.check_skipped", "update.remembered"}));
  EXPECT_EQ(logged_field("update.check_skipped", "why"), R"("not_due")");

  // This program already is that version: the offer is forgotten, the stamp kept.
  const std::string stamped = R"({"last_check":)" + std::to_string(kNow - 10) + "}\n";
  write_state(R"({"last_check":)" + std::to_string(kNow - 10) + R"(,"offer":)" +
              offer_of("0.1.0").manifest.Encode() + "}");
  run(effect::UpdateCheck{});
  // A remembered offer for the running version posts nothing at all.
  EXPECT_TRUE(drained().empty());
  EXPECT_EQ(state_text(), stamped);
}

// Whether this user can replace the install tree is asked at every pass and rides with every offer
// posted, found now or remembered: a tree that changed hands between launches gets the offer that
// fits it.
TEST_F(UpdateWorkers, EveryOfferSaysWhetherThisUserCanInstallIt) {
  // A fetch failure with no cause attached.
  const CheckResult timeout = Fail(UpdateError{update::KindFetch});
  struct Case {
    std::string name;
    // With stamp_age 0 there is no state file, so the check is due and runs.
    std::int64_t stamp_age;             // of the state file remembering 0.2.0; 0: no state file
    std::optional<CheckResult> result;  // none: not due, nothing is asked
    std::string log;
  } cases[] = {
      {"new offer", 0, offer_of("0.3.0"), "update.offered"},
      {"same version again", 2 * 86'400, offer_of("0.2.0"), "update.offered"},
      {"check failed, remembered", 2 * 86'400, timeout, "update.check_failed"},
      {"not due, remembered", 10, std::nullopt, "update.remembered"},
  };
  // Runs every case under both answers of can_install, so the flag is shown to come from this pass
  // and not from the state file.
  for (bool installable : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (installable ? ", installable" : ", not installable"));
      fs::remove_all(dir_ / "logs");
      ctx_->log = eventlog::create(dir_ / "logs");
      if (c.stamp_age == 0) {
        fs::remove(data() + "/update-check.json");
      } else {
        write_state(R"({"last_check":)" + std::to_string(kNow - c.stamp_age) + R"(,"offer":)" +
                    offer_of("0.2.0").manifest.Encode() + "}");
      }
      if (c.result) updater_->check_result = *c.result;
      updater_->installable = installable;
      run(effect::UpdateCheck{});
      auto events = drained();
      ASSERT_EQ(events.size(), 1u);
      if (auto* e = std::get_if<event::UpdateChecked>(&events[0])) {
        EXPECT_EQ(e->installable, installable);
      } else {
        EXPECT_EQ(std::get<event::UpdateRemembered>(events[0]).installable, installable);
      }
      // The check_failed log line is not required to carry the installable field.
      if (c.log != "update.check_failed") {
        EXPECT_EQ(logged_field(c.log, "installable"), installable ? "true" : "false");
      }
    }
  }
}

TEST_F(UpdateWorkers, AnUnwritableStateFileDoesNotStopTheCheck) {
  // A folder in place of the state file; the file inside keeps it from being replaced by the
  // atomic write.
  fs::create_directory(data() + "/update-check.json");  // a folder where the file goes
  dir_.Write("data/update-check.json/x", "");
  updater_->check_result = offer_of("0.3.0");
  run(effect::UpdateCheck{});
  auto events = drained();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::UpdateChecked>(events[0]));
  // The log shows a failed save on both sides of the offer line, and the offer is still posted.
  EXPECT_EQ(log_events("update."),
            (std::vector<std::string>{"update.state_not_saved", "update.offered", "update.state_not_saved"}));
}

// --- download and install ---------------------------------------------------------------------------

TEST_F(UpdateWorkers, DownloadKeepsTheArchiveForTheInstall) {
  // A signature failure: the event carries the UpdateError with its kind, the log records
  // "signature", and no archive is kept.
  updater_->download_result = Fail(UpdateError{update::KindSignature});
  run(effect::UpdateDownload{offer_of("0.3.0")});
  auto events = drained();
  ASSERT_EQ(events.size(), 1u);
  const Status& downloaded = std::get<event::UpdateDownloaded>(events[0]).result;
  ASSERT_FALSE(downloaded);
  ASSERT_NE(As<UpdateError>(downloaded.error()), nullptr);
  EXPECT_EQ(As<UpdateError>(downloaded.error())->Kind, update::KindSignature);
  EXPECT_EQ(logged_field("update.download_failed", "kind"), R"("signature")");
  EXPECT_FALSE(ctx_->downloaded_update.copy());

  // Two successful downloads in a row: the later archive replaces the earlier one.
  updater_->download_result = std::string("old");
  run(effect::UpdateDownload{offer_of("0.3.0")});
  updater_->download_result = std::string("tarball");
  run(effect::UpdateDownload{offer_of("0.3.0")});
  events = drained();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::get<event::UpdateDownloaded>(events[1]).result);
  EXPECT_EQ(ctx_->downloaded_update.copy(), "tarball");

  // The install stops the engine first, hands over the newest archive and starts again.
  std::thread([ctx = ctx_] { actions::update_install(*ctx, offer_of("0.3.0")); }).detach();
  ASSERT_TRUE(host_->saw("relaunch"));
  EXPECT_EQ(updater_->installed, "0.3.0:tarball");
  // The engine is asked to shut down once before the install.
  EXPECT_EQ(sup_.count(supervisor::SupervisorEvent::Kind::Shutdown), 1u);
  // The install takes the archive, leaving none behind.
  EXPECT_FALSE(ctx_->downloaded_update.copy());
  EXPECT_EQ(host_->count("notify update_failed nothing"), 0u);
  EXPECT_EQ(log_events("update.install"),
            (std::vector<std::string>{"update.installing", "update.installed"}));
  // The install posts no event; relaunching is its only way out.
  EXPECT_TRUE(drained().empty());
}

// A download refused because no install could follow it is told as that install's failure, once:
// the install's log line and notice, and the shell keeps running.
TEST_F(UpdateWorkers, ADownloadRefusedForTheInstallIsToldAsTheInstall) {
  std::vector<std::string> kinds;
  // Both kinds refuse the download because no install could follow; each pass adds one
  // update_failed notice and one install_failed log line.
  for (std::string_view kind : {update::KindSharedFolder, update::KindInstall}) {
    SCOPED_TRACE(kind);
    kinds.push_back("\"" + std::string(kind) + "\"");
    updater_->download_result = Fail(UpdateError{kind});
    run(effect::UpdateDownload{offer_of("0.3.0")});
    auto events = drained();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(std::get<event::UpdateDownloaded>(events[0]).result);
    EXPECT_EQ(host_->count("notify update_failed nothing"), kinds.size());
  }
  std::vector<std::string> logged;
  for (const auto& e : quillon::testing::read_events(dir_ / "logs/shell.log"))
    if (e.event == "update.install_failed") logged.push_back(e.field("kind"));
  EXPECT_EQ(logged, kinds);
  // Neither refusal is logged as a failed download, and the shell is not restarted.
  EXPECT_TRUE(log_events("update.download_failed").empty());
  EXPECT_EQ(host_->count("relaunch"), 0u);
}

TEST_F(UpdateWorkers, AFailedInstallTellsTheUserAndStillStartsAgain) {
  // No archive was downloaded.
  std::thread([ctx = ctx_] { actions::update_install(*ctx, offer_of("0.3.0")); }).detach();
  ASSERT_TRUE(host_->saw("relaunch"));
  EXPECT_EQ(host_->count("notify update_failed nothing"), 1u);
  EXPECT_EQ(logged_field("update.install_failed", "kind"), R"("gone")");
  // The updater's install was never called.
  EXPECT_TRUE(updater_->installed.empty());
  EXPECT_TRUE(drained().empty());
}

TEST_F(UpdateWorkers, ADevelopmentBuildDoesNothing) {
  // Clears the update group, as in a build without updates.
  ctx_->update.reset();
  run(effect::UpdateCheck{});
  run(effect::UpdateDownload{offer_of("0.3.0")});
  run(effect::UpdateInstall{offer_of("0.3.0")});
  EXPECT_TRUE(drained().empty());
  // Adoption still answers: one CatalogAdopted event saying nothing was adopted, with no message
  // to show.
  run(effect::AdoptCatalog{catalog(1), {"whisper"}});
  auto events = drained();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(std::get<event::CatalogAdopted>(events[0]).adopted);
  EXPECT_FALSE(std::get<event::CatalogAdopted>(events[0]).message);
  EXPECT_EQ(updater_->checks, 0);
  // No host calls and no state file: the workers left no trace.
  EXPECT_TRUE(host_->calls().empty());
  EXPECT_FALSE(fs::exists(data() + "/update-check.json"));
}

// --- the catalog step -----------------------------------------------------------------------------

TEST_F(UpdateWorkers, TheDailyCatalogStepOffersOnlyANewerCatalog) {
  // With the key set, the adopted catalog on disk has serial 5, which a fetched catalog must
  // exceed to be offered.
  updater_->key = key_.KeyText();
  save("models-catalog.json", catalog(5));
  struct Case {
    std::string name;
    CatalogResult fetched;
    bool offered;
    std::string log;
  } cases[] = {
      {"newer", catalog(6), true, "models_catalog.found"},
      {"same serial", catalog(5), false, "models_catalog.none"},
      {"none on the server", std::nullopt, false, "models_catalog.none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    ctx_->log = eventlog::create(dir_ / "logs");
    // The remembered offer is saved again each case; where nothing is offered, the pass deletes it
    // together with its signature.
    save("models-catalog-offer.json", catalog(6));
    // No state file, so each pass is due and fetches.
    fs::remove(data() + "/update-check.json");
    updater_->catalog_result = c.fetched;
    run(effect::UpdateCheck{});
    auto events = drained();
    // The update's own event comes first, then CatalogOffered when a newer catalog was found.
    ASSERT_EQ(events.size(), c.offered ? 2u : 1u);  // the update's own event first
    EXPECT_EQ(log_events("models_catalog."), std::vector<std::string>{c.log});
    EXPECT_EQ(fs::exists(data() + "/models-catalog-offer.json"), c.offered);
    EXPECT_EQ(fs::exists(data() + "/models-catalog-offer.json.sig"), c.offered);
    if (c.offered) {
      EXPECT_EQ(std::get<event::CatalogOffered>(events[1]).catalog.serial, 6u);
      EXPECT_EQ(read_text(data() + "/models-catalog-offer.json.sig"), catalog(6).signature + "\n");
    }
  }
  // Read from the last case's log, the one with no catalog on the server.
  EXPECT_EQ(logged_field("models_catalog.none", "adopted_already"), "false");
}

TEST_F(UpdateWorkers, ARememberedCatalogIsOfferedAgainOnlyWhileItVerifies) {
  updater_->key = key_.KeyText();
  // Every due pass fails to fetch, so only the remembered offer can be offered.
  updater_->catalog_result =
      Fail(CatalogError{update::catalog::KindFetch}.AsError(update::FetchError(FetchKind::Timeout)));
  const ModelCatalog good = catalog(6);
  // Same bytes, signed by a key the updater does not hold.
  ModelCatalog other_key = good;
  other_key.signature = sign::Sign(sign::KeyPair::Generate(), good.bytes);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string event;    // "remembered" or ""
    std::string refused;  // the kept_refused kind, if any
  } cases[] = {
      {"valid", [&] { save("models-catalog-offer.json", good); }, "remembered", ""},
      {"signed by another key", [&] { save("models-catalog-offer.json", other_key); }, "", "signature"},
      {"signature missing", [&] { dir_.Write("data/models-catalog-offer.json", good.bytes); }, "",
       "signature"},
      {"65537 bytes",
       [&] {
         save("models-catalog-offer.json", good);
         dir_.Write("data/models-catalog-offer.json", std::string(65'537, ' '));
       },
       "", "disk"},
      {"a link",
       [&] {
         save("elsewhere.json", good);
         fs::create_symlink(data() + "/elsewhere.json", data() + "/models-catalog-offer.json");
         dir_.Write("data/models-catalog-offer.json.sig", good.signature);
       },
       "", "disk"},
      {"not newer than the adopted",
       [&] {
         save("models-catalog.json", catalog(6));
         save("models-catalog-offer.json", good);
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    ctx_->log = eventlog::create(dir_ / "logs");
    // Clears both catalog pairs and the state file so each case starts from what make() writes.
    for (const char* f : {"models-catalog-offer.json", "models-catalog-offer.json.sig", "models-catalog.json",
                          "models-catalog.json.sig", "update-check.json"})
      fs::remove(data() + "/" + f);
    c.make();
    // A failed fetch, then (not due) the remembered step alone: both offer the same.
    for (bool due : {true, false}) {
      SCOPED_TRACE(due ? "after a failed fetch" : "not due");
      if (!due) {
        // Rewrites files the first pass may have deleted, so the second pass judges the same
        // input.
        c.make();
        fs::remove_all(dir_ / "logs");
        ctx_->log = eventlog::create(dir_ / "logs");
      }
      run(effect::UpdateCheck{});
      auto events = drained();
      const bool remembered =
          !events.empty() && std::holds_alternative<event::CatalogRemembered>(events.back());
      EXPECT_EQ(remembered, c.event == "remembered");
      if (due) {
        // Only the due pass fetches, so only its log holds the failed check.
        EXPECT_EQ(logged_field("models_catalog.check_failed", "kind"), R"("fetch_timeout")");
      }
      if (!c.refused.empty()) {
        EXPECT_EQ(logged_field("models_catalog.kept_refused", "kind"), "\"" + c.refused + "\"");
      }
      // A refused or older remembered offer is deleted together with its signature; a valid one
      // stays.
      EXPECT_EQ(fs::exists(data() + "/models-catalog-offer.json"), c.event == "remembered");
      EXPECT_EQ(fs::exists(data() + "/models-catalog-offer.json.sig"), c.event == "remembered");
    }
  }
}

TEST_F(UpdateWorkers, NoCatalogKeyNoCatalogWork) {
  // No key: no fetch, only the update's event and no catalog log line, even though an offer is
  // remembered.
  save("models-catalog-offer.json", catalog(6));
  updater_->catalog_result = catalog(7);
  run(effect::UpdateCheck{});
  EXPECT_EQ(updater_->catalog_fetches, 0);
  EXPECT_EQ(drained().size(), 1u);
  EXPECT_TRUE(log_events("models_catalog.").empty());

  // A key that the updater finds unusable: the remembered offer is not offered either.
  updater_->key = key_.KeyText();
  // The fetch itself reports that the key is unusable.
  updater_->catalog_result = Fail(CatalogError{update::catalog::KindNoKey});
  // Removing the stamp makes the check due again.
  fs::remove(data() + "/update-check.json");
  run(effect::UpdateCheck{});
  EXPECT_EQ(drained().size(), 1u);
  EXPECT_EQ(logged_field("models_catalog.check_failed", "kind"), R"("no_key")");
  // The remembered offer stays on disk but is not offered.
  EXPECT_TRUE(fs::exists(data() + "/models-catalog-offer.json"));
}

// --- adoption ---------------------------------------------------------------------------------------

class CatalogAdoption : public UpdateWorkers {
 protected:
  // Spawns a real engine supervisor over a scripted engine program; the scenario JSON scripts
  // error answers per method.
  void start_engine(const std::string& scenario) {
    engine_.scenario(scenario);
    supervisor::EngineSupervisorConfig config;
    config.engine_path = engine_.program();
    config.app_version = "1.0";
    config.dirs = supervisor::Dirs{"/home/u", "/d/data", "/d/logs", "/d/data/models", "/d/data/emergency"};
    shared_ = supervisor::engine::spawn_engine_supervisor(
        config, std::make_shared<NullListener>(), ctx_->log,
        *eventlog::open_helper_log(dir_ / "logs", "engine.stderr.log"));
    ctx_->engine = std::make_shared<supervisor::EngineHandle>();
    ctx_->engine->set(shared_);
  }
  ~CatalogAdoption() override {
    // Shuts the engine down only if a test started one.
    if (shared_) ctx_->engine->shutdown();
  }
  // The requests the engine read, without hello and ping: "<method> <params>".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : engine_.input(1)) {
      auto v = json::Parse(line);
      if (!v || !v->IsObject() || v->FindExact("method") == nullptr) continue;
      const std::string m = v->FindExact("method")->Str();
      if (m == "hello" || m == "ping") continue;
      out.push_back(m + " " + v->FindExact("params")->Encode());
    }
    return out;
  }
  // The params of models.use_catalog as they go out (the shell sorts members by name), the models
  // array as it was signed.
  static std::string use_catalog_text() {
    return R"({"models":[{"name":"whisper","size":10,"version":"3"},{"name":"parakeet","size":20,"version":"2"}],)"
           R"("serial":6})";
  }
  event::CatalogAdopted adopt() {
    // Adopts serial 6 and asks for both models; on a missing event it returns an empty one so the
    // callers' checks fail rather than crash.
    run(effect::AdoptCatalog{catalog(6), {"parakeet", "whisper"}});
    auto events = drained();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? event::CatalogAdopted{} : std::get<event::CatalogAdopted>(events[0]);
  }

  // Ignores engine state and notifications and answers every engine request with an empty object.
  struct NullListener : supervisor::EngineListener {
    void state_changed(const supervisor::EngineState&) override {}
    void notification(const std::string&, const json::Value&) override {}
    ipc::RpcResult request(const std::string&, const json::Value&) override { return json::Value::Object(); }
  };
  quillon::testing::FakeDir engine_{"quillon-engine"};
  std::shared_ptr<supervisor::SupervisorShared> shared_;
};

TEST_F(CatalogAdoption, TheEngineGetsTheCatalogThenDownloadsTheNewModels) {
  updater_->key = key_.KeyText();
  // The remembered offer is on disk before adoption, so the test can check that a successful
  // adoption removes it and its signature.
  save("models-catalog-offer.json", catalog(6));
  start_engine("{}");
  auto done = adopt();
  EXPECT_TRUE(done.adopted);
  EXPECT_FALSE(done.message);
  const std::string params = use_catalog_text();
  // The catalog goes to the engine before the download request, and the download names the models
  // exactly as given.
  EXPECT_EQ(requests(), (std::vector<std::string>{"models.use_catalog " + params,
                                                  R"(models.download {"names":["parakeet","whisper"]})"}));
  // The adopted catalog now verifies under the updater's key with serial 6.
  EXPECT_EQ(update::catalog::adopted_serial(data(), key_.KeyText()), 6u);
  EXPECT_FALSE(fs::exists(data() + "/models-catalog-offer.json"));
  EXPECT_FALSE(fs::exists(data() + "/models-catalog-offer.json.sig"));
  EXPECT_EQ(logged_field("models_catalog.adopted", "models"), "2");
}

TEST_F(CatalogAdoption, RefusalsSaveNothingAndSayWhy) {
  updater_->key = key_.KeyText();
  struct Case {
    std::string scenario, why, message;
  } cases[] = {
      {R"({"errors":{"models.use_catalog":{"kind":"invalid_value","message":"downloading"}}})", "busy",
       "The speech models are being downloaded. Try again when the download ends."},
      {R"({"errors":{"models.use_catalog":{"kind":"invalid_params","message":"bad"}}})", "refused",
       "The new speech models did not pass the security check and were not installed."},
      {R"({"errors":{"models.use_catalog":{"kind":"internal_error","message":"It broke."}}})", "engine",
       "It broke."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case restarts the engine with its own scenario.
    if (shared_) ctx_->engine->shutdown();
    fs::remove_all(dir_ / "logs");
    ctx_->log = eventlog::create(dir_ / "logs");
    save("models-catalog-offer.json", catalog(6));
    start_engine(c.scenario);
    auto done = adopt();
    EXPECT_FALSE(done.adopted);
    EXPECT_EQ(done.message, c.message);
    EXPECT_EQ(logged_field("models_catalog.adopt_failed", "why"), "\"" + c.why + "\"");
    // A refusal keeps the offer and saves no adopted catalog.
    EXPECT_TRUE(fs::exists(data() + "/models-catalog-offer.json"));
    EXPECT_FALSE(fs::exists(data() + "/models-catalog.json"));
  }
}

TEST_F(CatalogAdoption, ACatalogThatCannotBeSavedIsWithdrawnFromTheEngine) {
  updater_->key = key_.KeyText();
  // A folder where the catalog goes: its signature is written, the catalog is not.
  dir_.Write("data/models-catalog.json/x", "");
  start_engine("{}");
  auto done = adopt();
  EXPECT_FALSE(done.adopted);
  EXPECT_EQ(done.message, "Quillon could not save the list of the new speech models. Try again later.");
  // After the save fails, the engine is sent an empty model list so it stops using a catalog the
  // shell could not keep.
  EXPECT_EQ(requests(), (std::vector<std::string>{"models.use_catalog " + use_catalog_text(),
                                                  R"(models.use_catalog {"models":[]})"}));
  // No signature is left behind without its catalog.
  EXPECT_FALSE(fs::exists(data() + "/models-catalog.json.sig"));
  EXPECT_EQ(logged_field("models_catalog.adopt_failed", "why"), R"("disk")");
}

TEST_F(CatalogAdoption, ADownloadThatDoesNotStartKeepsTheAdoption) {
  updater_->key = key_.KeyText();
  // Only the download request fails.
  start_engine(R"({"errors":{"models.download":{"kind":"internal_error","message":"No network."}}})");
  auto done = adopt();
  // The adoption stands even though the download did not start; the engine's message is passed to
  // the user.
  EXPECT_TRUE(done.adopted);
  EXPECT_EQ(done.message, "No network.");
  EXPECT_EQ(update::catalog::adopted_serial(data(), key_.KeyText()), 6u);
  EXPECT_EQ(log_events("models_catalog."),
            (std::vector<std::string>{"models_catalog.adopted", "models_catalog.download_not_started"}));
}

}  // namespace
}  // namespace quillon::orchestrator
