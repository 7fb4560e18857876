#pragma once

// The computations behind the live analysis reads (the analysis blocks and the
// observed crossing population): two reads of the live status around a copy
// of the kernel's retained laps, so that a reply never mixes two sessions or
// two live contexts. They run on the caller's (blocking) thread within the
// caller's budget and change no shared state.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "kernel/live_analysis_worker.hpp"
#include "core/json.hpp"
#include "live/publisher.hpp"
#include "telemetry/read_budget.hpp"

namespace zv::kernel {

// The analysis host's state that the live analysis commands share: a revision
// counter, read without locking, that the kernel's hosts advance whenever what
// they store changes; a read captures it before its work and compares after.
struct AnalysisHostState {
    std::atomic<std::uint64_t> revision{0};
};

enum class LiveReadFailure : std::uint8_t { deadline_exceeded, source_error };

// What a live read reaches: the published live status (none when it cannot
// be read) and the kernel.
struct LiveReadSource {
    std::function<std::optional<live::LiveStatusDto>()> read_status;
    AnalysisKernel* kernel = nullptr;
    // The live clock's monotonic microseconds, on which the frames are stamped.
    std::function<std::uint64_t()> now_us;
};

// Deadline exceeded once the budget is cancelled or its deadline has passed.
std::expected<void, LiveReadFailure> live_budget_left(const telemetry::ReadBudget& budget);

// One read of the status; a source error when it cannot be read.
std::expected<live::LiveStatusDto, LiveReadFailure> read_live_status(const LiveReadSource& source);

// Active, with a telemetry lease that is tracked, unexpired and no older than its budget.
bool live_status_usable(const live::LiveStatusDto& status);

// Both without a session, or the same source session key, identity, adapter,
// track configuration and metadata revision.
bool same_live_session(const live::LiveStatusDto& a, const live::LiveStatusDto& b);

// The epoch the kernel keys its observations by for this status.
ObservationEpoch status_epoch(const live::LiveStatusDto& status);

// The "get_live_analysis_blocks" reply.
std::expected<core::Json, LiveReadFailure> compute_live_analysis_blocks(const LiveReadSource& source,
                                                                        const telemetry::ReadBudget& budget);

// The "get_live_observed_population" reply; `revision` is the analysis host's
// counter and `captured` its value before the computation began.
std::expected<core::Json, LiveReadFailure> compute_live_observed_population(const LiveReadSource& source,
                                                                            const telemetry::ReadBudget& budget,
                                                                            const std::atomic<std::uint64_t>& revision,
                                                                            std::uint64_t captured);

// The steward snapshot ("steward_snapshot_json") read under the kernel lock.
core::Json read_steward_snapshot(AnalysisKernel& kernel);

// The lap-validity picture of the preparation screen: the steward snapshot
// with `currentInvalidated` always present (null when the lap in progress
// carries neither flag), or JSON null when there is no lap in progress and
// no retained verdict. Never waits: none while another holder has the lock.
std::optional<core::Json> try_read_lap_validity_diagnostics(AnalysisKernel& kernel);

struct StintPaceRead {
    bool requested = false;
    std::optional<double> pace_s;  // none while busy, lost, on another frame, or with fewer than 2 laps
};
// The stint's pace, read only when the kernel is free and still on the frame
// that `identity` names.
StintPaceRead read_stint_pace(AnalysisKernel& kernel, bool requested, const PaceFrameIdentity& identity);

}  // namespace zv::kernel
