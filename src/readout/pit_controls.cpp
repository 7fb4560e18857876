/*
 * Turns a live status and its newest frame into one observation of the pit controls. The status's
 * telemetry lease is classed first, and channel values are read only when that class is fresh and
 * the frame matches the status's iRacing session. Otherwise the observation goes back early with
 * its revisions, class and any lease times, and the control fields keep their absent defaults.
 * Each later group of fields is filled independently, so one unusable channel does not blank the
 * others.
 */
#include "readout/pit_controls.hpp"

#include <cmath>

#include "live/frame_readings.hpp"

namespace zv::readout {

namespace {

constexpr double kMaxRpm = 30000.0;
constexpr std::uint32_t kMaxServiceFlags = 128;
constexpr std::uint32_t kMaxFillFlags = 512;
constexpr std::uint32_t kFuelFillBit = 4;

// An unusable channel gives 0.0 and invalid, while a usable one outside its range keeps its value
// but is marked invalid.
MeasuredControl measured(std::string_view unit, const live::ChannelCheck& check, bool in_range) {
    const double value = check.f32();
    return MeasuredControl{unit, check.is_usable() ? value : 0.0, check.is_usable() && std::isfinite(value) && in_range};
}

std::uint8_t classify(const live::LiveStatusDto& status, std::optional<ControlFreshness>& freshness) {
    const bool stale_source = status.state.kind == live::LiveStateKind::stale;
    if (!status.freshness || status.freshness->telemetry.state == live::LeaseState::no_lease) {
        return stale_source ? kControlsStale : kControlsUndetermined;
    }
    const live::FreshnessLease& lease = status.freshness->telemetry;
    const bool unflagged = !lease.expired;
    // Set before the remaining checks, so a stale or undetermined result can still carry the
    // lease's age and budget.
    freshness = ControlFreshness{unflagged, lease.age_ms, lease.budget_ms};
    if (status.state.kind != live::LiveStateKind::active) return stale_source ? kControlsStale : kControlsUndetermined;
    if (!unflagged) return kControlsUndetermined;
    // The budget itself is already too old: with a budget of 1000 ms, an age of 999 is fresh and
    // 1000 is stale.
    return lease.state == live::LeaseState::tracked && lease.age_ms < lease.budget_ms ? kControlsFresh : kControlsStale;
}

// The frame is the status's own: an iRacing source of the same session, read
// coherently and without a break in continuity.
bool frame_of_status(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    return frame.simulator() == live::SimulatorKind::iracing && status.selected_source == live::SimulatorKind::iracing &&
           status.session && status.session->sim == live::SimulatorKind::iracing &&
           live::readings_from(frame, live::SimulatorKind::iracing) &&
           !frame.continuity_unknown && frame.coherence == live::GuardState::guard_verified &&
           !status.quality.continuity_unknown && frame.session_unique_id == status.session->source_session_key.unique_id &&
           frame.session_num == status.session->source_session_key.session_num;
}

}  // namespace

PitControlObservation observe_pit_controls(const live::LiveStatusDto& status, const live::LiveFrame* frame,
                                           std::uint64_t value) {
    PitControlObservation out;
    out.generation = status.generation;
    out.context_revision = status.context_revision;
    out.value = value;
    out.frame_class = classify(status, out.freshness);
    // The null test must precede `frame_of_status`, which takes the frame by reference; below this
    // line the frame is known to exist.
    if (out.frame_class != kControlsFresh || !frame || !frame_of_status(status, *frame)) return out;

    const live::FrameReadings& readings = *frame->readings;
    PitControlChannels channels;
    const live::ChannelCheck& rpm = readings.rpm;
    channels[0] = measured("rpm", rpm, rpm.f32() >= 0.0f && rpm.f32() <= kMaxRpm);
    // The settings fill slots 1 onwards, between engine speed in slot 0 and pit fuel in slot 6,
    // the slot the fuel readback takes.
    for (std::size_t i = 0; i < live::kCarSettings; ++i) channels[i + 1] = measured("setting", readings.car_settings[i], true);
    const live::ChannelCheck& fuel = readings.pit_fuel_litres;
    channels[6] = measured("L", fuel, fuel.f32() >= 0.0f);
    out.channels = channels;

    const live::ChannelCheck& flags = readings.session_clock.pit_service_flags;
    // Below 128 the flags fit a byte and cannot collide with the absent mark 255. For example, 80
    // sets services[4] and, since 80 >> 6 is 1, `higher_service_bits`.
    if (flags.is_usable() && flags.u32() < kMaxServiceFlags) {
        out.service_flags = static_cast<std::uint8_t>(flags.u32());
        for (std::size_t bit = 0; bit < out.services.size(); ++bit) out.services[bit] = (flags.u32() >> bit) & 1U;
        out.higher_service_bits = (flags.u32() >> out.services.size()) != 0;
    }
    // This limit is wider, so 144 leaves `service_flags` absent yet still yields a fill request:
    // 144 >> 4 is 9, whose low bit is 1.
    if (flags.is_usable() && flags.u32() < kMaxFillFlags) {
        out.fuel_fill_requested = static_cast<std::uint8_t>((flags.u32() >> kFuelFillBit) & 1U);
    }
    const live::ChannelCheck& status_code = readings.session_clock.pit_service_status;
    // The range test keeps the narrowing to a byte from wrapping a negative or larger code into
    // another one.
    if (status_code.is_usable() && status_code.i32() >= 0 && status_code.i32() <= 255) {
        out.service_status = static_cast<std::uint8_t>(status_code.i32());
    }
    return out;
}

}  // namespace zv::readout
