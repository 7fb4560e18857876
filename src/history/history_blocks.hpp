#pragma once

// The value blocks that history replies carry about stored laps: the
// evidence block (`HistoryBlock`: what was observed, how far it can be
// trusted, which laps it rests on, and one of five kinds of data), the lap's
// decoded sample document (`HistorySamples`) and its viewer metadata
// (`HistoryViewer`), each with its compact JSON writer; the builders of the
// evidence block and of the trace of one stored lap, and the sample document
// of a decoded lap, each bounded by the lap's read budget and owner scope.

#include "history/public_sample_codec.hpp"
#include "core/owner_scope.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::history {

inline constexpr std::string_view kHistoryObservationsAlgorithm = "divuved-history-observations-v1";
inline constexpr std::string_view kHistoryByteEquivalencePolicy = "divuved-history-byte-equivalence-v1";
inline constexpr std::string_view kCornerTraceBlockType = "corner_trace";
// The units contract of samples whose version is stated.
inline constexpr std::string_view kExplicitUnitsContract = "divuved-compressed-v2-si-v1";

enum class HistoryBlockState : std::uint8_t { partial, unavailable, incompatible, empty };

enum class HistoryBlockReason : std::uint8_t {
    observed_samples_only,
    version_uncertain,
    insufficient_observations,
    compatibility_unverified,
    sim_mismatch,
    distance_regressed,
    duplicate_time,
    time_discontinuity,
    distance_not_observed,
    eligibility_unknown,
    invalid_channel_value,
    native_companion_observations,
    companion_unavailable,
};

enum class HistoryLimitation : std::uint8_t {
    identity_unknown,
    native_continuity_unknown,
    whole_lap_coverage_unknown,
    official_validity_unknown,
    first_observed_clock,
    owner_unknown,
    version_uncertain,
    inventory_incomplete,
    pit_boundary_unknown,
};

enum class HistoryComparability : std::uint8_t { byte_equivalent, unverified, incompatible };

std::string_view history_block_state_text(HistoryBlockState state);
std::string_view history_block_reason_text(HistoryBlockReason reason);
std::string_view history_limitation_text(HistoryLimitation limitation);
std::string_view history_comparability_text(HistoryComparability comparability);

enum class LapSource : std::uint8_t { local, cloud };

// A lap's owner: verified with an id, or unknown for laps stored before
// owners were recorded (none).
struct LapOwner {
    std::optional<core::Uuid> verified_id;

    bool operator==(const LapOwner&) const = default;
};

// One stored lap that a block rests on.
struct HistoryRef {
    std::string kind = "history";
    core::OwnerScope scope;  // under which the lap was read
    LapSource source = LapSource::local;
    core::Uuid session_id;
    core::Uuid lap_id;
    std::optional<core::SimulatorKind> sim;  // none: neither simulator
    LapOwner owner;
    std::optional<std::string> metadata_revision;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::optional<std::string> companion_digest;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
    std::optional<std::string> units_contract;

    bool operator==(const HistoryRef&) const = default;
};

struct HistoryLapTiming {
    core::Uuid lap_id;
    std::optional<double> official_seconds;
    std::optional<double> derived_seconds;
    std::optional<bool> sim_clean;

    bool operator==(const HistoryLapTiming&) const = default;
};

struct HistoryStint {
    std::string source_content_sha256;
    std::uint32_t source_segment = 0;
    std::optional<std::uint64_t> start_sample;
    std::optional<std::uint64_t> end_sample;
    std::string membership;
    std::vector<core::Uuid> lap_ids;
    std::uint64_t unique_content_observations = 0;
    std::uint64_t duplicate_resources = 0;
    std::uint64_t unknown_content_observations = 0;
    std::uint64_t official_timed_laps = 0;
    std::uint64_t derived_timed_laps = 0;
    std::uint64_t unknown_timing_laps = 0;
    std::uint64_t clean_laps = 0;
    std::uint64_t dirty_laps = 0;
    std::uint64_t unknown_clean_laps = 0;
    std::optional<double> mean_official_seconds;
    std::optional<double> mean_derived_seconds;
    std::optional<double> best_official_seconds;
    std::optional<double> best_derived_seconds;
    std::vector<HistoryLapTiming> lap_timings;

    bool operator==(const HistoryStint&) const = default;
};

struct HistoryStintSummary {
    bool inventory_complete = false;
    std::uint64_t total_session_laps = 0;
    std::uint64_t selected_resources = 0;
    std::vector<HistoryStint> stints;
    std::uint64_t unknown_membership_laps = 0;

    bool operator==(const HistoryStintSummary&) const = default;
};

// One corner of one referenced lap.
struct HistoryCornerRow {
    std::uint64_t reference_index = 0;  // into the block's refs
    core::Uuid lap_id;
    telemetry::HistoricalCornerDto corner;

    bool operator==(const HistoryCornerRow&) const = default;
};

struct HistoryCornerTable {
    std::vector<HistoryCornerRow> rows;
    std::string correspondence;
    std::uint64_t missing_corner_laps = 0;
    bool rows_truncated = false;

    bool operator==(const HistoryCornerTable&) const = default;
};

struct HistoryTracePoint {
    double lap_fraction = 0.0;
    double observed_offset_seconds = 0.0;
    double speed_kmh = 0.0;
    double brake_ratio = 0.0;
    double throttle_ratio = 0.0;
    std::optional<std::uint8_t> stored_flags;

    bool operator==(const HistoryTracePoint&) const = default;
};

struct HistoryTrace {
    double start_fraction = 0.0;  // the requested window
    double end_fraction = 1.0;
    std::uint64_t sample_count = 0;  // samples of the lap
    std::uint64_t displayed_samples = 0;
    std::uint64_t observed_intervals = 0;
    std::optional<double> observed_window_seconds;
    std::vector<HistoryTracePoint> trace;

    bool operator==(const HistoryTrace&) const = default;
};

struct HistoryComparison {
    HistoryComparability comparability = HistoryComparability::unverified;
    std::uint64_t unique_content_observations = 0;
    std::optional<double> duration_delta_seconds;

    bool operator==(const HistoryComparison&) const = default;
};

struct HistoryPopulation {
    std::uint64_t requested_resources = 0;
    std::uint64_t unique_content_observations = 0;
    std::uint64_t duplicate_resources = 0;
    std::uint64_t normalized_content_observations = 0;
    std::uint64_t officially_eligible_observations = 0;
    std::uint64_t unknown_eligibility_observations = 0;
    std::optional<double> duration_stddev_seconds;

    bool operator==(const HistoryPopulation&) const = default;
};

using HistoryBlockData =
    std::variant<HistoryStintSummary, HistoryCornerTable, HistoryTrace, HistoryComparison, HistoryPopulation>;

struct HistoryBlock {
    std::uint8_t schema_version = 1;
    std::string block_type;
    HistoryBlockState state = HistoryBlockState::unavailable;
    HistoryBlockReason reason = HistoryBlockReason::insufficient_observations;
    std::vector<HistoryRef> refs;
    std::string algorithm;
    std::string policy;
    std::vector<HistoryLimitation> limitations;  // the producer's order, repeats kept
    HistoryBlockData data;

    bool operator==(const HistoryBlock&) const = default;
};

struct HistorySamples {
    std::uint8_t schema_version = 1;
    std::string encoding = "jsonUtf8";
    std::string decoded_json;  // embedded as a JSON string
    std::string compressed_sha256;
    std::string decoded_sha256;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
    std::uint64_t sample_count = 0;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t decoded_bytes = 0;

    bool operator==(const HistorySamples&) const = default;
};

struct HistoryViewer {
    std::uint8_t schema_version = 1;
    std::string contract;
    std::optional<core::Uuid> owner_id;
    core::Uuid session_id;
    core::Uuid lap_id;
    std::optional<core::SimulatorKind> sim;  // none: neither simulator
    std::string metadata_sha256;
    std::string metadata_json;  // embedded as a JSON string

    bool operator==(const HistoryViewer&) const = default;
};

// ---- writers (compact JSON, keys in their fixed order) ----------------------

// {"ownerId", "environment", "workspaceId", "accountEpoch"}, ownerId null
// when signed out.
void append_owner_scope_json(std::string& out, const core::OwnerScope& scope);
// {"status":"verified","ownerId":...} or {"status":"legacyUnknown"}.
void serialize_owner_entry(std::string& out, const LapOwner& owner);
// "iracing", "lmu" or "unknown".
void serialize_sim_field(std::string& out, const std::optional<core::SimulatorKind>& sim);
// "implicitV2DefaultUncertain" when the flag is set, else "explicitV2".
void write_version_evidence(std::string& out, bool implicit_version);

void append_history_ref_json(std::string& out, const HistoryRef& ref);
// The block as the value of a key the caller has written.
void write_history_block(std::string& out, const HistoryBlock& block);
// One entry of an open object: the key ("samples" / "viewer"), preceded by a
// comma unless `first`, and the object or null.
void write_history_samples(std::string& out, bool& first, const std::optional<HistorySamples>& samples);
void write_history_viewer(std::string& out, bool& first, const std::optional<HistoryViewer>& viewer);

// ---- builders ---------------------------------------------------------------

// The budget first (cancelled or deadline); then the lap's scope must equal
// the read's scope and the read's scope be valid (scope changed).
std::expected<void, LocalReadFailure> check_read_identity(const telemetry::ReadBudget& lap_budget,
                                                          const core::OwnerScope& lap_scope,
                                                          const core::OwnerScope& read_scope);

// A block of the observations algorithm and byte-equivalence policy with the
// five limitations every history block has, then ownerUnknown when a ref's
// owner is unknown and versionUncertain when a ref has no units contract.
HistoryBlock build_history_observations(std::string_view block_type, std::vector<HistoryRef> refs,
                                        HistoryBlockState state, HistoryBlockReason reason, HistoryBlockData data);

// A lap-distance window with a point limit, as the trace command checked it.
struct HistoryTraceWindow {
    double start_fraction = 0.0;
    double end_fraction = 1.0;
    std::uint64_t limit = 2;
};

inline constexpr std::uint64_t kMinHistoryTracePoints = 2;
inline constexpr std::uint64_t kMaxHistoryTracePoints = 512;

// Both fractions finite, 0 <= start < end <= 1, limit 2..512.
bool is_valid_trace_window(const HistoryTraceWindow& window);

// The "corner_trace" block of one stored lap: the samples inside the window
// (ends included), checked for speed, distance and time against the sample
// kept before, thinned evenly to the limit (first and last kept). The read's
// identity is checked before the walk and for every sample. A lap without a
// units contract, a window with fewer than two samples or a sample that
// breaks the checks gives an empty trace with the reason.
std::expected<HistoryBlock, LocalReadFailure> build_history_trace(const HistoryRef& ref,
                                                                  std::span<const RawSample> samples,
                                                                  const HistoryTraceWindow& window,
                                                                  const telemetry::ReadBudget& budget,
                                                                  const core::OwnerScope& read_scope);

// The sample document of a decoded lap for the samples and detail replies:
// the budget and the lap's scope against the read's (scope changed); a lap
// over the sample limits is too large; the decoded text copied in budget
// steps must be valid UTF-8 (invalid data).
std::expected<HistorySamples, LocalReadFailure> build_history_samples(const HistoryRef& ref,
                                                                      const DecodedLapBlob& decoded,
                                                                      std::uint64_t compressed_bytes,
                                                                      const telemetry::ReadBudget& budget,
                                                                      const core::OwnerScope& read_scope);

}  // namespace zv::history
