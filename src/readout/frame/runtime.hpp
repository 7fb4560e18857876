#pragma once

// The overlay runtime's frame step. Once per visual period the overlay bridge
// asks it for everything the widgets show in that period: which scene applies
// with the native fuel and pit observations, the kernel's delta, sector and
// braking-cue readouts, the flag pulses and wheel slip, the standings,
// relative and track-relative rows with their gaps, and the session's
// progress. The step reads one published live frame and the kernel's state
// without waiting long for any lock, keeps what it learns between frames in
// its cache, and either commits a result consistent with that one frame or
// reports the frame as unavailable: it never mixes two live frames.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "kernel/scoring/live_competition.hpp"
#include "kernel/overlay_trace.hpp"
#include "live/frame.hpp"
#include "live/publisher.hpp"
#include "readout/frame/frame_result.hpp"
#include "readout/frame/frozen_delta.hpp"
#include "readout/frame/kernel_readout.hpp"
#include "readout/frame/positions_payload.hpp"
#include "readout/frame/runtime_gaps.hpp"
#include "readout/frame/runtime_pit_stint.hpp"
#include "readout/frame/runtime_presence.hpp"
#include "readout/frame/runtime_rows.hpp"
#include "readout/frame/runtime_track_relative.hpp"
#include "readout/frame/runtime_tyres.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/frame/strategy_readout.hpp"
#include "readout/frame/widget_data_records.hpp"

namespace zv::readout {

// How long the step waits for the kernel lock, and how old a cached readout
// may be when the lock is not had.
inline constexpr std::uint64_t kKernelLockBudgetUs = 25'000;
inline constexpr std::uint64_t kReadoutReuseUs = 500'000;
// A newly shown flag pulses this long; blue also stays for the first 30 s of
// the green window.
inline constexpr std::uint64_t kFlagPulseUs = 200'000;
inline constexpr std::uint64_t kBlueAfterGreenUs = 30'000'000;

// Session flag bits as the simulators' trace state carries them.
inline constexpr std::uint32_t kFlagCheckered = 0x1;
inline constexpr std::uint32_t kFlagGreen = 0x4;
inline constexpr std::uint32_t kFlagYellow = 0x8;
inline constexpr std::uint32_t kFlagBlue = 0x20;
inline constexpr std::uint32_t kFlagYellowWaving = 0x100;
inline constexpr std::uint32_t kFlagCaution = 0x4000;
inline constexpr std::uint32_t kFlagCautionWaving = 0x8000;

// The live side the step reads: the published status, the competition record
// that holds the frame it was published with and the session's fuel and pit
// record, the analysis kernel (none when it was not created) and the live
// clock in microseconds. The live host owns them all.
struct OverlayLiveSources {
    std::function<live::SharedStatus()> published_status;
    std::shared_ptr<kernel::SharedLiveCompetition> competition;
    std::shared_ptr<kernel::AnalysisKernel> kernel;
    std::function<std::uint64_t()> now_us;
    // The gap views the step publishes for the overlay and call-out side, each
    // under its own lock; none publishes nothing.
    std::shared_ptr<TrackGapView> track_gaps;
    std::shared_ptr<ClassNeighbourSlot> class_neighbours;
};

// The three slip readings of the driver's newest trace sample.
struct WheelSlipReading {
    kernel::TrailingReading lock;
    kernel::TrailingReading spin;
    kernel::TrailingReading slip_angle_difference;
    // Whether each axle's wheel radius is learnt, so that its slip can be read.
    bool front_ready = false;
    bool rear_ready = false;

    bool operator==(const WheelSlipReading&) const = default;
};

// The call-out card the engineer card widget shows: the message on it, if
// any, and what the card is doing.
struct CalloutCardState {
    std::optional<EngineerMessage> message;
    CardState state = CardState::idle;
};

// What the frame's readout-based widgets and the call-out path read, shared by
// every copy of the frame.
struct RuntimeContext {
    KernelReadout readout;
    bool readout_reused = false;  // taken from the cache: the kernel lock was not had
    std::optional<kernel::FuelPitObservations> observations;
    std::uint32_t flag_pulses = 0;
    // None while the kernel has no trace sample of this session.
    std::optional<WheelSlipReading> wheel_slip;
    // Left front, right front, left rear, right rear.
    std::array<TyreStaleness, 4> tyre_staleness{};
    // The frame step leaves it empty; the call-out loop publishes its card here.
    std::optional<CalloutCardState> callout_card;
};

// The rows of the timing widgets.
struct RuntimeRows {
    // None when the frame has no scoring, or two cars share a position.
    std::optional<AssembledRows> timing;
    // The ten cars around the player in the simulator's order, or why the
    // standings and these rows cannot be shown.
    std::vector<PositionRow> relative;
    std::optional<StandingsReason> standings_refusal = StandingsReason::scoring_not_provided;
    std::expected<TrackRelativeView, TrackRelativeReason> track =
        std::unexpected(TrackRelativeReason::scoring_not_provided);
    std::vector<NeighbourRow> neighbours;
    std::optional<ClassNeighbourView> class_neighbours;
    // Listed while the race order is live (before the checkered flag).
    std::optional<ClassCompetitorList> class_competitors;
    std::optional<PositionsSession> session;
};

struct CommittedFrame {
    live::SharedStatus status;
    // None while the status shows no active session with its frame; the
    // result then says why, and there is no context and no rows.
    live::SharedFrame frame;
    RuntimeFrameResult result;
    // The session's fuel and pit record the result's observations were taken
    // from, none when the kernel has none.
    std::shared_ptr<const kernel::FuelPitObservations> observations;
    // None when the frame has no kernel readout, fresh or cached.
    std::shared_ptr<const RuntimeContext> context;
    RuntimeRows rows;
    // The class gaps a call-out may announce, from the view published for this frame.
    std::optional<ClassGapCalloutView> class_gap_callout;
    // The laps since the driver's last pit visit; until the step computes it,
    // the frame has not shown it belongs to the session.
    std::expected<CapturedPitStint, PitStintUnavailable> pit_stint = std::unexpected(PitStintUnavailable::scope_changed);
    // The laps since the driver froze a reference, against it: the delta of
    // the last one over the chosen stretch, and the objective's evidence.
    // Until the step compares them, the frame has not shown it belongs to the
    // session, and there is no evidence.
    std::expected<SegmentDelta, SemanticMapState> segment_delta = std::unexpected(SemanticMapState::scope_changed);
    std::optional<ObjectiveEvidence> objective;
    // Which widgets the frame presents; none when the programme card did not
    // wait for the decision.
    std::optional<OverlayPresence> presence;
    // The live clock when the step began, and how long it took.
    std::uint64_t started_us = 0;
    std::uint64_t elapsed_us = 0;
};

enum class FrameUnavailable : std::uint8_t { source_error };

std::string_view frame_unavailable_text(FrameUnavailable reason);  // "SourceError"

using WidgetRuntimeFrame = std::expected<CommittedFrame, FrameUnavailable>;

// The session a frame belongs to; every keyed part of the cache forgets
// itself when it changes.
struct RuntimeSessionKey {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    live::SimulatorKind sim = live::SimulatorKind::iracing;
    live::SessionKey source_session_key;
    live::SessionIdentityDto identity;

    bool operator==(const RuntimeSessionKey&) const = default;
};

struct CachedReadout {
    KernelReadout readout;
    RuntimeSessionKey session;
    std::uint64_t taken_us = 0;
    std::optional<std::int32_t> lap;
};

struct FlagPulseState {
    std::array<std::optional<std::uint64_t>, 5> timers{};
    std::optional<std::uint64_t> green_started_us;
    std::uint8_t green_edge = 2;  // the previous frame's green bit; 2 not known
};

// The race laps left to project the pace over, as the kernel's pace state
// takes them; `valid` false clears them there.
struct LapsHorizon {
    bool valid = false;
    std::uint32_t laps = 0;

    bool operator==(const LapsHorizon&) const = default;
};

// The horizon last written into the kernel, with what it was derived from.
struct LapsHorizonKey {
    LapsHorizon horizon;
    RuntimeSessionKey session;
    std::uint64_t readout_taken_us = 0;

    bool operator==(const LapsHorizonKey&) const = default;
};

// Kept by the bridge for its whole life and handed to every call.
struct OverlayRuntimeCache {
    std::optional<RuntimeSessionKey> session;
    RowAssemblyCache rows;
    std::optional<CachedReadout> readout;
    std::uint64_t readout_reuses = 0;
    std::uint64_t readout_lap_mismatches = 0;
    std::optional<LapsHorizonKey> horizon;
    KernelPaceScratch pace;
    TyreStalenessTracker tyres;
    FlagPulseState flags;
    // The last presence decision; none before the first.
    std::optional<OverlayPresence> presence;
    // The kernel's trace cell, which lives as long as the kernel.
    std::shared_ptr<kernel::OverlayTraceCell> trace_cell;
    // The scene document last validated and the verdict: a published
    // document never changes, so it is validated once, not every frame. The
    // handle is kept so that its address cannot be taken by another document.
    std::shared_ptr<const SceneSettings> checked_scenes;
    bool checked_scenes_valid = false;
    // The roster last made from the frames' published session information or
    // car roster, with the handle it was made from: the live side publishes
    // them anew only when they change, so the next frames share the roster
    // instead of copying every driver's texts again. The handle is kept so
    // that its address cannot be taken by another publication.
    std::shared_ptr<const void> roster_source;
    SharedRoster roster;
};

// The flag pulse set of one frame: `flags` none when the frame publishes no
// usable session flags. Advances `state`.
std::uint32_t advance_flag_pulses(FlagPulseState& state, std::optional<std::uint32_t> flags, std::uint64_t now_us);

// The frame `status` was published with, as the competition record holds it;
// none while the status shows no active session, or when the record holds a
// frame of another run, another identity or a later publication.
live::SharedFrame frame_published_with(kernel::SharedLiveCompetition& competition, const live::LiveStatusDto& status);

// The laps horizon of a race session from what the fuel and pit record says
// is left of it and the driver's moving average lap; none outside a race or
// without the record's session limits, when nothing is to be written.
std::optional<LapsHorizon> laps_horizon(bool race_session,
                                        const std::optional<kernel::FuelPitObservations>& observations,
                                        const MeasuredNumber& average_lap_s);

// The class-gap gate: open only for the reviewed iRacing adapter's frame of
// this very status, with current leases, no stale part, a usable session
// clock and the player's lap timed. Le Mans Ultimate frames never open it, so
// its crossings are not timed as clean. The lenient form, which sets the car
// timing tracker's competition gate, stays closed in a warm-up and also
// accepts a timing code of 1; the strict form guards the class-gap call-outs.
bool class_gap_gate(const live::LiveStatusDto& status, const live::LiveFrame& frame, bool strict);

// The session flags the kernel's trace state holds for the frame's session;
// none when it holds another session's or the frame published none.
std::optional<std::uint32_t> overlay_trace_flags(const kernel::OverlayTraceCell& cell, const live::LiveFrame& frame);

// Whether the frame's scoring is too old for a class gap to be announced from it.
bool class_gap_scoring_stale(const live::LiveStatusDto& status, const live::LiveFrame& frame);

// The positions payload's session record: the session type, what the fuel
// and pit record says is left of the session, and the lap the player is on.
PositionsSession positions_session(const RuntimeFrameResult& result, const live::LiveFrame& frame,
                                   const std::optional<kernel::FuelPitObservations>& observations);

// How long the step waits for the kernel's kept laps when the frame is fresh.
inline constexpr std::uint64_t kCapturedLapsBudgetUs = 10'000;

// One frame step. `scene_document` is null while the scene store has loaded
// none; `strategy` is the strategy worker's latest result, when any;
// `strategy_state` the frozen reference the live objective commands keep,
// none where there is no such store (the frozen-delta readouts then stay
// unavailable).
WidgetRuntimeFrame overlay_runtime_frame_step(const OverlayLiveSources& sources, const SceneSettings* scene_document,
                                              const StrategyResultHandle* strategy, OverlayRuntimeCache& cache,
                                              StrategyHostState* strategy_state = nullptr);
// The same for the scene store's published document, validated once per document.
WidgetRuntimeFrame overlay_runtime_frame_step(const OverlayLiveSources& sources,
                                              const std::shared_ptr<const SceneSettings>& scene_document,
                                              const StrategyResultHandle* strategy, OverlayRuntimeCache& cache,
                                              StrategyHostState* strategy_state = nullptr);

}  // namespace zv::readout
