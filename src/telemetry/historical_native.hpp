#pragma once

// The history detail shapes in which the historical views and the engineer
// read one lap within its session, the same for a cloud lap and a local one:
// the session context, the analysis-lap record of the selected lap, the page
// of the session's lap inventory, and the detail payload that joins them
// (contract "divuved-history-detail-v1"), with their writers, the bound on a
// payload text and the local detail document built from them; the strict
// readers of the same shapes with the wire value readers, the checks that
// open a history detail document, and the check of a history metadata
// document against the request it answers.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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
// The page object alone (`totalCount`, `offset`, `complete`, `laps`).
void write_lap_inventory_json(std::string& out, const LapInventoryPage& inventory);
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


// ---- reading -----------------------------------------------------------------

inline constexpr std::string_view kInvalidSimulator = "invalid_simulator";
inline constexpr std::string_view kInvalidSource = "invalid_source";

// Where a history document's lap lives.
enum class HistorySource : std::uint8_t { local, cloud };

// "iracing" or "lmu", exactly; otherwise "invalid_simulator".
std::expected<core::SimulatorKind, std::string> read_wire_simulator(std::string_view text);
// "local" or "cloud", exactly; otherwise "invalid_source".
std::expected<HistorySource, std::string> read_wire_source(std::string_view text);
std::string_view history_source_text(HistorySource source);
// A JSON text holding a wire UUID (parse_wire_uuid), or for the optional
// form also null.
std::expected<core::Uuid, core::JsonError> read_wire_uuid(const core::Json& value);
std::expected<std::optional<core::Uuid>, core::JsonError> read_optional_wire_uuid(const core::Json& value);
// A JSON text read by read_wire_simulator.
std::expected<core::SimulatorKind, core::JsonError> read_wire_simulator_field(const core::Json& value);
// None for null; otherwise a lap chronology (types and widths only).
std::expected<std::optional<DivuveddLapChronology>, core::JsonError> read_optional_chronology_field(
    const core::Json& value);

// Every record below is read strictly: an object with every key of its
// record exactly once and no other (or the array of the values in key
// order); null only where the record allows it.
std::expected<DetailSession, core::JsonError> read_detail_session(const core::Json& value);
std::expected<DetailLap, core::JsonError> read_detail_lap(const core::Json& value);
std::expected<DetailLapEntry, core::JsonError> read_detail_lap_entry(const core::Json& value);
std::expected<LapInventoryPage, core::JsonError> read_detail_inventory(const core::Json& value);

struct HistoricalDetailPayload {
    std::optional<DetailSession> session;
    LapInventoryPage lap_inventory;
    DetailLap selected_lap;

    bool operator==(const HistoricalDetailPayload&) const = default;
};

// As the detail payload, but the selected lap may be null.
struct HistoricalMetadataPayload {
    std::optional<DetailSession> session;
    LapInventoryPage lap_inventory;
    std::optional<DetailLap> selected_lap;

    bool operator==(const HistoricalMetadataPayload&) const = default;
};

std::expected<HistoricalDetailPayload, core::JsonError> read_historical_detail_payload(std::string_view text);
std::expected<HistoricalMetadataPayload, core::JsonError> read_historical_metadata_payload(std::string_view text);

// The eight keys of a history detail document (the viewer part of a cloud
// analysis-lap reply).
std::expected<HistoricalDetailEnvelope, core::JsonError> read_historical_detail_envelope(const core::Json& value);

// ---- checks ------------------------------------------------------------------

inline constexpr std::int64_t kMaxInventoryLapTimeMs = 3'599'999;
inline constexpr std::size_t kMaxLapCreatedAtBytes = 128;
inline constexpr std::size_t kMaxSessionTextBytes = 512;
inline constexpr std::uint64_t kMaxHistoryCount = (std::uint64_t{1} << 53) - 1;

// A non-nil id, lap times 1..3,599,999 ms, a creation time of at most 128
// bytes that reads as RFC 3339.
bool is_valid_historical_lap_entry(const DetailLapEntry& entry);
// Whether some adjacent pair of a page is not strictly ascending by lap id
// (the catalogue's order; an equal pair is out of order too).
bool lap_ids_out_of_order(std::span<const DetailLapEntry> laps);
// Texts of at most 512 bytes without control characters, a readable start
// time, counts and ids in range, track sizes 0..1,000, temperatures
// -100..200 (every rule only for a present value).
bool is_valid_detail_session(const DetailSession& session);

// A page that carries a selected lap: the lap is the expected one and a valid
// entry; the inventory's total is 1..2^53-1 with its offset, count and
// complete flag consistent; fuel 0..10,000 and coverage 0..1 when present;
// a valid chronology; an analysis version of at least 1; a valid session;
// valid, unique inventory laps; the selected lap's entry, when listed, equal
// to its projection; and listed whenever the inventory is complete.
bool validate_historical_lap_page(const HistoricalDetailPayload& payload, const core::Uuid& expected_lap_id);

// Opens a history detail document: its header (schema 1, the detail
// contract, distinct non-nil ids, a lower-case digest), the payload's bound
// (too large), its digest (content changed), its reading and its page check
// (invalid data).
std::expected<HistoricalDetailPayload, LapReadFailure> open_historical_detail(const HistoricalDetailEnvelope& envelope);

// ---- history metadata documents ---------------------------------------------

inline constexpr std::string_view kHistoryMetadataContract = "divuved-history-metadata-v1";

// A session catalogue page: the session, one page of its lap inventory and
// optionally a selected lap, as a payload text with its digests.
struct HistoricalMetadataEnvelope {
    std::uint8_t schema_version = 1;
    std::string contract;
    std::optional<core::Uuid> owner_id;
    core::Uuid session_id;
    std::optional<core::Uuid> lap_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistorySource source = HistorySource::local;
    std::optional<std::string> metadata_revision;
    std::string inventory_sha256;
    std::string metadata_sha256;
    std::string metadata_json;  // a HistoricalMetadataPayload
};

// The request a history metadata document answers (the fields checked here).
struct HistoryMetadataRequest {
    std::uint8_t schema_version = 1;
    core::OwnerScope scope;
    core::Uuid snapshot_id;
    core::Uuid session_id;
    std::optional<core::Uuid> lap_id;
    std::uint64_t inventory_offset = 0;  // first lap of the page among the session's laps by id
    std::optional<std::string> expected_inventory_sha256;
    std::optional<std::string> expected_metadata_revision;
    HistorySource source = HistorySource::local;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
};

// A cloud lap's metadata revision: 27 characters ending in "Z" that read as
// an RFC 3339 date-time (UTC with six fraction digits).
bool is_metadata_revision_stamp(std::string_view text);

// The document's header rules (contract, digests, identifiers, owner and
// revision by source), the payload's bound (too large) and digest (content
// changed), its reading, its inventory page and its selected lap; the parsed
// payload, or invalid data for any other broken rule.
std::expected<HistoricalMetadataPayload, LapReadFailure> validate_history_metadata_document(
    const HistoricalMetadataEnvelope& document);

// The local history metadata document of a page read for a request (the
// selected lap optional): payload written compactly and bounded as the
// detail's (too large), the inventory digest taken of the page object's
// compact JSON text, handed back only while the budget lasts.
std::expected<HistoricalMetadataEnvelope, LapReadFailure> local_history_metadata_document(
    const LocalLapsPage& page, const core::Uuid& session_id, const ReadBudget& budget);

// The eleven keys of the document in their order, ids and revision null
// when absent, the payload embedded as a JSON string.
void write_historical_metadata_envelope_json(std::string& out, const HistoricalMetadataEnvelope& document);
// Its strict reader (the object, or the array of the eleven values).
std::expected<HistoricalMetadataEnvelope, core::JsonError> read_historical_metadata_envelope(const core::Json& value);

// A document against the request it answers: identity, owner (cloud only),
// expected inventory digest and revision (content changed); then the
// document's own check; then the page's offset (invalid data).
std::expected<void, LapReadFailure> metadata_envelope_matches_request(const HistoricalMetadataEnvelope& document,
                                                                      const HistoryMetadataRequest& request);

}  // namespace zv::telemetry
