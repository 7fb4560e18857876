#pragma once

// One step of the live analysis kernel: applies one hand-over message of the
// live runtime (the kernel's input) to the kernel state. It admits the message
// against the current observation epoch, keeps the native observation of the
// lap in progress (the open window with its samples and provenance digest, the
// pending closed windows, the retained windows and the candidate official lap
// records), runs the native metrics, fuel lap, scoring window and clock
// bounds trackers and the per-frame analysis (the lap recorder), keeps the
// session texts and settles what a running programme closed. It runs on the
// analysis worker thread with the kernel lock held, and never fails: bad
// readings become limitation flags of the window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/fuel/fuel_lap.hpp"
#include "kernel/kernel_types.hpp"
#include "kernel/native/native_clock_bounds.hpp"
#include "kernel/native/native_metrics.hpp"
#include "kernel/lap/live_lap_machine.hpp"
#include "kernel/native/observation_state.hpp"
#include "kernel/programme/program_run.hpp"
#include "kernel/rig_resource_log.hpp"
#include "kernel/scoring/scoring_window.hpp"
#include "core/clock.hpp"
#include "core/rig_diagnostic.hpp"
#include "live/analysis_sink.hpp"

namespace zv::kernel {

// The kernel's input is the live runtime's hand-over message: a context
// message alone is a source-lost notice, an observation a frame (or a frame
// that starts a new run) with its epoch, transport drops and timing view.
using KernelInput = live::SinkMessage;

enum class StepResult : std::uint8_t {
    source_lost_applied = 0,
    frame_applied = 1,
    no_timing_block = 2,  // admitted; nothing observed
    duplicate = 3,        // the same observation again; nothing observed
    stale = 4,            // older than the kernel's epoch: ignored
    wrong_simulator = 5,  // the frame names another simulator than its stamp: ignored
    retained = 6,         // applied, and at least one closed window was retained
};

// The source boundary last written as a rig diagnostic: the stamp of the
// message, where its frames stood against their source, and the running
// programme's activation (none while no programme runs).
struct SourceBoundaryMark {
    ObservationEpoch epoch;
    core::RigReason reason = core::RigReason::observed;
    std::optional<std::string> activation;

    bool operator==(const SourceBoundaryMark&) const = default;
};

struct KernelState {
    explicit KernelState(ObservationCore core) : observation(std::move(core)) {}

    // None when a capacity is outside 1..65,536.
    static std::optional<KernelState> build(std::size_t sample_capacity = kDefaultSampleCapacity,
                                            std::size_t retained_capacity = kDefaultRetainedCapacity);

    ObservationCore observation;
    FrameAnalysis frame_analysis;
    NativeMetricsTracker native_metrics;
    ClockBoundTracker clock_bounds;
    FuelLapObservation fuel_laps;
    // The player's recent scoring observations (the scoring spatial window).
    KernelScoringWindow scoring_window;
    // The lap machine with the reference, delta, pace and braking cue that the overlays read.
    LiveLapMachine lap_machine;
    // The simulator and the session texts of the latest frame with its timing block.
    std::uint8_t simulator = kNoSimulator;
    std::optional<std::string> track_text;
    std::optional<std::string> car_text;
    // The simulator resource: what was last looked at, and the combos seen.
    RigResourceSeen rig_resource_seen;
    std::shared_ptr<RigResourceLog> rig_resource_log = std::make_shared<RigResourceLog>();
    // Written again only when it changes.
    std::optional<SourceBoundaryMark> source_boundary;
    // Times the simulator-resource diagnostics.
    std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
    // The running practice programme's engine state; none while no programme runs.
    std::optional<ProgrammeRunState> programme;
    // Set while the running plan has a stint of objective kind 3 to 6.
    bool programme_judges_laps = false;
    // The result writer's connection and the results on their way to it.
    ProgrammeSettlement programme_settlement;
};

ObservationEpoch epoch_of(const live::SinkContext& context);

// The timing view of an observation, read from the lap tracker it carries:
// built laps and restarts are the two counters, the latest decided lap record
// is the official one (the tracker keeps no validity of the simulator's, so
// its validity is unknown), and the observation's serial is the publication
// serial.
TimingView timing_view_of(const live::LiveObservation& observation);

StepResult step_analysis_kernel(KernelState& state, const KernelInput& input);

// The closing hook: settles what the running programme's engine has closed.
void drain_closed_programme_runs(KernelState& kernel);

// Installs `next` (none ends the programme) after settling the old run; the
// old run's records still left after settling are the answer.
std::vector<ClosedRunRecord> replace_programme_run(KernelState& kernel, std::optional<ProgrammeRunState> next);

// Worker shutdown: ends the programme, drops the writer connection and
// answers whether no result is retained.
bool close_programme_for_shutdown(KernelState& kernel);

}  // namespace zv::kernel
