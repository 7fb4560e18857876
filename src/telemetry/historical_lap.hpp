#pragma once

// One entry of a session's local lap manifest: the lap's identity, the two
// digests of its stored telemetry with the version evidence of its samples,
// its timing, validity and analysis facts, its chronology and pit context;
// its JSON form and the rule an entry must meet before anyone uses it.

#include "core/uuid.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/lap_summary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::telemetry {

// What the stored samples say about their format version: every sample
// carries version 2, or at least one carries none (read as version 2).
enum class VersionEvidence : std::uint8_t { explicit_v2, implicit_v2_default_uncertain };

// "explicitV2" or "implicitV2DefaultUncertain".
std::string_view version_evidence_text(VersionEvidence evidence);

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

inline constexpr std::int64_t kMaxHistoricalLapTimeMs = 86'400'000;
inline constexpr std::int64_t kMaxHistoricalAnalysisVersion = 1'000'000;
inline constexpr std::size_t kMaxPitContextReasonBytes = 128;

// The entry rule: a non-nil lap id; each present digest 64 characters of
// 0-9 a-f; lap times 1..86,400,000 ms; analysis version 0..1,000,000;
// coverage a fraction from 0 to 1 (not NaN); a valid chronology; and a pit
// context consistent with the entry.
bool is_valid_historical_lap(const HistoricalLapDto& lap);

// True without a pit context. Otherwise: detector version 1; a known state;
// a reason of at most 128 bytes; stint indices below 2^53 with start < end;
// "on_track" without a reason, with a chronology whose record range the
// stint covers; any other state without stint indices.
bool is_consistent_pit_context(const std::optional<PitContext>& context, const HistoricalLapDto& lap);

// Exactly 64 characters, each 0-9 or a-f.
bool is_lower_hex_sha256(std::string_view text);

}  // namespace zv::telemetry
