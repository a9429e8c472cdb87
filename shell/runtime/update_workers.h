// The update and speech-model catalog workers: the daily check (with the catalog step that shares
// its endpoint, key and timing), the download and installation of an offered release, and the
// adoption of an offered catalog. update-check.json and the catalog files live in the data folder
// of the update group; builds without one do nothing here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "shell/orchestrator/state.h"
#include "shell/runtime/context.h"

namespace quillon::orchestrator::actions {

inline constexpr char kUpdateStateFile[] = "update-check.json";
inline constexpr std::size_t kUpdateStateCap = 131'072;
inline constexpr std::uint64_t kCheckInterval = 86'400;

// What update-check.json says; anything unreadable reads as never checked, nothing remembered.
struct UpdateCheckState {
  std::optional<std::uint64_t> last_check;
  std::optional<json::Value> offer;  // the remembered manifest object
};
UpdateCheckState read_state_file(const std::string& data_dir);
// {"last_check":N[,"offer":{...}]} and "\n", the manifest's members sorted by name; replaced
// atomically, 0600.
Status write_state_file(const std::string& data_dir, std::uint64_t last_check, const json::Value* manifest);
// Whether a check started at `now` is due after one started at `last_check`: a stamp from the
// future counts as fresh up to one day ahead.
bool check_due(std::optional<std::uint64_t> last_check, std::uint64_t now);

void update_check(WorkerContext& ctx);
void update_download(WorkerContext& ctx, const UpdateOffer& offer);
// Stops the recording and the engine, installs, and starts the application again; never returns
// in a build with updates.
void update_install(WorkerContext& ctx, const UpdateOffer& offer);

// Offers the remembered catalog again when it still verifies and is newer than the adopted one.
void catalog_check(WorkerContext& ctx);
// Hands the catalog to the engine, keeps it as the adopted one, and starts the download of `names`.
void adopt_catalog(WorkerContext& ctx, const ModelCatalog& catalog, const std::vector<std::string>& names);

}  // namespace quillon::orchestrator::actions
