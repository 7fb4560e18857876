/*
 * Measures the laps a car has driven since it last left the pit lane. capture_pit_stint_laps takes
 * the kept laps with their clock bounds out of the kernel state, captured_pit_stint checks the
 * observations and frame and turns the fitting laps into statistics or a reason for having none,
 * and age_pit_stint later withdraws a result whose lease has run out. Clock values are handled as
 * lower and upper bounds, and a lap counts only when its bounds lie wholly inside the stint.
 */
#include "readout/frame/runtime_pit_stint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/kernel_step.hpp"
#include "kernel/live_blocks.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::readout {

namespace {

using Unavailable = PitStintUnavailable;

bool pit_stint_has(const kernel::FuelPitObservations& o, kernel::CompetitionLimitation code) {
    return std::ranges::find(o.limitations, code) != o.limitations.end();
}

// Closed, published with the frame or before it, from the pit lane's own
// transitions, and bounded by four finite session clocks in their order.
bool pit_window_valid(const kernel::PitPassageRecord& w, const live::LiveStatusDto& status) {
    const double bounds[] = {w.entry_lower_s, w.entry_upper_s, w.exit_lower_s, w.exit_upper_s};
    for (const double b : bounds) {
        if (!std::isfinite(b) || b < 0.0) return false;
    }
    // Neighbouring bounds may be equal, so an entry or exit known to the instant passes. A serial
    // above the status revision would mean a passage newer than the status it is judged with.
    return w.evidence == kernel::kPitPassageEvidence && w.serial <= status.revision && w.entry_lower_s <= w.entry_upper_s &&
           w.entry_upper_s <= w.exit_lower_s && w.exit_lower_s <= w.exit_upper_s;
}

// The car is out of the pit lane, as the simulator says it now.
bool pit_lane_left(const live::LiveChannelValue& pit) {
    // A channel with any other status counts as not having left, whatever its value, so the stint
    // is refused instead of being based on an unconfirmed exit.
    const bool usable = pit.status == live::ChannelStatus::measured || pit.status == live::ChannelStatus::derived;
    return usable && pit.value == 0.0;
}

}  // namespace

std::string_view pit_stint_unavailable_text(PitStintUnavailable reason) {
    switch (reason) {
        case Unavailable::no_observations: return "noObservations";
        case Unavailable::not_fresh: return "notFresh";
        case Unavailable::scope_changed: return "scopeChanged";
        case Unavailable::no_closed_pit_window: return "noClosedPitWindow";
        case Unavailable::invalid_pit_window: return "invalidPitWindow";
        case Unavailable::clock_before_exit: return "clockBeforeExit";
        case Unavailable::interrupted: return "interrupted";
        case Unavailable::gap_observed: return "gapObserved";
        case Unavailable::invalid_model: return "invalidModel";
        case Unavailable::no_lap_selected: return "noLapSelected";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "invalidModel";
}

PitStintCapture capture_pit_stint_laps(const kernel::KernelState& kernel) {
    PitStintCapture capture;
    const auto& retained = kernel.observation.retained;
    capture.capacity = kernel.observation.retained_capacity;
    if (kernel.observation.epoch) capture.epoch = *kernel.observation.epoch;
    capture.laps.reserve(retained.size());
    for (std::size_t i = 0; i < retained.size(); ++i) {
        const kernel::SharedRetainedWindow* window = retained.at(i);
        if (window == nullptr || !*window) continue;
        // A lap without a clock bracket is still captured, so it counts towards the capacity test,
        // but the selection passes over it because it cannot be placed against the pit exit.
        capture.laps.push_back(PitStintLap{*window, kernel::find_clock_bracket(kernel.clock_bounds.brackets, **window)});
    }
    return capture;
}

// The order of the checks decides which reason is given when several apply: a changed scope is
// reported before staleness, and an interruption before a gap. The capture should come from the
// same kernel state as the observations, because its epoch picks the laps.
std::expected<CapturedPitStint, PitStintUnavailable> captured_pit_stint(
    const std::optional<kernel::FuelPitObservations>& observations, const live::LiveStatusDto& status,
    const live::LiveFrame& frame, bool frame_fresh, const PitStintCapture& capture) {
    using kernel::CompetitionLimitation;
    if (!observations) return std::unexpected(Unavailable::no_observations);
    const kernel::FuelPitObservations& o = *observations;
    if (o.algorithm != kernel::kFuelPitObservationsMethod || !o.complete) {
        return std::unexpected(Unavailable::invalid_model);
    }
    if (!observations_belong_to(o, status)) return std::unexpected(Unavailable::scope_changed);
    if (!frame_fresh || !lease_current(o.telemetry_freshness) || !lease_current(o.session_freshness)) {
        return std::unexpected(Unavailable::not_fresh);
    }
    if (o.suspended || pit_stint_has(o, CompetitionLimitation::FullCourseCaution)) {
        return std::unexpected(Unavailable::interrupted);
    }
    if (pit_stint_has(o, CompetitionLimitation::NativeGap) || pit_stint_has(o, CompetitionLimitation::TransportGap) ||
        pit_stint_has(o, CompetitionLimitation::ClockConflict)) {
        return std::unexpected(Unavailable::gap_observed);
    }
    if (capture.laps.size() > kernel::kDefaultRetainedCapacity || o.pit_passages.size() > kernel::kPitPassageCapacity) {
        return std::unexpected(Unavailable::invalid_model);
    }
    if (o.pit_passages.empty()) return std::unexpected(Unavailable::no_closed_pit_window);
    // Only the latest passage is considered. If it is invalid the stint is refused; falling back
    // to an earlier one would count laps from before the last stop.
    const kernel::PitPassageRecord& pit = o.pit_passages.back();
    if (!pit_window_valid(pit, status)) return std::unexpected(Unavailable::invalid_pit_window);
    // A car still in the pit lane has not closed its latest visit yet.
    if (!pit_lane_left(o.pit_current)) return std::unexpected(Unavailable::no_closed_pit_window);
    // The clock must have reached the latest possible exit time, otherwise the stint may not have
    // begun. It also becomes the end of the lap selection below.
    if (!frame.session_time || !std::isfinite(*frame.session_time) || *frame.session_time < pit.exit_upper_s) {
        return std::unexpected(Unavailable::clock_before_exit);
    }
    const double clock = *frame.session_time;

    // The laps started after the exit and finished by now, each checked whole.
    std::vector<kernel::RetainedWindowView> views;
    for (const PitStintLap& lap : capture.laps) {
        if (!lap.bounds || lap.window->header.epoch != capture.epoch) continue;
        // The earliest possible start must not precede the latest possible exit, and the latest
        // possible end must not pass the clock. With an exit upper bound of 600 and a clock of
        // 900, a lap bounded by 600 and 900 counts, while one whose start could be 599.9 is left
        // out.
        if (lap.bounds->start_lower < pit.exit_upper_s || lap.bounds->end_upper > clock) continue;
        std::optional<kernel::RetainedWindowView> view = kernel::snapshot_retained_window(lap.window);
        // One selected lap that cannot be read, or that is newer than the status, fails the whole
        // stint, since dropping it quietly would distort the count and the mean.
        if (!view || view->reference.snapshot_revision > status.revision) {
            return std::unexpected(Unavailable::invalid_model);
        }
        views.push_back(std::move(*view));
    }
    if (views.empty()) return std::unexpected(Unavailable::no_lap_selected);
    const kernel::ObservedCrossingPopulation population =
        kernel::observe_crossing_population(views, capture.epoch, status.revision, nullptr);
    if (population.state == kernel::PopulationState::unavailable) return std::unexpected(Unavailable::invalid_model);

    CapturedPitStint stint;
    stint.selection = PitStintSelection::last_closed_pit_window;
    // This copy is what age_pit_stint ages later; the session lease is only tested here and does
    // not travel with the result.
    stint.freshness = o.telemetry_freshness;
    stint.exit_clock_lower_s = pit.exit_lower_s;
    stint.exit_clock_upper_s = pit.exit_upper_s;
    stint.population_end_clock_s = clock;
    // With the kept laps at capacity, laps of the stint older than the oldest kept may be gone.
    stint.retention_limited = capture.laps.size() >= capture.capacity && capture.laps.front().bounds &&
                              capture.laps.front().bounds->start_lower >= pit.exit_upper_s;
    stint.whole_stint_count_known = !stint.retention_limited;
    stint.eligible_observations = population.eligible_observations;
    stint.official_unknown_observations = population.official_unknown_observations;
    stint.best_s = population.best_observed_seconds;
    stint.mean_s = population.mean_observed_seconds;
    stint.standard_deviation_s = population.observed_standard_deviation_seconds;
    return stint;
}

bool age_readout_lease(live::FreshnessLease& lease, std::uint64_t elapsed_ms) {
    // The addition stops at the largest value: an age 5 below it plus 10 ms stays at the maximum,
    // where a plain sum would wrap to 4 and make an old lease look new.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - lease.age_ms;
    lease.age_ms += elapsed_ms < room ? elapsed_ms : room;
    return lease_current(lease);
}

void age_pit_stint(std::expected<CapturedPitStint, PitStintUnavailable>& stint, std::uint64_t elapsed_ms) {
    // Ages add up, so each call must pass only the time since the previous one. An expired stint
    // is replaced by the reason and its figures are gone, while an earlier reason is left as it
    // was.
    if (stint && !age_readout_lease(stint->freshness, elapsed_ms)) stint = std::unexpected(Unavailable::not_fresh);
}

}  // namespace zv::readout
