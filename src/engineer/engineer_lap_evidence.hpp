#pragma once

// The evidence the engineer is given about a handful of stored laps: the
// single lap's stored block, a corner table, a stint summary, or a coaching
// review record over up to eight laps. Each piece says what was observed and
// how far it can be trusted; a value the laps do not carry shows up as a
// limitation or an absent field, never as a made-up number.
//
// Everything here is synchronous and checks the read's budget between laps
// and before it answers.

#include "history/history_blocks.hpp"
#include "history/session_manifest.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "telemetry/historical_lap.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/read_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::engineer {

// ---- request ------------------------------------------------------------------

inline constexpr std::uint8_t kEvidenceStoredBlock = 1;    // exactly one lap
inline constexpr std::uint8_t kEvidenceCornerTable = 2;    // 1 to 8 laps
inline constexpr std::uint8_t kEvidenceStintSummary = 4;   // exactly one lap
inline constexpr std::uint8_t kEvidenceReviewFull = 7;     // 1 to 8 laps, record mode 0
inline constexpr std::uint8_t kEvidenceReviewSteps = 8;    // 1 to 8 laps, record mode 1
inline constexpr std::uint8_t kEvidenceReviewMeasures = 9; // 1 to 8 laps, record mode 2

inline constexpr std::size_t kMaxEvidenceLaps = 8;
inline constexpr std::size_t kMaxCornerTableRows = 64;

struct EvidenceRequest {
    std::uint8_t kind = 0;
    std::vector<std::uint64_t> lap_indices;  // into the read laps, in request order
};

// Kinds 1 and 4 with exactly one index, kinds 2, 7, 8 and 9 with 1 to 8;
// every index below `read_laps` and none twice.
bool check_evidence_request(const EvidenceRequest& request, std::size_t read_laps);

// What the engineer lap read is told when no evidence can be given.
enum class EvidenceFailure : std::uint8_t {
    scope_conflict = 1,   // a lap's scope is not the read's, or the read's scope is invalid
    invalid_request = 2,  // the request check refused it
    unavailable = 9,      // the laps do not carry what the kind needs
    deadline = 10,
    cancelled = 11,
};

// The codes of the building steps, mapped to the failure above by
// `evidence_failure_of`.
enum class EvidenceStepCode : std::uint8_t {
    cancelled = 1,
    deadline = 2,
    scope_conflict = 10,  // also: the read's scope is invalid
    too_many_laps = 11,
};

EvidenceFailure evidence_failure_of(EvidenceStepCode code);

// ---- laps ---------------------------------------------------------------------

// One read lap as its data source: its bound reference (scope, digests, sim,
// owner; a units contract when its sample version is explicit) and the
// budget kept with it.
struct LapDataSource {
    history::HistoryRef ref;
    telemetry::ReadBudget budget;
};

// A lap counts for lap-time statistics when it is valid, covers at least 95 %
// of the track, is known to be neither an out nor an in lap, and is not known
// to be unclean.
bool is_qualifying_lap(const history::SessionLapRow& row);

enum class LapTimeSelector : std::uint8_t { official, derived };

// Over the qualifying rows that have the selected time, in seconds; none
// when there is no such row.
std::optional<double> best_lap_seconds(std::span<const history::SessionLapRow> rows, LapTimeSelector selector);
std::optional<double> mean_lap_seconds(std::span<const history::SessionLapRow> rows, LapTimeSelector selector);

// The stint a row belongs to: its source content, segment and the stint's
// sample range from an "on_track" pit context of detector version 1.
struct StintMembership {
    std::string source_content_sha256;
    std::uint32_t source_segment = 0;
    std::optional<std::uint64_t> start_sample;
    std::optional<std::uint64_t> end_sample;

    bool operator==(const StintMembership&) const = default;
};

std::optional<StintMembership> stint_membership(const history::SessionLapRow& row);

// One read lap with what the manifest said about its session.
struct EvidenceLap {
    LapDataSource source;
    core::Uuid lap_id;
    std::optional<std::vector<history::SessionLapRow>> session_rows;  // none: not readable
    bool inventory_complete = false;
    std::uint64_t total_session_laps = 0;
    std::vector<telemetry::HistoricalCornerDto> corner_rows;  // the lap's detected corners
    bool corners_complete = false;
};

// The measures the engineer lap read takes of one lap for a review; their
// meaning is the engineer's, this module only carries them.
struct ReviewMeasures {
    std::vector<std::uint64_t> values;

    bool operator==(const ReviewMeasures&) const = default;
};

struct ReviewItem {
    ReviewMeasures measures;
    bool observed = false;
    bool reference_eligible = false;
    LapDataSource source;
};

// ---- coaching review record ---------------------------------------------------

inline constexpr std::string_view kReviewCoachingContract = "divuved-evidence-review-coaching-v1";
inline constexpr std::string_view kReviewNextPracticeContract = "divuved-readonly-next-practice-v1";

struct ReviewMeasureEntry {
    std::uint64_t position = 0;  // the lap's position in the request
    ReviewMeasures measures;

    bool operator==(const ReviewMeasureEntry&) const = default;
};

struct ReviewStep {
    std::uint8_t code = 0;
    std::uint8_t status = 0;
    std::vector<std::uint64_t> positions;

    bool operator==(const ReviewStep&) const = default;
};

struct CoachingReviewRecord {
    std::string review_contract{kReviewCoachingContract};
    std::string practice_contract{kReviewNextPracticeContract};
    std::uint8_t mode = 0;  // 0, 1, 2 for kinds 7, 8, 9
    std::uint8_t reference_status = 0;
    std::uint8_t evidence_status = 0;
    std::uint8_t format = 1;
    std::optional<std::vector<ReviewMeasureEntry>> measures;  // modes 0 and 2
    std::optional<std::vector<ReviewStep>> steps;             // modes 0 and 1
    // The six counts of the consistency block's population, as it gave them.
    history::HistoryPopulation counts;
    // 0 with one lap, else 1 + the comparability of the first two laps
    // (1 byte-equivalent, 2 unverified, 3 incompatible).
    std::uint8_t reference_comparison = 0;
    std::vector<history::HistoryLimitation> limitations;

    bool operator==(const CoachingReviewRecord&) const = default;
};

using EngineerLapEvidence = std::variant<history::HistoryBlock, CoachingReviewRecord>;

// ---- builders -----------------------------------------------------------------

inline constexpr std::string_view kNativeCompanionAlgorithm = "divuved-history-native-companion-v1";
inline constexpr std::string_view kNativePitMembershipPolicy = "divuved-history-native-pit-membership-v1";
inline constexpr std::string_view kStintSummaryBlockType = "stint_summary";
inline constexpr std::string_view kCornerTableBlockType = "corner_table";
inline constexpr std::string_view kConsistencyBlockType = "consistency";
inline constexpr std::string_view kLapCompareBlockType = "lap_compare";

// A block of the native companion algorithm over `laps` (state partial),
// with its limitations in a fixed order, each at most once.
history::HistoryBlock build_native_companion_block(std::string_view block_type, std::span<const EvidenceLap* const> laps,
                                          history::HistoryBlockData data, bool inventory_incomplete,
                                          bool pit_boundary_unknown);

// The population of up to eight laps: laps of the same sim and decoded
// content are one observation. Nothing about eligibility is known.
std::expected<history::HistoryBlock, EvidenceStepCode> build_consistency_block(std::span<const LapDataSource> laps,
                                                                      const core::OwnerScope& scope);

// Two laps compared by sim and decoded content.
std::expected<history::HistoryBlock, EvidenceStepCode> build_lap_compare_block(const LapDataSource& first,
                                                                      const LapDataSource& second,
                                                                      const core::OwnerScope& scope);

// The request is checked first; then the evidence of its kind. `stored_blocks`
// and `review_items` are per read lap, in the order of `laps`.
std::expected<EngineerLapEvidence, EvidenceFailure> build_engineer_lap_evidence(
    const EvidenceRequest& request, std::span<const EvidenceLap> laps,
    std::span<const std::optional<history::HistoryBlock>> stored_blocks, std::span<const ReviewItem> review_items,
    const core::OwnerScope& scope, const telemetry::ReadBudget& budget);

}  // namespace zv::engineer
