#pragma once

// The history detail shapes in which the historical views and the engineer
// read one lap within its session, the same for a cloud lap and a local one:
// the session context, the analysis-lap record of the selected lap, the page
// of the session's lap inventory, and the detail payload that joins them
// (contract "divuved-history-detail-v1"), with their writers, the bound on a
// payload text and the local detail document built from them.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv::telemetry {

inline constexpr std::string_view kHistoryDetailContract = "divuved-history-detail-v1";
inline constexpr std::size_t kMaxHistoryPayloadBytes = 196'608;
inline constexpr std::size_t kMaxHistoryPayloadDepth = 32;
inline constexpr std::size_t kMaxInventoryPageLaps = 100;

// The session a lap was driven in; every field may be unknown.
struct DetailSession {
    std::optional<std::string> track_name;
    std::optional<std::string> track_config;
    std::optional<std::string> car_name;
    std::optional<std::string> started_at;
    std::optional<std::string> session_type;
    std::optional<std::uint64_t> total_laps;
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
    std::optional<bool> engineer_enabled;
    std::optional<double> track_length_km;
    std::optional<std::int64_t> track_id;
    std::optional<double> track_width_m;
    std::optional<std::string> car_class;
    std::optional<double> air_temp_c;
    std::optional<double> track_temp_c;
    std::optional<std::string> skies;
    std::optional<std::int64_t> irating;
    std::optional<std::string> license_string;

    bool operator==(const DetailSession&) const = default;
};

// The analysis-lap record of the selected lap. The three stored JSON values
// are kept as JSON text and copied into the output as they are.
struct DetailLap {
    core::Uuid lap_id;
    std::optional<std::uint32_t> lap_number;
    std::optional<std::int64_t> derived_lap_time_ms;
    std::optional<std::int64_t> official_lap_time_ms;
    std::optional<bool> measurement_valid;
    std::optional<bool> sim_clean;
    std::optional<bool> is_out_lap;
    std::optional<bool> is_in_lap;
    std::optional<std::string> created_at;
    std::optional<double> fuel_used;
    std::optional<double> track_coverage_pct;
    std::optional<std::uint32_t> analysis_version;
    std::optional<DivuveddLapChronology> chronology;
    std::optional<std::string> summary;        // JSON text
    std::optional<std::string> braking_zones;  // JSON text
    std::optional<std::string> sector_times;   // JSON text

    bool operator==(const DetailLap&) const = default;
};

// One lap of an inventory page.
struct DetailLapEntry {
    core::Uuid lap_id;
    std::optional<std::uint32_t> lap_number;
    std::optional<std::int64_t> derived_lap_time_ms;
    std::optional<std::int64_t> official_lap_time_ms;
    std::optional<bool> measurement_valid;
    std::optional<bool> sim_clean;
    std::optional<bool> is_out_lap;
    std::optional<bool> is_in_lap;
    std::optional<std::string> created_at;

    bool operator==(const DetailLapEntry&) const = default;
};

// The selected lap's nine inventory fields.
DetailLapEntry selected_lap_entry(const DetailLap& lap);

// One page of a session's laps ordered by id: at most 100 from `offset`.
struct LapInventoryPage {
    std::uint64_t total_count = 0;
    std::uint64_t offset = 0;
    bool complete = false;  // total_count <= 100 and offset 0
    std::vector<DetailLapEntry> laps;

    bool operator==(const LapInventoryPage&) const = default;
};

// The 16 keys of the analysis-lap record, always all, in record order; a
// number that is absent or not finite is null.
void write_analysis_lap_json(std::string& out, const DetailLap& lap);
// The 18 keys of the session context, always all, in record order.
void write_session_context_json(std::string& out, const DetailSession& session);
std::string session_context_json_text(const DetailSession& session);
// `"lapInventory":` and the page object (`totalCount`, `offset`, `complete`,
// `laps`), for an object being written; the caller writes the comma before.
void serialize_lap_inventory_field(std::string& out, const LapInventoryPage& inventory);
// {"session":…,"lapInventory":…,"selectedLap":…}, null for an absent part.
std::string write_history_detail_payload_json(const std::optional<DetailSession>& session,
                                              const LapInventoryPage& inventory,
                                              const std::optional<DetailLap>& selected_lap);

// Within the length, and "[" / "{" outside strings (escapes honoured) never
// nested deeper than `max_depth`; otherwise too large.
std::expected<void, LapReadFailure> check_json_limits(std::string_view text, std::size_t max_bytes,
                                                      std::size_t max_depth);

// A history detail document: one lap within its session.
struct HistoricalDetailEnvelope {
    std::uint8_t schema_version = 1;
    std::string contract;
    std::optional<core::Uuid> owner_id;  // none for a local lap
    core::Uuid session_id;
    core::Uuid lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::string metadata_sha256;  // of metadata_json, 64 lower-case hex digits
    std::string metadata_json;    // the detail payload

    bool operator==(const HistoricalDetailEnvelope&) const = default;
};

// What the local lap store read for one page request: the session (if it
// has a row), the inventory page and the selected lap.
struct LocalLapsPage {
    std::optional<DetailSession> session;
    LapInventoryPage inventory;
    std::optional<DetailLap> selected_lap;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
};

// The local history detail document of a page that has been read: payload
// written compactly, bounded (196,608 bytes, depth 32: too large), digested,
// and handed back only while the budget lasts.
std::expected<HistoricalDetailEnvelope, LapReadFailure> local_history_detail_document(
    const LocalLapsPage& page, const core::Uuid& session_id, const core::Uuid& lap_id, const ReadBudget& budget);

// A read step's value, or for a failed step the budget's end when it has
// ended, else source unavailable; the step's own error is dropped.
template <class T, class E>
std::expected<T, LapReadFailure> classify_failed_read_step(std::expected<T, E> step, const ReadBudget& budget) {
    if (!step) return std::unexpected(failure_after_query_error(budget));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*step);
    }
}
template <class T, class E>
std::expected<T, LapReadFailure> classify_manifest_read_failure(std::expected<T, E> step, const ReadBudget& budget) {
    return classify_failed_read_step(std::move(step), budget);
}
template <class T, class E>
std::expected<T, LapReadFailure> classify_sample_read_failure(std::expected<T, E> step, const ReadBudget& budget) {
    return classify_failed_read_step(std::move(step), budget);
}

}  // namespace zv::telemetry
