/*
 * Answers read requests about the live session as JSON or plain values. The analysis reads hold no
 * kernel lock here: they read the status, take the retained laps for its epoch, compute, then read
 * the status again to see whether the session moved meanwhile. The steward and pace reads instead
 * take the kernel mutex and look at the lap machine directly, and two of them give up at once when
 * the mutex is busy.
 */
#include "kernel/live_reads.hpp"

#include <utility>
#include <vector>

#include "core/try.hpp"
#include "kernel/live_blocks.hpp"
#include "kernel/native/native_clock_bounds.hpp"
#include "kernel/native/native_observation.hpp"
#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

// Cancellation is reported as a passed deadline, so callers cannot tell the two apart.
LiveReadFailure read_failure_of(SnapshotFailure failure) {
    return failure == SnapshotFailure::deadline || failure == SnapshotFailure::cancelled
               ? LiveReadFailure::deadline_exceeded
               : LiveReadFailure::source_error;
}

// The kernel's retained laps of the status's epoch; nothing when the status is
// not usable.
std::expected<NativeObservationSnapshot, LiveReadFailure> consumption_evidence(const LiveReadSource& source,
                                                                               const live::LiveStatusDto& status,
                                                                               const telemetry::ReadBudget& budget) {
    // An unusable status is not a failure: the caller goes on with an empty snapshot, and the
    // kernel is not touched. A null kernel therefore matters only when the status is usable.
    if (!live_status_usable(status)) return NativeObservationSnapshot{};
    if (source.kernel == nullptr) return std::unexpected(LiveReadFailure::source_error);
    ObservationRequest request;
    request.epoch = status_epoch(status);
    auto snapshot = read_native_observations(*source.kernel, request, budget);
    if (!snapshot) return std::unexpected(read_failure_of(snapshot.error()));
    return std::move(*snapshot);
}

// The status revision is left out on purpose: a newer publication within the same context still
// matches.
bool same_live_context(const live::LiveStatusDto& a, const live::LiveStatusDto& b) {
    return a.selected_source == b.selected_source && a.generation == b.generation &&
           a.context_revision == b.context_revision;
}

core::Json blocks_reply_json(const live::LiveStatusDto& status, bool active, const std::vector<Block>& blocks) {
    core::Json list = core::Json::array();
    for (const Block& block : blocks) list.push_back(block_json(block));
    return core::Json{
        {"schemaVersion", 1},
        {"sim", live::serialize_simulator_kind(status.selected_source)},
        {"generation", status.generation},
        {"contextRevision", status.context_revision},
        {"snapshotRevision", status.revision},
        {"active", active},
        {"blocks", std::move(list)},
    };
}

}  // namespace

std::expected<void, LiveReadFailure> live_budget_left(const telemetry::ReadBudget& budget) {
    if (!telemetry::check_read_budget(budget)) return std::unexpected(LiveReadFailure::deadline_exceeded);
    return {};
}

// A source without a reader function and a reader that returns nothing both end as a source error.
std::expected<live::LiveStatusDto, LiveReadFailure> read_live_status(const LiveReadSource& source) {
    std::optional<live::LiveStatusDto> status = source.read_status ? source.read_status() : std::nullopt;
    if (!status) return std::unexpected(LiveReadFailure::source_error);
    return std::move(*status);
}

// An active state is not enough: the telemetry lease must be tracked and unexpired too. An age
// equal to the budget still passes.
bool live_status_usable(const live::LiveStatusDto& status) {
    if (status.state.kind != live::LiveStateKind::active || !status.freshness) return false;
    const live::FreshnessLease& lease = status.freshness->telemetry;
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms <= lease.budget_ms;
}

// Two statuses without a session count as the same; one with and one without do not.
bool same_live_session(const live::LiveStatusDto& a, const live::LiveStatusDto& b) {
    if (!a.session || !b.session) return !a.session && !b.session;
    const live::LiveSession& x = *a.session;
    const live::LiveSession& y = *b.session;
    return x.source_session_key == y.source_session_key && x.identity == y.identity && x.adapter == y.adapter &&
           x.track_config == y.track_config && x.metadata_revision == y.metadata_revision;
}

// Built from the same three fields that `same_live_context` compares, so statuses that match there
// share an epoch.
ObservationEpoch status_epoch(const live::LiveStatusDto& status) {
    return ObservationEpoch{status.generation, status.context_revision, simulator_byte(status.selected_source)};
}

// A changed session fails the read, but a session that is merely no longer active, or whose
// context moved, gets an inactive reply built without laps.
std::expected<core::Json, LiveReadFailure> compute_live_analysis_blocks(const LiveReadSource& source,
                                                                        const telemetry::ReadBudget& budget) {
    const auto first = ZV_TRY(read_live_status(source));
    const auto evidence = ZV_TRY(consumption_evidence(source, first, budget));
    const std::vector<Block> blocks =
        compute_live_blocks(evidence.retained, status_epoch(first), evidence.observation_revision);

    // The second read must come after the computation, otherwise a session change during it would
    // go unnoticed.
    const auto second = ZV_TRY(read_live_status(source));
    ZV_TRY(live_budget_left(budget));
    if (!same_live_session(first, second)) return std::unexpected(LiveReadFailure::source_error);

    // Only the state kind is tested, not freshness, so a stale but active status still gives an
    // active reply, computed from the empty snapshot.
    const bool active = first.state.kind == live::LiveStateKind::active &&
                        second.state.kind == live::LiveStateKind::active && same_live_context(first, second);
    if (active) return blocks_reply_json(first, true, blocks);
    // A session that ended or moved on answers only what needs no retained lap.
    return blocks_reply_json(second, false, compute_live_blocks({}, status_epoch(second), 0));
}

// `captured` is the value of `revision` the caller took beforehand. If the counter, the session,
// the context or the usability differs at the end, the read fails; unlike the blocks read it has
// no inactive reply.
std::expected<core::Json, LiveReadFailure> compute_live_observed_population(const LiveReadSource& source,
                                                                            const telemetry::ReadBudget& budget,
                                                                            const std::atomic<std::uint64_t>& revision,
                                                                            std::uint64_t captured) {
    const auto first = ZV_TRY(read_live_status(source));
    const auto evidence = ZV_TRY(consumption_evidence(source, first, budget));
    std::vector<RetainedWindowView> views;
    for (const SharedRetainedWindow& window : evidence.retained) {
        // A window that yields no snapshot is skipped and does not fail the whole read.
        if (auto view = snapshot_retained_window(window)) views.push_back(std::move(*view));
    }
    const bool usable = live_status_usable(first);
    // The population is stamped with the status it was read under: the
    // publication serial, which retained laps can never be ahead of.
    const ObservedCrossingPopulation population = observe_crossing_population(
        views, status_epoch(first), first.revision, usable ? &evidence.native_metrics : nullptr);

    // The budget is checked on both sides of the second status read, so time spent in that read
    // counts as well.
    ZV_TRY(live_budget_left(budget));
    const auto second = ZV_TRY(read_live_status(source));
    if (revision.load(std::memory_order_acquire) != captured || !same_live_session(first, second) ||
        !same_live_context(first, second) || usable != live_status_usable(second)) {
        return std::unexpected(LiveReadFailure::source_error);
    }
    ZV_TRY(live_budget_left(budget));
    return observed_crossing_population_json(population);
}

// Waits for the mutex and builds the JSON while holding it, so the steward state cannot change
// halfway.
core::Json read_steward_snapshot(AnalysisKernel& kernel) {
    std::lock_guard lock(kernel.mutex());
    return steward_snapshot_json(kernel.state().lap_machine.steward);
}

// An empty optional means the kernel was busy; a JSON null means there is no watched lap and no
// queued verdict. Callers must keep the two apart.
std::optional<core::Json> try_read_lap_validity_diagnostics(AnalysisKernel& kernel) {
    std::unique_lock lock(kernel.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const StewardState& steward = kernel.state().lap_machine.steward;
    if (!steward.watch && steward.queue.empty()) return core::Json(nullptr);
    core::Json snapshot = steward_snapshot_json(steward);
    // The snapshot is a separate value by now, so the rest runs without holding up the kernel.
    lock.unlock();
    core::Json out = core::Json::object();
    for (auto& [key, value] : snapshot.items()) {
        out[key] = std::move(value);
        // Adds an explicit null when the snapshot lacks this key. Moving the values out leaves the
        // keys in place, so the lookup still works during the loop.
        if (key == "currentLap" && !snapshot.contains("currentInvalidated")) out["currentInvalidated"] = nullptr;
    }
    return out;
}

// The first field of the reply repeats whether pace was requested; a requested pace may still be
// empty because the mutex was busy, the source was lost, the frame differs or too few laps count.
StintPaceRead read_stint_pace(AnalysisKernel& kernel, bool requested, const PaceFrameIdentity& identity) {
    if (!requested) return {};
    std::unique_lock lock(kernel.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return {true, std::nullopt};
    KernelState& state = kernel.state();
    LiveLapMachine& machine = state.lap_machine;
    // The pace is given only for the frame the machine handled last. An identity not yet written
    // also compares as different.
    if (state.frame_analysis.source_lost_mark || machine.last_frame_identity != identity) return {true, std::nullopt};
    return {true, stint_pace_ema(machine)};
}

}  // namespace zv::kernel
