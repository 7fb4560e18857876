#pragma once

// Live analysis blocks: the kernel's verdicts over the retained windows of one
// observation epoch (the latest lap against the one before it, the trace of a
// lap segment, the consistency of the retained laps, a stint summary, and the
// kinds this kernel declares but cannot answer). Blocks are computed on
// request from checked views of retained windows; views hold shared handles,
// so a block can be completed after the kernel lock was released. Every
// failure becomes a state and a reason in the block.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/kernel_types.hpp"
#include "kernel/native/observation_state.hpp"
#include "kernel/scoring/window_checks.hpp"
#include "core/json.hpp"

namespace zv::kernel {

inline constexpr std::uint8_t kBlockLapCompare = 0;
inline constexpr std::uint8_t kBlockCornerTrace = 1;
inline constexpr std::uint8_t kBlockCornerTable = 2;
inline constexpr std::uint8_t kBlockConsistency = 3;
inline constexpr std::uint8_t kBlockStintSummary = 4;
inline constexpr std::uint8_t kBlockSetupDiff = 5;
inline constexpr std::uint8_t kBlockCoachingCorners = 9;

inline constexpr std::size_t kMaxBlockViews = 8;

enum class BlockState : std::uint8_t { ready = 0, partial = 1, empty = 2, unsupported = 3, incompatible = 4, unavailable = 5 };

enum class BlockReason : std::uint8_t {
    none = 0,
    insufficient_observations = 1,
    insufficient_coverage = 2,
    reference_missing = 3,
    identity_unknown = 4,
    identity_mismatch = 5,
    policy_mismatch = 6,
    source_resolver_unsupported = 7,
    semantic_map_unsupported = 8,
    stint_boundary_unknown = 9,
    official_validity_unknown = 10,
    native_evidence_unbound = 11,
    observational_context = 12,
    source_context_unverified = 13,
    source_context_mismatch = 14,
};

// "lap_compare" ... "coaching_corners"; empty for a byte above 9.
std::string_view block_type_name(std::uint8_t kind);
std::string_view block_state_name(BlockState state);
std::string_view block_reason_name(BlockReason reason);

struct BlockVerdict {
    BlockState state = BlockState::empty;
    BlockReason reason = BlockReason::insufficient_observations;

    bool operator==(const BlockVerdict&) const = default;
};

BlockVerdict map_evaluation_reason(EvalReason reason);

// A checked view of one retained window.
struct RetainedWindowView {
    EvidenceRef reference;
    std::string digest;
    SharedRetainedWindow window;
};

// The view of a window that carries consistent official facts and a
// well-formed digest; none otherwise.
std::optional<RetainedWindowView> snapshot_retained_window(const SharedRetainedWindow& window);

struct LapSegment {
    double from = 0.0;
    double to = 1.0;
};

struct BlockRequest {
    std::uint8_t kind = kBlockLapCompare;
    std::optional<LapSegment> segment;
    std::vector<RetainedWindowView> views;  // at most 8
    std::optional<RetainedWindowView> latest;
    std::optional<RetainedWindowView> previous;
    // On: windows of unknown official validity may count.
    bool observed_complete = false;
    std::uint64_t read_model_revision = 0;
};

struct PopulationData {
    bool observed_complete = false;
    std::uint64_t population_count = 0;
    std::uint64_t eligible_observations = 0;
    std::uint64_t official_unknown = 0;
    MeasuredValue best_seconds;
    MeasuredValue mean_seconds;
    MeasuredValue standard_deviation_seconds;
};

struct ComparisonData {
    MeasuredValue target_duration;
    MeasuredValue reference_duration;
    MeasuredValue delta_seconds;
    std::optional<MeasuredValue> segment_delta_seconds;
};

struct TraceData {
    LapSegment segment;
    std::vector<SegmentSample> target;
    std::optional<std::vector<SegmentSample>> reference;
};

using BlockData = std::variant<std::monostate, PopulationData, ComparisonData, TraceData>;

struct Block {
    std::uint8_t kind = kBlockLapCompare;
    BlockState state = BlockState::empty;
    BlockReason reason = BlockReason::insufficient_observations;
    std::uint64_t read_model_revision = 0;
    std::vector<std::string> input_digests;
    std::vector<RetainedWindowView> evidence;
    Comparability comparability = Comparability::none;
    std::vector<CompatibilityLimitation> compatibility_limitations;
    BlockData data;
};

Block evaluate_block(const BlockRequest& request);

// The blocks of kinds 0, 1, 2 and 3 over the retained windows of `epoch`.
std::vector<Block> compute_live_blocks(const std::vector<SharedRetainedWindow>& retained,
                                       const ObservationEpoch& epoch, std::uint64_t observation_revision);

// The block under its written names, in order.
core::Json block_json(const Block& block);

}  // namespace zv::kernel
