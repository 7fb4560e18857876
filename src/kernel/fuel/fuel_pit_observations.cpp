/*
 * Builds one reader's view of fuel and pit data in two stages. It first copies the competition
 * record under its mutex, then checks without the lock that the copy belongs to the given status
 * and is recent enough to report, and derives the tank ratio, the mean consumption and the channel
 * states from it. A failed scope or lease check gives no result at all, while data that has merely
 * aged gives a suspended result whose live values are marked stale and whose past laps and
 * passages remain.
 */
#include "kernel/fuel/fuel_pit_observations.hpp"

#include <cmath>
#include <mutex>

namespace zv::kernel {

namespace {

// What the reader needs of the record, copied under the competition mutex.
struct CompetitionCopy {
    // Empty while the competition has no epoch; the collector then answers none.
    std::optional<ObservationEpoch> epoch;
    live::SharedFrame frame;
    std::uint64_t serial = 0;
    std::vector<CompetitionFuelLap> fuel_laps;
    std::vector<PitPassageRecord> passages;
    std::vector<CompetitionLimitation> limitations;
    CompetitionFuelChange fuel_change;
    std::uint64_t refuel_count = 0;
    std::uint64_t anchor_loss_count = 0;
};

// The lock covers the copying alone, so the thread that feeds the competition does not wait for
// the calculations.
CompetitionCopy copy_competition(SharedLiveCompetition& competition) {
    const std::scoped_lock lock(competition.mutex);
    const LiveCompetitionState& state = competition.state;
    return CompetitionCopy{state.epoch,
                           state.latest,
                           state.latest_serial,
                           state.record.fuel_laps.laps(),
                           pit_passages_of(state),
                           state.record.limitations.codes(),
                           state.record.fuel_change,
                           state.record.refuel_count,
                           state.record.anchor_loss_count};
}

// Epoch, simulator, continuity, coherence, identity and adapter must all agree. The status and the
// record are read at different moments, so without this a status could be paired with a frame of
// another session.
bool status_scope_matches(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                          const ObservationEpoch& epoch) {
    const ObservationEpoch wanted{status.generation, status.context_revision, simulator_byte(status.selected_source)};
    if (epoch != wanted || frame.simulator() != status.selected_source) return false;
    if (status.quality.continuity_unknown != frame.continuity_unknown || status.quality.coherence != frame.coherence) {
        return false;
    }
    // A status without a session matches only a frame without an identity; one side alone having
    // it is a mismatch.
    if (!status.session) return !frame.identity;
    return frame.identity && *frame.identity == status.session->identity && frame.adapter == status.session->adapter;
}

// Both ends of the range are accepted, so an empty tank reads as 0 litres and not as missing.
std::optional<float> fuel_reading(const live::ChannelCheck& check) {
    if (!check.is_usable()) return std::nullopt;
    const float litres = check.f32();
    if (!std::isfinite(litres) || litres < 0.0F || litres > static_cast<float>(kCompetitionMaxFuelLitres)) {
        return std::nullopt;
    }
    return litres;
}

// The reason is a filler that readers ignore while a value is present.
FuelEstimate derived_estimate(double value) { return FuelEstimate{value, CompetitionLimitation::InsufficientObservations}; }

FuelEstimate unavailable_estimate(CompetitionLimitation reason) { return FuelEstimate{std::nullopt, reason}; }

// An unknown tag gives an absent channel, never "not in the pit lane". Stale outranks derived in
// the status, but `derived_origin` still tells where the value came from.
live::LiveChannelValue pit_lane_channel(const live::LiveFrame& frame, bool stale) {
    live::LiveChannelValue out;
    if (frame.pit_road_tag == live::SignalTag::unknown) {
        out.status = live::ChannelStatus::absent;
        out.reason = live::ChannelIssue::not_published;
        return out;
    }
    const bool derived = frame.pit_road_tag == live::SignalTag::usable;
    out.value = frame.on_pit_road ? 1.0 : 0.0;
    out.derived_origin = derived;
    out.status = stale ? live::ChannelStatus::stale : derived ? live::ChannelStatus::derived : live::ChannelStatus::measured;
    return out;
}

std::optional<FuelPitSessionLimits> session_limits_of(const live::LiveFrame& frame, bool stale) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing || frame.simulator() != live::SimulatorKind::iracing) return std::nullopt;
    const live::SessionClock& clock = iracing->session_clock;
    return FuelPitSessionLimits{clock.time_total,
                                clock.time_remaining,
                                clock.laps_total,
                                clock.laps_remaining,
                                live::channel_of(clock.pit_service_flags, clock.pit_service_flags.bits(), stale),
                                live::channel_of(clock.pitstop_active, clock.pitstop_active.bits(), stale)};
}

}  // namespace

std::optional<FuelPitObservations> collect_fuel_pit_observations(SharedLiveCompetition& competition,
                                                                 const live::LiveStatusDto& status,
                                                                 std::uint64_t now_us) {
    // Everything below reads this one copy, so the frame, the laps and the counters belong to the
    // same moment.
    const CompetitionCopy copy = copy_competition(competition);
    if (!copy.frame || !copy.epoch || !status_scope_matches(status, *copy.frame, *copy.epoch)) return std::nullopt;
    const live::LiveFrame& frame = *copy.frame;
    // Also keeps the unsigned subtraction for the age below from wrapping around.
    if (frame.published_stamp_us > now_us) return std::nullopt;
    if (!status.freshness) return std::nullopt;
    const live::FreshnessLease& telemetry_lease = status.freshness->telemetry;
    if (telemetry_lease.state != live::LeaseState::tracked || telemetry_lease.expired) return std::nullopt;

    FuelPitObservations out;
    out.sim = status.selected_source;
    out.generation = status.generation;
    out.context_revision = status.context_revision;
    out.snapshot_revision = status.revision;
    out.adapter = frame.adapter;
    out.continuity_unknown = frame.continuity_unknown;
    out.coherence = frame.coherence;
    out.source_session = status.session;

    // Rounds up to whole milliseconds: 1000 us gives 1 and 1001 us gives 2, so a frame just past
    // its budget already counts as too old.
    const std::uint64_t age_ms = (now_us - frame.published_stamp_us + 999) / 1000;
    const std::uint64_t max_age_ms = telemetry_lease.budget_ms;
    const bool session_stale = status.state.kind != live::LiveStateKind::active;
    // Either cause is enough: a frame older than its budget, or a live state other than active.
    out.suspended = age_ms > max_age_ms || session_stale;
    out.telemetry_freshness = telemetry_lease;
    // The lease was filled in when the status was made; age and expiry are set again for `now_us`.
    out.telemetry_freshness.age_ms = age_ms;
    out.telemetry_freshness.expired = age_ms > max_age_ms;
    out.session_freshness = status.freshness->scoring;

    out.limitations = copy.limitations;
    if (out.suspended) out.limitations.push_back(CompetitionLimitation::SourceStale);
    // While suspended, staleness replaces the more specific reason.
    const auto suspended_or = [&](CompetitionLimitation reason) {
        return unavailable_estimate(out.suspended ? CompetitionLimitation::SourceStale : reason);
    };

    out.current_litres = live::f32_channel(frame.fuel_amount, out.suspended);
    out.capacity_litres = live::f32_channel(frame.fuel_capacity, out.suspended);
    out.virtual_energy_ratio = live::f32_channel(frame.virtual_energy_ratio, out.suspended);
    out.current_fuel = fuel_reading(frame.fuel_amount);
    out.tank_capacity = fuel_reading(frame.fuel_capacity);
    out.tank_fill_ratio = suspended_or(CompetitionLimitation::ChannelUnavailable);
    // 45 litres in a tank of 90 give 0.5. A zero capacity, or one below the current fuel, leaves
    // the ratio unavailable, so it stays within 0 to 1.
    if (!out.suspended && out.current_fuel && out.tank_capacity && *out.tank_capacity > 0.0F &&
        *out.tank_capacity >= *out.current_fuel) {
        out.tank_fill_ratio = derived_estimate(static_cast<double>(*out.current_fuel) / *out.tank_capacity);
    }
    out.adjacent_observed_decrease = suspended_or(CompetitionLimitation::ChannelUnavailable);
    if (!out.suspended && copy.fuel_change.finite) {
        out.adjacent_observed_decrease = derived_estimate(copy.fuel_change.litres);
    }

    // Filled even while suspended, because closed laps do not age with the frame.
    for (const CompetitionFuelLap& lap : copy.fuel_laps) {
        NativeFuelWindow window;
        window.lap_counter = lap.lap;
        window.population = lap.method;
        window.observed_samples = lap.frames;
        window.consumed_litres = derived_estimate(lap.consumed_l);
        window.start_fuel_litres = lap.start_fuel_l;
        window.end_fuel_litres = lap.end_fuel_l;
        window.snapshot_revision = status.revision;
        out.windows.push_back(window);
    }
    out.mean_consumption = suspended_or(CompetitionLimitation::InsufficientObservations);
    // One lap is not enough for a mean; laps of 2.8 and 3.0 litres give 2.9. Reading the values
    // unchecked relies on the loop above, which gives every window a derived value.
    if (!out.suspended && out.windows.size() >= 2) {
        double sum = 0.0;
        for (const NativeFuelWindow& window : out.windows) sum += *window.consumed_litres.value;
        const double mean = sum / static_cast<double>(out.windows.size());
        if (std::isfinite(mean)) out.mean_consumption = derived_estimate(mean);
    }
    out.observed_fuel_increases = copy.refuel_count;

    out.pit_current = pit_lane_channel(frame, out.suspended);
    out.pit_passages = copy.passages;
    out.interrupted_windows = copy.anchor_loss_count;
    out.session_limits = session_limits_of(frame, out.suspended);
    return out;
}

}  // namespace zv::kernel
