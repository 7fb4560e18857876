#pragma once

// One lap record of a session's history (a local lap manifest entry, or a lap
// of an analysis companion): the lap's identity, the two digests of its
// stored telemetry with the version evidence of its samples, its timing,
// validity and analysis facts, its chronology and pit context; the corner
// record of a session's corner table; their JSON forms, strict readers and
// the range rules a record must meet before anyone uses it.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_summary.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::telemetry {

// What the stored samples say about their format version: every sample
// carries version 2, or at least one carries none (read as version 2).
enum class VersionEvidence : std::uint8_t { explicit_v2, implicit_v2_default_uncertain };

// "explicitV2" or "implicitV2DefaultUncertain".
std::string_view version_evidence_text(VersionEvidence evidence);
// Exactly one of the two texts; anything else is an unknown variant.
std::expected<VersionEvidence, core::JsonError> read_version_evidence(const core::Json& value);

struct HistoricalLapDto {
    core::Uuid lap_id;
    std::optional<std::string> compressed_sha256;  // of the stored blob
    std::optional<std::string> decoded_sha256;     // of its decompressed JSON text
    std::optional<VersionEvidence> version_evidence;
    std::optional<std::int64_t> derived_lap_time_ms;
    std::optional<std::int64_t> official_lap_time_ms;
    std::optional<bool> sim_clean;
    std::optional<bool> measurement_valid;
    std::optional<double> track_coverage_pct;  // fraction 0..1
    std::optional<bool> is_out_lap;
    std::optional<bool> is_in_lap;
    std::optional<std::int64_t> analysis_version;
    std::optional<DivuveddLapChronology> chronology;
    std::optional<PitContext> pit_context;

    bool operator==(const HistoricalLapDto&) const = default;
};

// Compact JSON object with all 14 keys in record order (`lapId` ...
// `pitContext`); an absent value is written as null.
std::string historical_lap_to_json(const HistoricalLapDto& lap);
void append_historical_lap_json(std::string& out, const HistoricalLapDto& lap);

// An object holding each of the 14 keys exactly once (null where a value may
// be absent) and no other key. Types and widths only; the ranges are
// validate_historical_lap_dto's.
std::expected<HistoricalLapDto, core::JsonError> deserialize_historical_lap(const core::Json& value);

// One corner of a session's corner table.
struct HistoricalCornerDto {
    std::string row_id;  // unique within its table
    std::int32_t corner_index = 0;
    std::string corner_type;
    double start_fraction = 0.0;
    double end_fraction = 0.0;
    std::optional<double> entry_speed_kmh;
    std::optional<double> apex_speed_kmh;
    std::optional<double> exit_speed_kmh;
    std::optional<double> max_speed_kmh;  // the key is left out when absent
    std::optional<double> max_lateral_g;
    std::optional<std::int32_t> steering_corrections;
    std::optional<std::int32_t> braking_zone_index;

    bool operator==(const HistoricalCornerDto&) const = default;
};

// Compact JSON object, the 12 keys in record order, absent values as null,
// except `maxSpeedKmh`, which is left out when absent.
void append_historical_corner_json(std::string& out, const HistoricalCornerDto& corner);

// An object with every key but `maxSpeedKmh` present exactly once (null
// where a value may be absent) and no other key.
std::expected<HistoricalCornerDto, core::JsonError> deserialize_historical_corner(const core::Json& value);

inline constexpr std::int64_t kMaxHistoricalLapTimeMs = 86'400'000;
inline constexpr std::int64_t kMaxHistoricalAnalysisVersion = 1'000'000;
inline constexpr std::size_t kMaxPitContextReasonBytes = 128;

// The lap record rule: a non-nil lap id; each present digest 64 characters of
// 0-9 a-f; lap times 1..86,400,000 ms; analysis version 0..1,000,000;
// coverage a fraction from 0 to 1 (not NaN); a valid chronology; and a pit
// context consistent with the entry.
bool validate_historical_lap_dto(const HistoricalLapDto& lap);

inline constexpr std::size_t kMaxCornerRowIdBytes = 128;
inline constexpr std::size_t kMaxCornerTypeBytes = 64;
inline constexpr std::int32_t kMaxCornerIndex = 10'000;
inline constexpr double kMaxCornerSpeedKmh = 1'000.0;
inline constexpr double kMaxCornerLateralG = 100.0;
inline constexpr std::int32_t kMaxSteeringCorrections = 1'000'000;
inline constexpr std::int32_t kMaxBrakingZoneIndex = 10'000;

// The corner record rule: a row id of 1 to 128 bytes and a type of 1 to 64;
// an index 0..10,000; finite fractions 0 <= start < end <= 1; each present
// speed finite from 0 to 1,000 km/h, lateral g from 0 to 100; steering
// corrections 0..1,000,000 and braking zone index 0..10,000 when present.
bool validate_historical_corner_dto(const HistoricalCornerDto& corner);

// True without a pit context. Otherwise: detector version 1; a known state;
// a reason of at most 128 bytes; stint indices below 2^53 with start < end;
// "on_track" without a reason, with a chronology whose record range the
// stint covers; any other state without stint indices.
bool validate_pit_context(const std::optional<PitContext>& context, const HistoricalLapDto& lap);

}  // namespace zv::telemetry
