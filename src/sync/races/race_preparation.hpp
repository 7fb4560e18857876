#pragma once

// The newest preparation of one race, read from the backend's
// `race_preparations` table, and the conversion of a row (or of a cached
// copy) into the kept `RacePreparation`.

#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/races/race_combo.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kRacePreparationsPath = "/rest/v1/race_preparations";
inline constexpr std::string_view kRacePreparationColumns =
    "id,race_event_id,updated_at,phases,context_state,"
    "race:race_events(sim,source_car_id,source_track_id,source_layout_id,iracing_track_id)";
// Sent with every read of races and preparations.
inline constexpr std::string_view kPreparationVersionHeader = "x-preparation-version";
inline constexpr std::string_view kPreparationVersion = "2";

// One row on the wire.
struct RacePreparationRow {
    std::string id;
    std::string race_event_id;
    std::string updated_at;
    core::Json phases;  // null when absent
    std::optional<std::string> context_state;
    core::Json race;  // the embedded race object, or null
};

// The rows of a JSON array (unknown keys ignored, a repeated key refused).
std::expected<std::vector<RacePreparationRow>, std::string> read_race_preparation_rows(std::string_view body);

// The kept form: phases from an array (null: none), the context state and
// combo taken out of the first phase's context member when it carries one.
// Phases of any other JSON type refuse the preparation.
std::optional<RacePreparation> build_race_preparation(std::string preparation_id, std::string race_id,
                                                      std::string updated_at, core::Json phases);

// One read of `race_preparations` at `path` (its query included): every row
// as a kept preparation with its race context, in the backend's order; a row
// that is refused fails the whole read.
core::async::Task<std::expected<std::vector<RacePreparation>, SyncError>> read_race_preparations(
    SyncService& service, std::string access_token, std::string path);

// The newest unarchived preparation of the race for this user; none when the
// race has none. The caller has checked the configuration and holds a token.
core::async::Task<std::expected<std::optional<RacePreparation>, SyncError>> fetch_race_preparation(
    SyncService& service, std::string access_token, std::string user_id, std::string race_id);

}  // namespace zv::sync
