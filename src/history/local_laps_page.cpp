#include "history/local_laps_page.hpp"

#include "history/budgeted_local_read.hpp"
#include "core/json.hpp"
#include "storage/local_lap_rows.hpp"
#include "telemetry/chronology.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::history {

namespace {

using telemetry::LapReadFailure;

constexpr std::string_view kLapSyncStateQuery = "SELECT is_synced FROM laps WHERE id=?1 AND session_id=?2";
constexpr std::string_view kVisibleLapCountQuery =
    "SELECT COUNT(*) FROM laps WHERE session_id=?1 AND is_synced IN (0,1)";
constexpr std::string_view kLapPageQuery =
    "SELECT id,lap_number,lap_time_ms,official_lap_time_ms,is_valid,sim_clean,is_out_lap,is_in_lap,"
    "substr(created_at,1,129),is_synced\n"
    "        FROM laps WHERE session_id=?1 AND is_synced IN (0,1) ORDER BY id LIMIT 100 OFFSET ?2";
constexpr std::string_view kSelectedLapQuery =
    "SELECT id,lap_number,lap_time_ms,official_lap_time_ms,is_valid,sim_clean,is_out_lap,is_in_lap,"
    "substr(created_at,1,129),is_synced,fuel_used,track_coverage_pct,analysis_version,\n"
    "        CAST(substr(CAST(chronology_json AS BLOB),1,131073) AS TEXT),"
    "CAST(substr(CAST(summary AS BLOB),1,131073) AS TEXT),\n"
    "        CAST(substr(CAST(braking_zones AS BLOB),1,131073) AS TEXT),"
    "CAST(substr(CAST(sector_times AS BLOB),1,131073) AS TEXT)\n"
    "        FROM laps WHERE id=?1 AND session_id=?2 AND is_synced IN(0,1)";

// Columns after the nine of the lap row.
constexpr int kPageSyncColumn = 9;
constexpr int kFuelColumn = 10;
constexpr int kCoverageColumn = 11;
constexpr int kAnalysisVersionColumn = 12;
constexpr int kChronologyColumn = 13;
constexpr int kSummaryColumn = 14;
constexpr int kBrakingZonesColumn = 15;
constexpr int kSectorTimesColumn = 16;

// The nine inventory fields of a lap row, and its sync state (0 or 1); the
// entry and the selected lap's record share them.
template <class Record>
std::expected<Record, LapReadFailure> read_lap_fields(const storage::Statement& row) {
    auto lap = storage::decode_local_lap_row(row);
    if (!lap) return std::unexpected(lap.error());
    auto synced = storage::read_integer_column(row, kPageSyncColumn);
    if (!synced) return std::unexpected(synced.error());
    if (*synced != 0 && *synced != 1) return std::unexpected(LapReadFailure::invalid_data);
    Record record;
    record.lap_id = lap->lap_id;
    record.lap_number = lap->lap_number;
    record.derived_lap_time_ms = lap->lap_time_ms;
    record.official_lap_time_ms = lap->official_lap_time_ms;
    record.measurement_valid = lap->valid;
    record.sim_clean = lap->sim_clean;
    record.is_out_lap = lap->out_lap;
    record.is_in_lap = lap->in_lap;
    record.created_at = std::move(lap->created_at);
    return record;
}

// A stored JSON text within the cap and nesting bound (too large) that
// parses (invalid data otherwise), kept as it is stored.
std::expected<std::optional<std::string>, LapReadFailure> read_stored_json_column(const storage::Statement& row,
                                                                                    int column) {
    auto text = storage::read_capped_text_column(row, column, kMaxSelectedLapTextBytes);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::move(*text);
    if (auto bounded = telemetry::check_json_limits(**text, kMaxSelectedLapTextBytes, kMaxSelectedLapJsonDepth);
        !bounded) {
        return std::unexpected(bounded.error());
    }
    if (!core::parse_strict(**text)) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*text);
}

std::expected<std::optional<telemetry::DivuveddLapChronology>, LapReadFailure> read_chronology_column(
    const storage::Statement& row) {
    auto text = storage::read_capped_text_column(row, kChronologyColumn, kMaxSelectedLapTextBytes);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<telemetry::DivuveddLapChronology>{};
    auto chronology = telemetry::deserialize_divuvedd_lap_chronology(**text);
    if (!chronology) return std::unexpected(LapReadFailure::invalid_data);
    return std::optional<telemetry::DivuveddLapChronology>(std::move(*chronology));
}

// Column by column in query order; the first failing column ends the read.
std::expected<telemetry::DetailLap, LapReadFailure> read_selected_lap_row(const storage::Statement& row) {
    auto fields = read_lap_fields<telemetry::DetailLap>(row);
    if (!fields) return std::unexpected(fields.error());
    telemetry::DetailLap lap = std::move(*fields);

    auto fuel = storage::read_real_column(row, kFuelColumn);
    if (!fuel) return std::unexpected(fuel.error());
    lap.fuel_used = *fuel;
    auto coverage = storage::read_real_column(row, kCoverageColumn);
    if (!coverage) return std::unexpected(coverage.error());
    lap.track_coverage_pct = *coverage;
    auto version = storage::read_small_count_column(row, kAnalysisVersionColumn);
    if (!version) return std::unexpected(version.error());
    lap.analysis_version = *version;
    auto chronology = read_chronology_column(row);
    if (!chronology) return std::unexpected(chronology.error());
    lap.chronology = std::move(*chronology);
    for (auto [column, field] : {std::pair{kSummaryColumn, &lap.summary},
                                 std::pair{kBrakingZonesColumn, &lap.braking_zones},
                                 std::pair{kSectorTimesColumn, &lap.sector_times}}) {
        auto value = read_stored_json_column(row, column);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    return lap;
}

template <class... Args>
std::expected<storage::Statement, LapReadFailure> prepare_page_statement(storage::Connection& connection,
                                                                         std::string_view sql,
                                                                         const telemetry::ReadBudget& budget,
                                                                         const Args&... args) {
    return prepare_budgeted(connection, sql, budget, args...);
}

// The visible total and the page of at most 100 visible laps by id from
// `offset` (past the total: invalid data); the budget checked before each row.
std::expected<telemetry::LapInventoryPage, LapReadFailure> read_visible_inventory(storage::Connection& connection,
                                                                                  const std::string& session_id,
                                                                                  std::uint64_t offset,
                                                                                  const telemetry::ReadBudget& budget) {
    telemetry::LapInventoryPage inventory;
    inventory.offset = offset;
    {
        auto count = prepare_page_statement(connection, kVisibleLapCountQuery, budget, session_id);
        if (!count) return std::unexpected(count.error());
        auto has_row = map_read_failure(count->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        auto total = *has_row ? storage::read_count_column(*count, 0)
                              : std::expected<std::optional<std::uint64_t>, LapReadFailure>(
                                    std::unexpected(LapReadFailure::invalid_data));
        if (!total) return std::unexpected(total.error());
        if (!*total) return std::unexpected(LapReadFailure::invalid_data);
        inventory.total_count = **total;
    }
    if (offset > inventory.total_count || offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    auto rows = prepare_page_statement(connection, kLapPageQuery, budget, session_id, static_cast<std::int64_t>(offset));
    if (!rows) return std::unexpected(rows.error());
    inventory.laps.reserve(telemetry::kMaxInventoryPageLaps);
    while (true) {
        auto has_row = map_read_failure(rows->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) break;
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
        auto entry = read_lap_fields<telemetry::DetailLapEntry>(*rows);
        if (!entry) return std::unexpected(entry.error());
        inventory.laps.push_back(std::move(*entry));
    }
    inventory.complete = inventory.total_count <= telemetry::kMaxInventoryPageLaps && offset == 0;
    return inventory;
}

}  // namespace

std::expected<void, LapReadFailure> check_local_lap_visible(storage::Connection& connection,
                                                           const core::Uuid& session_id, const core::Uuid& lap_id,
                                                           const telemetry::ReadBudget& budget) {
    auto state = prepare_page_statement(connection, kLapSyncStateQuery, budget, lap_id.to_string(),
                                        session_id.to_string());
    if (!state) return std::unexpected(state.error());
    auto has_row = map_read_failure(state->step(), budget);
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::unexpected(LapReadFailure::blob_missing);
    auto synced = storage::read_integer_column(*state, 0);
    if (!synced) return std::unexpected(synced.error());
    if (*synced == 2) return std::unexpected(LapReadFailure::tombstoned);
    if (*synced != 0 && *synced != 1) return std::unexpected(LapReadFailure::invalid_data);
    return {};
}

std::expected<telemetry::LocalLapsPage, LapReadFailure> read_local_laps_page(storage::Connection& connection,
                                                                             const LocalLapsPageRequest& request,
                                                                             core::SimulatorKind sim,
                                                                             std::uint64_t offset,
                                                                             const telemetry::ReadBudget& budget) {
    const std::string session_id = request.session_id.to_string();
    const std::string lap_id = request.lap_id.to_string();

    auto header = storage::read_catalogue_session_header(connection, session_id, request.scope, sim, budget);
    if (!header) return std::unexpected(header.error());

    if (auto visible = check_local_lap_visible(connection, request.session_id, request.lap_id, budget); !visible) {
        return std::unexpected(visible.error());
    }

    telemetry::LocalLapsPage page;
    page.sim = header->simulator;
    page.session = std::move(header->session);
    auto inventory = read_visible_inventory(connection, session_id, offset, budget);
    if (!inventory) return std::unexpected(inventory.error());
    page.inventory = std::move(*inventory);

    {
        auto selected = prepare_page_statement(connection, kSelectedLapQuery, budget, lap_id, session_id);
        if (!selected) return std::unexpected(selected.error());
        auto has_row = map_read_failure(selected->step(), budget);
        if (!has_row) return std::unexpected(has_row.error());
        if (!*has_row) return std::unexpected(LapReadFailure::blob_missing);
        auto lap = read_selected_lap_row(*selected);
        if (!lap) return std::unexpected(lap.error());
        page.selected_lap = std::move(*lap);
    }

    const telemetry::HistoricalDetailPayload checked{page.session, page.inventory, *page.selected_lap};
    if (!telemetry::validate_historical_lap_page(checked, request.lap_id)) {
        return std::unexpected(LapReadFailure::invalid_data);
    }
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    return page;
}

std::expected<telemetry::HistoricalDetailEnvelope, LapReadFailure> build_local_history_detail(
    storage::Connection& connection, const LocalLapsPageRequest& request, core::SimulatorKind sim,
    std::uint64_t offset, const telemetry::ReadBudget& budget) {
    auto page = read_local_laps_page(connection, request, sim, offset, budget);
    if (!page) return std::unexpected(page.error());
    return telemetry::local_history_detail_document(*page, request.session_id, request.lap_id, budget);
}

std::expected<telemetry::LocalLapsPage, LapReadFailure> read_local_session_page(storage::Connection& connection,
                                                                               const core::OwnerScope& scope,
                                                                               const core::Uuid& session_id,
                                                                               core::SimulatorKind sim,
                                                                               std::uint64_t offset,
                                                                               const telemetry::ReadBudget& budget) {
    const std::string session_text = session_id.to_string();
    auto header = storage::read_catalogue_session_header(connection, session_text, scope, sim, budget);
    if (!header) return std::unexpected(header.error());
    telemetry::LocalLapsPage page;
    page.sim = header->simulator;
    page.session = std::move(header->session);
    auto inventory = read_visible_inventory(connection, session_text, offset, budget);
    if (!inventory) return std::unexpected(inventory.error());
    page.inventory = std::move(*inventory);
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) return std::unexpected(in_time.error());
    return page;
}

std::expected<std::optional<telemetry::LocalLapsPage>, LapReadFailure> read_catalogue_selected_lap(
    const std::optional<core::Uuid>& lap_id, const core::OwnerScope& scope,
    const telemetry::HistoryMetadataRequest& request, storage::Connection& connection,
    const telemetry::ReadBudget& budget) {
    if (!lap_id) return std::optional<telemetry::LocalLapsPage>{};
    const LocalLapsPageRequest page_request{scope, request.session_id, *lap_id};
    auto page = read_local_laps_page(connection, page_request, request.sim, request.inventory_offset, budget);
    if (!page) return std::unexpected(page.error());
    return std::optional<telemetry::LocalLapsPage>(std::move(*page));
}

}  // namespace zv::history
