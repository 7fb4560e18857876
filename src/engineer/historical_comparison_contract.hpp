#pragma once

// The formats a historical lap comparison rests on: the request body sent to
// the remote engineer server, the saved comparison it answers with, and the
// strict check that the saved per-zone deltas document is exactly the
// comparison of the two laps that were asked for, plus the server's refusal
// of a comparison. Pure functions over texts and parsed values; the exchange
// that sends the request lives beside them.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/track_context.hpp"
#include "workspace/calendar_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::engineer {

inline constexpr std::string_view kHistoryComparisonSaveContract = "divuved-history-comparison-save-v1";
// A body of the comparison endpoint, reply or refusal.
inline constexpr std::size_t kMaxComparisonReplyBytes = 262'144;
inline constexpr std::size_t kMaxComparisonRequestBytes = 8'192;
// Lap and zone numbers of a comparison: 0 to 2^31 - 1.
inline constexpr std::uint64_t kMaxComparisonLapNumber = 2'147'483'647;

// Where the reference lap comes from: "own", "public" or "teammate".
enum class ReferenceSource : std::uint8_t { own, public_lap, teammate };

std::string_view reference_source_text(ReferenceSource source);
std::optional<ReferenceSource> parse_reference_source(std::string_view text);

// One comparison as the history view asks for it (the command's request
// without its request id); its checks are the command's.
struct ComparisonRequest {
    std::uint8_t schema_version = 1;
    core::OwnerScope scope;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    telemetry::HistoricalTrackContext expected_track_context;
    core::Uuid driver_lap_id;
    core::Uuid reference_lap_id;
    ReferenceSource reference_source = ReferenceSource::own;
    std::optional<std::string> note;

    friend bool operator==(const ComparisonRequest&, const ComparisonRequest&) = default;
};

// The compact body: schemaVersion, operationId, sessionId, sim,
// expectedTrackContext {trackName, trackConfig (null when absent)},
// driverLapId, referenceLapId, referenceSource, note (null when absent);
// no scope (the bearer token names the account). A text that is not UTF-8
// cannot be written (it would not reach the server as given).
std::expected<std::string, core::JsonError> write_comparison_request_body(const ComparisonRequest& request);

// A comparison the server saved.
struct SavedComparison {
    core::Uuid id;
    ReferenceSource reference_source = ReferenceSource::own;
    std::string track_name;
    std::string car_name;
    std::int64_t driver_lap_time_ms = 0;
    std::int64_t reference_lap_time_ms = 0;
    std::int64_t delta_ms = 0;
    core::Json deltas_json;  // as the server stored it
    std::optional<std::string> note;

    friend bool operator==(const SavedComparison&, const SavedComparison&) = default;
};

// Exactly the nine keys of an object: "id" (strict canonical UUID text),
// "referenceSource", "trackName", "carName", the three times as signed
// 64-bit integers ("driverLapTimeMs", "referenceLapTimeMs", "deltaMs"),
// "deltasJson" (any value) and "note" (text or null, but present). Values
// are the reply's to check against the request.
std::expected<SavedComparison, core::JsonError> read_saved_comparison(const core::Json& value);
// The same from one strict JSON text (duplicate keys refused at any depth).
std::expected<SavedComparison, core::JsonError> read_saved_comparison_text(std::string_view text);

// The lap times a deltas document must carry.
struct ComparisonLapTimes {
    std::int64_t driver_lap_time_ms = 0;
    std::int64_t reference_lap_time_ms = 0;
    std::int64_t delta_ms = 0;  // driver minus reference
};

// Whether `document` is exactly the comparison asked for: the six members
// (schema version the integer 2, alignment policy the integer 1, the
// driver's session as canonical text, the reference lap, the one compared
// lap with its compatibility and coverage, and at most 512 zones), each
// object with exactly its members, identifiers equal to the request's,
// lap times equal to `expected`. Integers must be written as integers.
bool check_comparison_contract(const core::Json& document, const ComparisonLapTimes& expected,
                               const ComparisonRequest& request);

// check_comparison_contract on the saved comparison's deltas document with
// its own three lap times.
bool validate_comparison_deltas(const SavedComparison& saved, const ComparisonRequest& request);

// {"status": "compatible", "reasons": [], "dimensions": {sim, track,
// layout, car}}, each dimension exactly {"status": "known", "basis": one of
// "exact_label", "missing_identity", "canonical_id", "same_session"}.
bool check_comparison_compatibility(const core::Json& compatibility);

// Every entry of `zones` (an array; empty passes) is exactly {zoneNumber,
// reference, deltas}: a zone number of 0 to 2^31 - 1, the reference lap's
// four values each null or finite, and one delta object of exactly twelve
// members for `compared_lap` (its id as canonical text), with a known match
// status, a null or in-range matched zone and nine null-or-finite deltas.
// The count of zones is the document's check.
bool check_comparison_zones(const core::Json& zones, const core::Uuid& compared_lap);

// Null, or a number that is not infinite (an integer counts as its value).
bool is_null_or_finite_number(const core::Json& value);

// A string that is a strict canonical UUID text (lower-case hyphenated, the
// RFC 4122 variant, a version from 1 to 8).
bool is_uuid_json_string(const core::Json& value);

// The comparison endpoint's refusal of a request: within 256 KiB and nesting
// 8, exactly {"error", "outcome"}, and an error word that goes with the
// status (the same pairs as the exercise endpoints); none otherwise (the
// command then reports "unavailable").
std::optional<workspace::CalendarFailure> read_remote_failure(long status, std::string_view body);

}  // namespace zv::engineer
