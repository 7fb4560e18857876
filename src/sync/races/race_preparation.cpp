/*
 * Reads race preparations from the REST backend and turns each row into the kept form. A body is
 * first parsed into typed rows; then each row's phases are rebuilt and its programme context taken
 * out, and race_row_combo joins in the row's own context state and race object. A row refused at
 * either stage ends the whole read with one fixed Api error, so a caller gets a complete list or
 * none. The read of a single race is that same list read, with a path whose query leaves the
 * filtering and sorting to the server.
 */
#include "sync/races/race_preparation.hpp"

#include "core/try.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/json_rows.hpp"
#include "sync/backend/rest_read.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

constexpr std::string_view kPreparationInvalid = "race_preparation_response_invalid";

constexpr std::array<std::string_view, 6> kPreparationFields{"id",     "race_event_id", "updated_at",
                                                             "phases", "context_state", "race"};
// A row has to be an object with named keys, not an array of values. Unknown keys are passed over,
// so an extra column in the answer does not break the read.
constexpr core::RecordShape kPreparationShape{
    .name = "RacePreparationRow",
    .fields = kPreparationFields,
    .allow_array = false,
    .ignore_unknown = true,
};

std::expected<RacePreparationRow, core::JsonError> read_preparation_row(const core::Json& element) {
    auto record = ZV_TRY(core::Record::read(element, kPreparationShape));
    RacePreparationRow row;
    auto id = ZV_TRY(record.get<std::string>("id"));
    auto race_id = ZV_TRY(record.get<std::string>("race_event_id"));
    auto updated_at = ZV_TRY(record.get<std::string>("updated_at"));
    auto context_state = ZV_TRY(record.get_optional<std::string>("context_state"));
    const core::Json* race = record.find("race");
    // A missing race and a JSON null are both accepted and end up as null in the row. An array,
    // text or number is refused here, before race_row_combo could meet it.
    if (race != nullptr && !race->is_null() && !race->is_object()) {
        return std::unexpected(core::invalid_type(*race, "an object or null"));
    }
    row.id = std::move(id);
    row.race_event_id = std::move(race_id);
    row.updated_at = std::move(updated_at);
    // The type of phases is not judged here. build_race_preparation does that, so phases that come
    // from elsewhere than a row meet the same rule.
    const core::Json* phases = record.find("phases");
    row.phases = phases != nullptr ? *phases : core::Json(nullptr);
    row.context_state = std::move(context_state);
    row.race = race != nullptr ? *race : core::Json(nullptr);
    return row;
}

// Each filter value is encoded together with its "eq." prefix, so a character such as & in an id
// stays inside that value. The descending order with a limit of one leaves the newest row, and the
// answer is still an array, of no or one row.
std::string preparation_path(std::string_view user_id, std::string_view race_id) {
    return fmt::format("{}?race_event_id={}&user_id={}&archived_at=is.null&select={}&order=updated_at.desc&limit=1",
                       kRacePreparationsPath, encode_query_value(fmt::format("eq.{}", race_id)),
                       encode_query_value(fmt::format("eq.{}", user_id)),
                       encode_query_value(kRacePreparationColumns));
}

}  // namespace

std::expected<std::vector<RacePreparationRow>, std::string> read_race_preparation_rows(std::string_view body) {
    return read_json_rows(body, read_preparation_row);
}

std::optional<RacePreparation> build_race_preparation(std::string preparation_id, std::string race_id,
                                                      std::string updated_at, core::Json phases) {
    RacePreparation preparation;
    preparation.id = std::move(preparation_id);
    preparation.race_id = std::move(race_id);
    preparation.updated_at = std::move(updated_at);
    // Null phases are a valid preparation with an empty phase list and no context; only another
    // non-array type is refused.
    if (phases.is_null()) return preparation;
    if (!phases.is_array()) return std::nullopt;
    // The first phase that carries the context gives it; no phase keeps it.
    core::Json marker;
    // The member is erased from every phase, but only the first non-null value is kept: if phase 1
    // holds null and phases 2 and 3 hold objects, phase 2's is used. Elements that are not objects
    // cannot hold the member and stay in the list as they are.
    for (auto& phase : phases) {
        if (!phase.is_object()) continue;
        if (const auto found = phase.find(std::string(kProgrammeContextKey)); found != phase.end()) {
            if (marker.is_null()) marker = std::move(*found);
            phase.erase(std::string(kProgrammeContextKey));
        }
    }
    for (auto& phase : phases) preparation.phases.push_back(std::move(phase));
    // A context of the wrong type is ignored, not refused: the preparation then just lacks the
    // state or the combo.
    if (marker.is_object()) {
        if (const auto state = marker.find("state"); state != marker.end() && state->is_string()) {
            preparation.context_state = state->get<std::string>();
        }
        if (const auto combo = marker.find("combo"); combo != marker.end() && combo->is_object()) {
            preparation.combo = *combo;
        }
    }
    return preparation;
}

core::async::Task<std::expected<std::vector<RacePreparation>, SyncError>> read_race_preparations(
    SyncService& service, std::string access_token, std::string path) {
    HttpRequest request = backend_request(service.backend, "GET", path, access_token);
    request.headers.emplace_back(std::string(kPreparationVersionHeader), std::string(kPreparationVersion));
    ZV_CO_TRY(const auto body, co_await send_table_read(service, std::move(request)));
    auto rows = read_race_preparation_rows(body);
    // The parser's message is dropped; callers see the same fixed code as for refused phases.
    if (!rows) co_return std::unexpected(errors::Api{std::string(kPreparationInvalid)});
    std::vector<RacePreparation> preparations;
    preparations.reserve(rows->size());
    for (auto& row : *rows) {
        auto built = build_race_preparation(std::move(row.id), std::move(row.race_event_id),
                                            std::move(row.updated_at), std::move(row.phases));
        if (!built) co_return std::unexpected(errors::Api{std::string(kPreparationInvalid)});
        preparations.push_back(race_row_combo(std::move(*built), std::move(row.context_state), &row.race));
    }
    co_return preparations;
}

core::async::Task<std::expected<std::optional<RacePreparation>, SyncError>> fetch_race_preparation(
    SyncService& service, std::string access_token, std::string user_id, std::string race_id) {
    ZV_CO_TRY(auto read,
              co_await read_race_preparations(service, std::move(access_token), preparation_path(user_id, race_id)));
    // An empty array is a success without a value, which keeps "no preparation" apart from a
    // failed read.
    if (read.empty()) co_return std::optional<RacePreparation>{};
    co_return std::move(read.front());
}

}  // namespace zv::sync
