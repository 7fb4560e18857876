#include "readout/frame/runtime.hpp"
#include "readout/scene/scene_validation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "kernel/programme/program_run.hpp"
#include "live/adapters.hpp"
#include "live/per_car_codes.hpp"
#include "readout/frame/runtime_timing.hpp"

namespace zv::readout {

std::string_view frame_unavailable_text(FrameUnavailable reason) {
    switch (reason) {
    case FrameUnavailable::source_error: return "SourceError";
    }
    return "SourceError";
}

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The one timing code besides a timed lap that the lenient gate lets through.
constexpr std::uint8_t kLenientTimingCode = 1;
// The longest a published gap may be held beyond its sample.
constexpr std::uint64_t kGapHoldLimitMs = 200;

// The published status with the frame it was published with. The frame is
// none while the status shows no active session, or when the competition
// record holds a frame of another run or a later publication; the whole read
// is none only when nothing is published.
struct LiveRead {
    live::SharedStatus status;
    live::SharedFrame frame;
    RuntimeSessionKey session;
};

}  // namespace

live::SharedFrame frame_published_with(kernel::SharedLiveCompetition& competition, const live::LiveStatusDto& status) {
    if (status.state.kind != live::LiveStateKind::active || !status.session) return nullptr;
    live::SharedFrame frame;
    {
        const std::scoped_lock lock(competition.mutex);
        const kernel::LiveCompetitionState& state = competition.state;
        if (!state.epoch || state.epoch->generation != status.generation ||
            state.epoch->context_revision != status.context_revision || state.latest_serial > status.revision) {
            return nullptr;
        }
        frame = state.latest;
    }
    if (!frame || !frame->identity || *frame->identity != status.session->identity) return nullptr;
    return frame;
}

namespace {

// The session a status names, by reference: its session's when it has one,
// else the selected source with no key and no identity.
struct StatusSession {
    live::SimulatorKind sim;
    const live::SessionKey& key;
    const live::SessionIdentityDto& identity;
};

StatusSession status_session(const live::LiveStatusDto& status) {
    static const live::SessionKey no_key{};
    static const live::SessionIdentityDto no_identity{};
    if (!status.session) return {status.selected_source, no_key, no_identity};
    return {status.session->sim, status.session->source_session_key, status.session->identity};
}

std::optional<LiveRead> read_frame_for_overlay(const OverlayLiveSources& sources) {
    if (!sources.published_status || !sources.competition) return std::nullopt;
    live::SharedStatus status = sources.published_status();
    if (!status) return std::nullopt;
    live::SharedFrame frame = frame_published_with(*sources.competition, *status);
    const StatusSession named = status_session(*status);
    RuntimeSessionKey session{status->generation, status->context_revision, named.sim, named.key, named.identity};
    return LiveRead{std::move(status), std::move(frame), std::move(session)};
}

// The status's session key is `key`, compared without copying its identity's texts.
bool session_key_of(const RuntimeSessionKey& key, const live::LiveStatusDto& status) {
    const StatusSession named = status_session(status);
    return key.generation == status.generation && key.context_revision == status.context_revision &&
           key.sim == named.sim && key.source_session_key == named.key && key.identity == named.identity;
}

// The live side still shows the read's run, context and session, with a
// published frame exactly when the read had one.
bool still_published(const OverlayLiveSources& sources, const LiveRead& read) {
    if (!sources.published_status || !sources.competition) return false;
    const live::SharedStatus status = sources.published_status();
    if (!status || !session_key_of(read.session, *status)) return false;
    return (frame_published_with(*sources.competition, *status) == nullptr) == (read.frame == nullptr);
}

// The kernel's readouts and its trace cell, copied under the kernel lock;
// none when the lock is not had within its budget or the kernel is stopping.
struct KernelCopy {
    KernelReadout readout;
    std::shared_ptr<kernel::OverlayTraceCell> trace;
};

// The budget is wall time: the lock is held by another thread in real time,
// whatever the live clock says.
std::optional<KernelCopy> copy_kernel_readout(kernel::AnalysisKernel& kernel, KernelPaceScratch& pace) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kKernelLockBudgetUs);
    while (!kernel.stopped()) {
        std::unique_lock lock(kernel.mutex(), std::try_to_lock);
        if (lock.owns_lock()) {
            const kernel::KernelState& state = kernel.state();
            // The braking cue widget's look-ahead reaches the search through the kernel.
            const CueApproachSearch search{true, state.lap_machine.overlay.braking_lookahead_m};
            KernelCopy copy{read_kernel_readout(state.lap_machine, state.lap_machine.last_frame_time, search),
                            state.frame_analysis.overlay_trace};
            copy.readout.pace = kernel_pace_statistics(state.lap_machine, pace);
            if (state.programme) {
                copy.readout.programme = programme_model::build_programme_objective_view(state.programme->engine);
            }
            return copy;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// The laps the kernel keeps for the session, with their clock bounds; none
// when its lock is not had within the budget or the kernel is stopping. Wall
// time, as for the readout.
std::optional<PitStintCapture> captured_lap_records(kernel::AnalysisKernel& kernel) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kCapturedLapsBudgetUs);
    while (!kernel.stopped()) {
        std::unique_lock lock(kernel.mutex(), std::try_to_lock);
        if (lock.owns_lock()) return capture_pit_stint_laps(kernel.state());
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// The captured stint and the frozen-reference readouts of a fresh frame from
// the kernel's kept laps. Each is computed only for a result of this session
// that knows its session kind; otherwise, and when the objective store is
// busy, they stay as the frame began them.
void captured_lap_readouts(CommittedFrame& committed, const live::LiveStatusDto& status, const live::LiveFrame& frame,
                           const PitStintCapture& records, StrategyHostState* strategy_state,
                           std::uint64_t account_epoch, const std::optional<kernel::FuelPitObservations>& observations) {
    const RuntimeFrameResult& result = committed.result;
    if (!result.valid() || result.session_type == live::SessionKindTag::unknown) return;
    committed.pit_stint = captured_pit_stint(observations, status, frame, true, records);
    if (!strategy_state) return;
    std::vector<kernel::SharedRetainedWindow> laps;
    laps.reserve(records.laps.size());
    for (const PitStintLap& lap : records.laps) laps.push_back(lap.window);
    const std::optional<FrozenDeltaResult> frozen = frame_frozen_delta(*strategy_state, status, account_epoch, laps);
    if (!frozen) return;
    const FrozenReadoutScope scope{
        .account_epoch = account_epoch,
        .context = kernel::status_epoch(status),
        .objective_revision = frozen->objective_revision,
        .frame_lease = status.freshness->telemetry,
        .continuity_known = !frame.continuity_unknown,
        .coherence = frame.coherence,
        .session_kind_known = true,
        .result_freshness = result.freshness,
    };
    committed.segment_delta = segment_delta(frozen, scope);
    committed.objective = objective_evidence(frozen, scope);
}

// The frame-lease readouts age with the step; one whose lease ran out is
// no longer the frame's.
void age_frozen_readouts(CommittedFrame& committed, std::uint64_t elapsed_ms) {
    if (committed.segment_delta && !age_readout_lease(committed.segment_delta->freshness, elapsed_ms)) {
        committed.segment_delta = std::unexpected(SemanticMapState::source_stale);
    }
    if (committed.objective && !age_readout_lease(committed.objective->freshness, elapsed_ms)) {
        committed.objective.reset();
    }
}

// One try of the kernel lock: a busy kernel only delays the hint to a later
// frame, whose key still differs.
void write_laps_horizon(OverlayRuntimeCache& cache, kernel::AnalysisKernel& kernel, const RuntimeSessionKey& session,
                        bool race_session, const std::optional<kernel::FuelPitObservations>& observations) {
    std::optional<LapsHorizon> horizon;
    std::uint64_t taken_us = 0;
    if (cache.readout && cache.readout->session == session) {
        horizon = laps_horizon(race_session, observations, cache.readout->readout.pace.ema_s);
        taken_us = cache.readout->taken_us;
    }
    // A race's horizon is not left in the kernel for the sessions after it.
    if (!horizon && cache.horizon && cache.horizon->horizon.valid) horizon = LapsHorizon{};
    if (!horizon) return;
    const LapsHorizonKey key{*horizon, session, taken_us};
    if (cache.horizon == key || kernel.stopped()) return;
    std::unique_lock lock(kernel.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    kernel.state().lap_machine.pace.laps_horizon = horizon->valid ? std::optional(horizon->laps) : std::nullopt;
    cache.horizon = key;
}

// The live state is current and its telemetry lease tracked, not expired and
// not past its budget (an age at the budget still counts here).
bool frame_fresh_for_stint(const live::LiveStatusDto& status) {
    if (status.state.kind != live::LiveStateKind::active || !status.freshness) return false;
    const live::FreshnessLease& lease = status.freshness->telemetry;
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms <= lease.budget_ms;
}

std::optional<std::int32_t> lap_of(const live::LiveFrame& frame) {
    if (!frame.lap_number.is_usable()) return std::nullopt;
    return frame.lap_number.i32();
}

// The tyre readings of the frame; only iRacing's frames carry them.
std::optional<TyreReadings> tyre_readings_of(const live::LiveFrame& frame) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing) return std::nullopt;
    return iracing->tyres;
}

// The lap the car is on: the lap number, else the completed laps.
std::optional<std::uint32_t> tyre_lap_of(const live::LiveFrame& frame) {
    if (frame.lap_number.is_usable() && frame.lap_number.i32() >= 0) {
        return static_cast<std::uint32_t>(frame.lap_number.i32());
    }
    if (frame.laps_completed.is_usable()) return frame.laps_completed.u32();
    return std::nullopt;
}

// What the trace state holds for this frame's session: its flags and the
// newest sample's slip readings.
struct TraceRead {
    std::optional<std::uint32_t> flags;
    std::optional<WheelSlipReading> wheel_slip;
};

TraceRead read_trace(const kernel::OverlayTraceCell& cell, const live::LiveFrame& frame) {
    TraceRead out;
    const std::scoped_lock lock(cell.mutex);
    const kernel::OverlayTraceState& state = cell.state;
    // Another session's trace is not this frame's, whatever it says.
    if (!state.frame || state.frame->identity != frame.identity ||
        state.frame->source_session_key != frame.source_session_key) {
        return out;
    }
    if (state.counters.session_flags_present) out.flags = state.counters.session_flags;
    if (const kernel::TrailingSample* newest = state.trailing.newest()) {
        out.wheel_slip = WheelSlipReading{(*newest)[kernel::TrailingChannel::wheel_lock],
                                          (*newest)[kernel::TrailingChannel::wheel_spin],
                                          (*newest)[kernel::TrailingChannel::slip_angle_difference],
                                          state.wheel_slip.front_ready != 0, state.wheel_slip.rear_ready != 0};
    }
    return out;
}

// The frame's cars as the simulator scores them: iRacing's scoring block, or
// Le Mans Ultimate's per-car block.
const std::vector<live::PerCarEntry>* scored_cars(const live::LiveFrame& frame) {
    if (frame.scoring_block) return &frame.scoring_block->cars;
    if (frame.per_car && frame.simulator() == live::SimulatorKind::lmu) return &frame.per_car->cars;
    return nullptr;
}

// What the frame's roster is made from: the drivers of an iRacing frame's
// session information, else the car roster; none when it carries neither.
std::shared_ptr<const void> roster_source_of(const live::LiveFrame& frame) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (iracing && iracing->drivers) return iracing->drivers;
    return frame.roster;
}

// The frame's roster, made again only from a publication the cache has not
// made it from.
SharedRoster frame_roster(OverlayRuntimeCache& cache, const live::LiveFrame& frame) {
    std::shared_ptr<const void> source = roster_source_of(frame);
    if (!source) return timing_roster_of(frame);
    if (source != cache.roster_source) {
        cache.roster = timing_roster_of(frame);
        cache.roster_source = std::move(source);
    }
    return cache.roster;
}

StandingsInputs standings_inputs_of(OverlayRuntimeCache& cache, const live::LiveFrame& frame) {
    StandingsInputs inputs;
    inputs.roster = frame_roster(cache, frame);
    if (const auto* cars = scored_cars(frame)) {
        inputs.per_car.resize(128);
        for (const live::PerCarEntry& car : *cars) {
            if (car.car_index >= inputs.per_car.size()) continue;
            PerCarTiming& timing = inputs.per_car[car.car_index];
            if (car.class_position.is_usable() && car.class_position.u32() > 0) {
                timing.class_position = car.class_position.u32();
            }
            if (car.best_lap_time.is_usable() && car.best_lap_time.f32() > 0.0f) {
                timing.best_lap_s = car.best_lap_time.f32();
            }
            if (car.tyre_compound.is_usable() && car.tyre_compound.u32() <= 255) {
                timing.compound = CarCompound{false, static_cast<std::uint8_t>(car.tyre_compound.u32())};
            }
        }
    }
    return inputs;
}

std::vector<std::optional<float>> estimated_times_of(const live::LiveFrame& frame) {
    std::vector<std::optional<float>> times;
    const auto* cars = scored_cars(frame);
    if (!cars) return times;
    times.resize(128);
    for (const live::PerCarEntry& car : *cars) {
        if (car.car_index < times.size() && car.est_time.is_usable()) times[car.car_index] = car.est_time.f32();
    }
    return times;
}

RelativeScoringRow relative_row_of(const ScoringRow& row) {
    RelativeScoringRow r;
    r.car_index = static_cast<std::int32_t>(row.car_index);
    r.laps_tag = row.laps_tag == kLapsKnown ? 0 : 2;
    r.laps = row.completed_laps;
    r.distance_kind = row.distance_kind;
    r.lap_distance_m = row.lap_distance_m;
    r.last_lap_tag = row.last_lap_tag;
    r.last_lap_s = row.last_lap_s;
    r.position_tag = row.position > 0 ? 0 : 1;
    r.position = row.position;
    r.not_in_world = row.not_in_world;
    r.position_valid = row.position_valid;
    r.pit_road = row.pit_road;
    r.pit_value = row.on_pit_road ? 1 : 0;
    r.is_player = row.is_player;
    return r;
}

bool leases_current(const live::LiveStatusDto& status) {
    return status.freshness && lease_current(status.freshness->telemetry) && lease_current(status.freshness->scoring);
}

std::optional<std::uint32_t> player_car_of(const ScoringSnapshot& snapshot) {
    std::optional<std::uint32_t> player;
    for (const ScoringRow& row : snapshot.rows) {
        if (!row.is_player) continue;
        if (player) return std::nullopt;  // two players: nobody is known to be the player
        player = row.car_index;
    }
    return player;
}

std::expected<TrackRelativeView, TrackRelativeReason> track_neighbours_of(const live::LiveStatusDto& status,
                                                                         const live::LiveFrame& frame,
                                                                         const ScoringSnapshot& snapshot) {
    TrackRelativeScope scope;
    scope.scoring_provided = scored_cars(frame) != nullptr;
    // The competition record's own frame: the scoring is the frame's.
    scope.kernel_output_matches_frame = true;
    scope.session_scope_known = status.session.has_value();
    scope.scoring_scope_matches = true;
    scope.frame_fresh = leases_current(status);
    scope.kernel_scoring_current = !(frame.per_car && frame.per_car->stale);
    const std::optional<std::uint32_t> player = player_car_of(snapshot);
    scope.scoring_identity_known = player.has_value();
    if (player) scope.kernel_player_car = static_cast<std::int32_t>(*player);
    if (!snapshot.track_length_missing) scope.track_length_m = snapshot.track_length_m;
    scope.coherence = static_cast<std::uint8_t>(frame.coherence);
    std::vector<RelativeScoringRow> rows;
    rows.reserve(snapshot.rows.size());
    for (const ScoringRow& row : snapshot.rows) rows.push_back(relative_row_of(row));
    return track_relative_neighbours(scope, rows);
}

// Another set of eligible cars: every car the tracker follows starts over as
// a new identity, so no crossing of the old set is compared with the new.
void forget_car_identities(CarTimingTracker& tracker, const std::optional<TimingSession>& identity) {
    for (auto& [car, record] : tracker.records) {
        if (record.identity_epoch < std::numeric_limits<std::uint64_t>::max()) ++record.identity_epoch;
        record.timed_since.reset();
        if (record.last_sample) record.last_sample->comparable = false;
    }
    tracker.session_identity = identity;
}

OrderKey order_key_of(const RuntimeSessionKey& session, const ScoringSnapshot& snapshot) {
    const std::uint64_t a = session.source_session_key.unique_id
                                ? static_cast<std::uint64_t>(*session.source_session_key.unique_id)
                                : 0;
    const std::uint64_t b = session.source_session_key.session_num
                                ? static_cast<std::uint64_t>(*session.source_session_key.session_num)
                                : 0;
    return OrderKey{a, b, static_cast<std::uint8_t>(session.sim), snapshot.scoring_session_id};
}

OtherClasses other_classes_of(const RuntimeFrameResult& result) {
    if (!result.scene) return OtherClasses::podium;
    for (const Widget& widget : result.scene->widgets) {
        if (widget.kind != WidgetKind::Standings) continue;
        if (const auto* standings = widget.settings.get_if<WidgetKind::Standings>()) {
            switch (standings->other_classes) {
            case OtherClassesMode::Hide: return OtherClasses::hide;
            case OtherClassesMode::Podium: return OtherClasses::podium;
            case OtherClassesMode::All: return OtherClasses::all;
            }
        }
        break;
    }
    return OtherClasses::podium;
}

}  // namespace

std::optional<LapsHorizon> laps_horizon(bool race_session,
                                        const std::optional<kernel::FuelPitObservations>& observations,
                                        const MeasuredNumber& average_lap_s) {
    if (!race_session || !observations || !observations->session_limits) return std::nullopt;
    const kernel::FuelPitSessionLimits& limits = *observations->session_limits;
    const bool lap_known = average_lap_s.status == ValueStatus::measured ||
                           average_lap_s.status == ValueStatus::derived ||
                           average_lap_s.status == ValueStatus::estimated;
    // The laps the remaining time still holds at the driver's pace.
    std::optional<LapsHorizon> by_time;
    if (limits.remaining_s.state == live::LimitState::valid && lap_known && limits.remaining_s.value > 0.0 &&
        average_lap_s.value > 0.0) {
        const double n = std::ceil(limits.remaining_s.value / average_lap_s.value);
        const bool valid = std::isfinite(n) && n <= 100'000.0;
        const double clamped = std::isfinite(n) ? std::clamp(n, 0.0, 4'294'967'295.0) : 4'294'967'295.0;
        by_time = LapsHorizon{valid, static_cast<std::uint32_t>(clamped)};
    }
    const live::SessionLimit& laps = limits.laps_remaining;
    if (laps.state == live::LimitState::valid && std::isfinite(laps.value) && laps.value >= 0.0) {
        LapsHorizon horizon{true, static_cast<std::uint32_t>(std::min(laps.value, 4'294'967'295.0))};
        if (by_time && by_time->valid) horizon.laps = std::min(horizon.laps, by_time->laps);
        return horizon;
    }
    return by_time.value_or(LapsHorizon{});
}

std::uint32_t advance_flag_pulses(FlagPulseState& state, std::optional<std::uint32_t> flags, std::uint64_t now_us) {
    static constexpr std::array<std::uint32_t, 5> kPulsed = {kFlagYellow, kFlagYellowWaving, kFlagCaution,
                                                             kFlagCautionWaving, kFlagBlue};
    if (!flags) {
        state.timers = {};
        state.green_edge = 2;
        return 0;
    }
    std::uint32_t pulses = 0;
    const bool green = (*flags & kFlagGreen) != 0;
    // A session joined under green starts no window: only a green that comes
    // after a frame without it does.
    if (green && state.green_edge == 0 && !state.green_started_us) {
        state.green_started_us = now_us;
        state.green_edge = 1;
    } else {
        state.green_edge = green ? 1 : 0;
    }
    if ((*flags & kFlagBlue) != 0 && state.green_started_us &&
        saturating_sub(now_us, *state.green_started_us) < kBlueAfterGreenUs) {
        pulses |= kFlagBlue;
    }
    for (std::size_t i = 0; i < kPulsed.size(); ++i) {
        std::optional<std::uint64_t>& timer = state.timers[i];
        if ((*flags & kPulsed[i]) == 0) {
            timer.reset();
            continue;
        }
        if (!timer) timer = now_us;
        if (saturating_sub(now_us, *timer) < kFlagPulseUs) pulses |= kPulsed[i];
    }
    return pulses;
}

bool class_gap_gate(const live::LiveStatusDto& status, const live::LiveFrame& frame, bool strict) {
    if (!status.session || status.session->sim != live::SimulatorKind::iracing) return false;
    if (frame.simulator() != live::SimulatorKind::iracing) return false;
    if (!live::is_reviewed_adapter(status.session->adapter, status.session->sim)) return false;
    if (!strict && status.session->kind.tag == live::SessionKindTag::warmup) return false;
    if (status.session->adapter != frame.adapter) return false;
    if (!frame.identity || *frame.identity != status.session->identity) return false;
    if (!leases_current(status)) return false;
    if (frame.per_car && (frame.per_car->stale || (frame.per_car->adapter_copy && frame.per_car->adapter_copy->stale))) {
        return false;
    }
    if (!frame.session_time || !std::isfinite(*frame.session_time) || *frame.session_time < 0.0) return false;
    const std::uint8_t timing = live::reviewed_frame_status_byte(frame);
    return timing == live::kTimingCodeTimedLap || (!strict && timing == kLenientTimingCode);
}

std::optional<std::uint32_t> overlay_trace_flags(const kernel::OverlayTraceCell& cell, const live::LiveFrame& frame) {
    return read_trace(cell, frame).flags;
}

bool class_gap_scoring_stale(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    return (frame.per_car && frame.per_car->stale) || !status.freshness || !lease_current(status.freshness->scoring);
}

PositionsSession positions_session(const RuntimeFrameResult& result, const live::LiveFrame& frame,
                                   const std::optional<kernel::FuelPitObservations>& observations) {
    PositionsSession session;
    session.session_type = info_session_type(result.session_type);
    if (observations && observations->session_limits) {
        session.remaining_time_s = remaining_seconds_of(observations->session_limits->remaining_s);
        session.total_laps = remaining_laps_of(observations->session_limits->max_laps);
    }
    if (frame.laps_completed.is_usable() && frame.laps_completed.u32() < 100'000) {
        session.lap = frame.laps_completed.u32() + 1;
    }
    return session;
}

namespace {

LiveStamps live_stamps_of(const live::LiveStatusDto& status) {
    return LiveStamps{{status.generation, status.context_revision, status.revision}};
}

// How long the frame's leases let its gaps be shown: the age the older part
// already has, and what the shorter lease has left, at most 200 ms.
std::uint64_t lease_left_ms(const live::LiveStatusDto& status) {
    if (!status.freshness) return 0;
    const live::FreshnessLease& telemetry = status.freshness->telemetry;
    const live::FreshnessLease& scoring = status.freshness->scoring;
    return std::min(saturating_sub(telemetry.budget_ms, telemetry.age_ms),
                    saturating_sub(scoring.budget_ms, scoring.age_ms));
}

GapHoldLease gap_hold_lease_of(const live::LiveStatusDto& status) {
    if (!status.freshness) return {};
    return GapHoldLease{std::max(status.freshness->telemetry.age_ms, status.freshness->scoring.age_ms),
                        std::min(lease_left_ms(status), kGapHoldLimitMs)};
}

// What the frame's gap views are published from: the attachment and player
// the gaps belong to, the scoring they read and how long they may be held.
struct GapPublication {
    std::optional<TrackGapContext> context;
    PublishedGapState published;
    GapHoldLease lease;
    ScoringSnapshot snapshot;
};

RuntimeRows runtime_rows(OverlayRuntimeCache& cache, const LiveRead& read, const RuntimeFrameResult& result,
                         std::optional<std::uint32_t> flags, std::optional<GapPublication>& gaps) {
    RuntimeRows out;
    const live::LiveFrame& frame = *read.frame;
    const live::LiveStatusDto& status = *read.status;
    if (!scored_cars(frame)) return out;

    ScoringSnapshot snapshot = scoring_snapshot_of(frame);
    StandingsInputs standings = standings_inputs_of(cache, frame);
    const std::vector<std::optional<float>> estimated = estimated_times_of(frame);

    // The tracker times a session's eligible cars only; a new session's
    // identity forgets what the old one timed.
    const std::optional<TimingSession> identity =
        standings.roster ? std::optional(timing_session_of(*standings.roster)) : std::nullopt;
    CarTimingTracker& tracker = cache.rows.tracker;
    if (tracker.session_identity != identity) forget_car_identities(tracker, identity);
    cache.rows.competition_gate = class_gap_gate(status, frame, false);
    set_competition_gate(tracker, cache.rows.competition_gate);

    out.track = track_neighbours_of(status, frame, snapshot);
    if (out.track) {
        out.neighbours.reserve(out.track->rows.size());
        for (const TrackRelativeRow& row : out.track->rows) out.neighbours.emplace_back().track = row;
    }

    // The cars around the player as the simulator orders them; the standings
    // are shown only when these can be.
    const StandingsScope standings_scope{
        .scoring_provided = true,
        .record_matches_frame = true,  // the competition record's own frame
        .race_session_state = result.race_ready,
        .record_stale = frame.per_car && frame.per_car->stale,
        .leases_current = leases_current(status),
        .player_car = player_car_of(snapshot),
    };
    std::optional<std::vector<StandingsRow>> standings_rows = build_standings_rows(snapshot.rows, standings);
    // Only the window around the player is shown here: its rows are copied once, from the built rows.
    const auto around = around_player_window(standings_scope, snapshot.rows, standings_rows);
    if (around) {
        out.standings_refusal.reset();
        out.relative.reserve(around->last - around->first);
        for (std::size_t i = around->first; i < around->last; ++i) {
            out.relative.emplace_back().standings = (*standings_rows)[i];
        }
    } else {
        out.standings_refusal = around.error();
    }

    RowAssemblyInputs inputs;
    inputs.timing_key = timing_frame_identity_of(frame);
    inputs.snapshot = &snapshot;
    inputs.standings = &standings;
    inputs.standings_rows = &standings_rows;
    inputs.lap_fractions = lap_fractions_of(frame);
    inputs.race_session = result.session_type == live::SessionKindTag::race;
    inputs.checkered = flags && (*flags & kFlagCheckered) != 0;
    inputs.order_key = order_key_of(read.session, snapshot);
    inputs.other_classes = other_classes_of(result);
    inputs.estimated_times = estimated;
    out.timing = assemble_timing_rows(cache.rows, inputs, &out.relative, out.track ? &out.neighbours : nullptr);
    if (!out.timing && !out.standings_refusal) out.standings_refusal = StandingsReason::scoring_identity_unknown;

    // The view feeds the class-gap call-outs, which only the gate's frames may.
    if (out.timing && inputs.race_session && cache.rows.competition_gate) {
        std::vector<ClassTimingRow> class_rows;
        class_rows.reserve(out.timing->timing_rows.size());
        for (const TimingRow& row : out.timing->timing_rows) {
            class_rows.push_back(ClassTimingRow{row.shown.standings.car_index, row.shown.standings.is_player,
                                                !row.excluded, row.class_lookup.class_id, row.shown.class_position});
        }
        const ClassNeighbourInputs class_inputs{
            .snapshot = snapshot,
            .roster = standings.roster,
            .rows = class_rows,
            .tracker = tracker,
            .scoring_session_id = snapshot.scoring_session_id,
            .stamps = live_stamps_of(status),
            .lease = gap_hold_lease_of(status),
            .competition = cache.rows.competition_gate,
        };
        out.class_neighbours = class_neighbour_view(class_inputs);
        // Under live ordering only: after the flag the class order is the simulator's.
        if (!inputs.checkered) {
            out.class_competitors = class_competitors(ClassCompetitorInputs{
                .snapshot = snapshot,
                .roster = standings.roster,
                .per_car = standings.per_car,
                .rows = class_rows,
                .tracker = tracker,
                .stamps = class_inputs.stamps,
                .lease_left_ms = lease_left_ms(status),
            });
        }
    }

    if (inputs.timing_key) {
        GapPublication& publication = gaps.emplace();
        publication.lease = gap_hold_lease_of(status);
        const LiveStamps stamps = live_stamps_of(status);
        if (const std::optional<std::uint32_t> player = player_car_of(snapshot)) {
            publication.context = TrackGapContext{*inputs.timing_key, stamps, *player,
                                                  opponent_slot_key(standings.roster, *player), status.context_revision};
        }
        PublishedGapState& published = publication.published;
        published.stamps = stamps;
        published.simulator = inputs.timing_key->tag;
        published.scope_revision = status.context_revision;
        published.frame_identity = inputs.timing_key;
        published.session_time = snapshot.session_time;
        published.rows = snapshot.rows;
        // The rows are done with the roster: the publication takes it, texts and all, without a copy.
        published.roster = std::move(standings.roster);
        published.fraction_frame = inputs.lap_fractions;
        publication.snapshot = std::move(snapshot);
    }
    return out;
}

// The live clock a class-gap call-out carries: the scoring's session time
// with the frame's tick and session number.
LiveClockRecord live_clock_of(const live::LiveFrame& frame, const ScoringSnapshot& snapshot) {
    const std::uint64_t tick = frame.tick > 0 ? static_cast<std::uint64_t>(frame.tick) : 0;
    return LiveClockRecord{snapshot.session_time,
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(tick, 4'294'967'295u)),
                           snapshot.scoring_session_id, 0};
}

// The frame's gaps into the shared views, and the class gaps a call-out may
// announce from the view just published.
void publish_gap_views(const OverlayLiveSources& sources, OverlayRuntimeCache& cache, CommittedFrame& committed,
                       const std::optional<GapPublication>& gaps, std::optional<std::uint32_t> flags) {
    const live::LiveStatusDto& status = *committed.status;
    const core::MonotonicTime instant{std::chrono::microseconds(committed.started_us)};
    if (sources.track_gaps) {
        update_track_gap_view(*sources.track_gaps, gaps ? gaps->context : std::nullopt,
                              gaps ? gaps->lease : GapHoldLease{}, cache.rows.tracker,
                              gaps ? &gaps->published : nullptr, instant);
    }
    if (!sources.class_neighbours) return;
    publish_class_neighbour_view(*sources.class_neighbours, committed.rows.class_neighbours, instant);
    // The quiet flags can only be ruled out on a frame that publishes its flags.
    if (!gaps || !flags || !committed.frame || !class_gap_gate(status, *committed.frame, true)) return;
    const live::LiveFrame& frame = *committed.frame;
    const bool scoring_stale = class_gap_scoring_stale(status, frame);
    const ClassGapFrame gap_frame{gaps->snapshot, gaps->published.roster, gaps->published.fraction_frame};
    const bool clock_usable = gaps->snapshot.clock_kind == kClockNative;
    committed.class_gap_callout =
        class_gap_callout_view(*sources.class_neighbours, gap_frame, scoring_stale, *flags,
                               live_clock_of(frame, gaps->snapshot), clock_usable, instant);
}

// `scene_owner`, when given, is the handle `scene_document` is published under.
WidgetRuntimeFrame runtime_frame_step_checked(const OverlayLiveSources& sources, const SceneSettings* scene_document,
                                              const std::shared_ptr<const SceneSettings>* scene_owner,
                                              bool document_valid, const StrategyResultHandle* strategy,
                                              OverlayRuntimeCache& cache, StrategyHostState* strategy_state) {
    const std::uint64_t started = sources.now_us();
    const auto read_account_epoch = [strategy_state]() -> std::uint64_t {
        return strategy_state && strategy_state->objectives ? strategy_state->objectives->account_epoch() : 0;
    };
    const std::uint64_t account_epoch = read_account_epoch();
    std::optional<LiveRead> read = read_frame_for_overlay(sources);
    if (!read) return std::unexpected(FrameUnavailable::source_error);
    const live::LiveStatusDto& status = *read->status;

    if (cache.session != read->session) {
        // Every keyed part belongs to one session.
        cache.session = read->session;
        cache.readout.reset();
        cache.tyres = {};
        cache.flags = {};
    }

    std::optional<kernel::FuelPitObservations> observations =
        kernel::collect_fuel_pit_observations(*sources.competition, status, started);

    // The result is made in its place, not made aside and assigned.
    CommittedFrame committed{
        .status = nullptr,
        .frame = nullptr,
        .result = scene_owner ? build_frame_result(status, *scene_owner, document_valid, observations)
                              : build_frame_result(status, scene_document, document_valid, observations),
        .observations = nullptr,
        .context = nullptr,
        .rows = {},
        .class_gap_callout = std::nullopt,
        .objective = std::nullopt,
        .presence = std::nullopt,
        .started_us = started,
    };
    std::optional<GapPublication> gaps;
    std::optional<std::uint32_t> session_flags;
    // The context being made, which takes the observations once the step is done with them.
    RuntimeContext* context_made = nullptr;

    // Without a live frame the result tells why (waiting, lapsed, no scene);
    // nothing is read from the kernel for it.
    if (read->frame) {
        const live::LiveFrame& frame = *read->frame;
        // The kernel's readouts: fresh under its lock, else a copy of this
        // session and lap at most half a second old.
        const bool race_session = committed.result.session_type == live::SessionKindTag::race;
        if (sources.kernel) write_laps_horizon(cache, *sources.kernel, read->session, race_session, observations);
        std::optional<KernelCopy> copy;
        if (sources.kernel) copy = copy_kernel_readout(*sources.kernel, cache.pace);
        const std::optional<std::int32_t> lap = lap_of(frame);
        std::optional<KernelReadout> readout;
        bool reused = false;
        if (copy) {
            // One copy for the cache; the frame takes the kernel's own.
            cache.readout = CachedReadout{copy->readout, read->session, started, lap};
            readout = std::move(copy->readout);
        } else if (cache.readout && cache.readout->session == read->session &&
                   saturating_sub(started, cache.readout->taken_us) <= kReadoutReuseUs) {
            if (lap && cache.readout->lap != lap) {
                ++cache.readout_lap_mismatches;
            } else {
                readout = cache.readout->readout;
                reused = true;
                ++cache.readout_reuses;
            }
        }

        // The trace cell has a lock of its own: it is read even when the kernel's was not had.
        if (copy) cache.trace_cell = copy->trace;
        TraceRead trace;
        if (sources.kernel && cache.trace_cell) trace = read_trace(*cache.trace_cell, frame);
        const std::uint32_t pulses = advance_flag_pulses(cache.flags, trace.flags, started);

        if (readout) {
            // The card is the frame result's; the context's readout goes without it.
            if (readout->programme) {
                // The hold is read each frame, a reused readout's too, under the listener's lock alone.
                if (sources.kernel) readout->programme->hold = sources.kernel->hold_prompt()->prompt();
                committed.result.programme_card.plan = programme_plan_view(*readout->programme);
                readout->programme.reset();
            }
            auto context = std::make_shared<RuntimeContext>();
            context->readout = std::move(*readout);
            context->readout_reused = reused;
            context_made = context.get();
            context->flag_pulses = pulses;
            context->wheel_slip = trace.wheel_slip;
            // Readings stand still in the pit box and the garage: only laps on track count.
            const bool counting = frame.on_track_tag != live::SignalTag::unknown && frame.on_track;
            context->tyre_staleness =
                advance_tyre_staleness(cache.tyres, tyre_readings_of(frame), tyre_lap_of(frame), counting);
            committed.context = std::move(context);
        }

        session_flags = trace.flags;
        if (committed.result.valid()) {
            committed.rows = runtime_rows(cache, *read, committed.result, trace.flags, gaps);
            if (committed.rows.timing && committed.context) {
                committed.rows.session = positions_session(committed.result, frame, observations);
            }
        }
    }

    // Where the car is decides which widgets are shown, while the programme card waits for it.
    std::optional<DrivingState> driving;
    if (committed.context && read->frame) driving = driving_state_of(*read->frame);
    if (const auto decision =
            decide_overlay_presence(driving, committed.result.programme_card, committed.result.session_type)) {
        note_overlay_presence(cache.presence, *decision);
        committed.presence = decision->presence;
    }

    // The laps kept since the last pit visit and since the frozen reference,
    // on a fresh frame only; without them within their budget those readouts
    // stay as the frame began them.
    if (read->frame && sources.kernel && frame_fresh_for_stint(status)) {
        if (const std::optional<PitStintCapture> records = captured_lap_records(*sources.kernel)) {
            captured_lap_readouts(committed, status, *read->frame, *records, strategy_state, account_epoch,
                                  observations);
        }
    }

    // Commit only what one published frame supports: the live side must still
    // show the same run, context and session, under the same account.
    if (!still_published(sources, *read) || read_account_epoch() != account_epoch) {
        return std::unexpected(FrameUnavailable::source_error);
    }

    const std::uint64_t now = sources.now_us();
    committed.elapsed_us = saturating_sub(now, started);
    age_frame_readouts(committed.result, committed.elapsed_us);
    age_pit_stint(committed.pit_stint, elapsed_ms_rounded_up(committed.elapsed_us));
    age_frozen_readouts(committed, elapsed_ms_rounded_up(committed.elapsed_us));
    if (strategy) strategy_readout(committed.result, status, *strategy, now);
    // One record of the observations, moved, not copied: the context holds
    // it and the frame's handle shares the context; without a context the
    // handle holds it alone.
    if (observations) {
        if (context_made) {
            context_made->observations = std::move(observations);
            committed.observations =
                std::shared_ptr<const kernel::FuelPitObservations>(committed.context, &*context_made->observations);
        } else {
            committed.observations = std::make_shared<const kernel::FuelPitObservations>(std::move(*observations));
        }
    }
    committed.status = std::move(read->status);
    committed.frame = std::move(read->frame);
    publish_gap_views(sources, cache, committed, gaps, session_flags);
    return committed;
}

}  // namespace

WidgetRuntimeFrame overlay_runtime_frame_step(const OverlayLiveSources& sources, const SceneSettings* scene_document,
                                              const StrategyResultHandle* strategy, OverlayRuntimeCache& cache,
                                              StrategyHostState* strategy_state) {
    const bool valid = scene_document && validate_scene_document(*scene_document) == SceneValidationStatus::Valid;
    return runtime_frame_step_checked(sources, scene_document, nullptr, valid, strategy, cache, strategy_state);
}

WidgetRuntimeFrame overlay_runtime_frame_step(const OverlayLiveSources& sources,
                                              const std::shared_ptr<const SceneSettings>& scene_document,
                                              const StrategyResultHandle* strategy, OverlayRuntimeCache& cache,
                                              StrategyHostState* strategy_state) {
    if (scene_document && cache.checked_scenes != scene_document) {
        cache.checked_scenes = scene_document;
        cache.checked_scenes_valid = validate_scene_document(*scene_document) == SceneValidationStatus::Valid;
    }
    const bool valid = scene_document && cache.checked_scenes_valid;
    return runtime_frame_step_checked(sources, scene_document.get(), scene_document ? &scene_document : nullptr, valid,
                                      strategy, cache, strategy_state);
}

}  // namespace zv::readout
