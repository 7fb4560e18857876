/*
 * Decides whether a pit fuel request has shown up in the simulator's telemetry, and whether the
 * views built on pit data still hold. Status, frame and observations are first cross-checked for
 * session, adapter and freshness, and a failed check gives an empty result instead of a partial
 * one. Records keep the key and values they were built from, and the `_holds` functions read
 * everything again and compare. A pending readback moves once from pending to confirmed, timed out
 * or abandoned; it is shared, so its state is changed under its lock and matched to a view by
 * stamp.
 */
#include "readout/pit_readback.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "live/adapters.hpp"
#include "live/frame_readings.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::readout {

namespace {

constexpr std::uint32_t kReadbackFuelFillBit = 4;
constexpr std::uint64_t kReadbackSessionAgeMs = 19'999;
// The largest 32-bit unsigned value, which bounds the cast in `readback_flags`.
constexpr double kReadbackMaxFlags = 4294967295.0;

bool readback_sound(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    return !status.quality.continuity_unknown && status.quality.coherence == live::GuardState::guard_verified &&
           !frame.continuity_unknown && frame.coherence == live::GuardState::guard_verified;
}

// The iRacing session of `status`, on its reviewed adapter, with its own frame.
std::optional<ViewFrameKey> readback_iracing_key(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    auto key = view_frame_key(status, frame);
    if (!key || key->sim != live::SimulatorKind::iracing || !live::is_reviewed_adapter(key->adapter, key->sim) ||
        !readback_sound(status, frame)) {
        return std::nullopt;
    }
    return key;
}

// Clamped because the subtraction is unsigned and would wrap: a budget of 500 with age 200 leaves
// 300, and with age 600 leaves 0.
std::uint64_t lease_left_ms(const live::FreshnessLease& lease) {
    return lease.budget_ms > lease.age_ms ? lease.budget_ms - lease.age_ms : 0;
}

// Flag words arrive as floating-point values. Converting a NaN, negative or too large number to an
// unsigned integer is undefined, so these are refused before the cast; a fraction is cut off.
std::optional<std::uint32_t> readback_flags(const live::LiveChannelValue& channel) {
    if (!channel_usable(channel) || !std::isfinite(channel.value) || channel.value < 0.0 ||
        channel.value > kReadbackMaxFlags) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(channel.value);
}

}  // namespace

// Gathers what a pending readback is judged against, or nothing when any required source is absent
// or not current. `controls` should come from the same status and frame, since its fuel channel is
// stored beside their key and tick.
std::optional<FuelReadbackContext> fuel_readback_context(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                         const kernel::FuelPitObservations* observations,
                                                         const PitControlObservation& controls,
                                                         core::MonotonicTime now) {
    if (controls.frame_class != kControlsFresh || !controls.freshness || !controls.channels || !status.freshness ||
        !lease_current(status.freshness->scoring) || !lease_current(status.freshness->telemetry)) {
        return std::nullopt;
    }
    if (!frame.fuel_amount.is_usable() || !std::isfinite(frame.fuel_amount.f32()) || !observations ||
        !observations->current_fuel) {
        return std::nullopt;
    }
    const auto key = view_frame_key(status, frame);
    if (!key || !observations_belong_to(*observations, status) || !observations->session_limits ||
        !frame.session_time) {
        return std::nullopt;
    }
    // The context lasts only as long as the lease that runs out first: with 300 ms left on scoring
    // and 120 ms on telemetry, the deadline is 120 ms from now.
    const std::uint64_t left_ms =
        std::min(lease_left_ms(status.freshness->scoring), lease_left_ms(status.freshness->telemetry));
    FuelReadbackContext context;
    context.key = *key;
    context.max_laps = observations->session_limits->max_laps;
    context.laps_remaining = observations->session_limits->laps_remaining;
    // An unusable lap count becomes 0 instead of refusing the context, unlike the fuel amount and
    // session time above.
    context.laps_completed = frame.laps_completed.is_usable() ? frame.laps_completed.u32() : 0;
    context.tick = frame.tick;
    context.stamp_us = frame.published_stamp_us;
    context.session_time = *frame.session_time;
    context.fuel_level = frame.fuel_amount.f32();
    // Copied with its `valid` mark, which may be false; `observe_control_readback` tests it before
    // comparing.
    context.pit_fuel = (*controls.channels)[6];
    context.fuel_fill_requested = controls.fuel_fill_requested;
    context.deadline = now + std::chrono::milliseconds(left_ms);
    return context;
}

// Combines flags and current fuel from the observations with the pit fuel amount from the frame.
// Both must belong to the same iRacing session and adapter, or the result would mix two sources.
std::optional<PitServiceObservation> pit_service_observation(const live::LiveStatusDto& status,
                                                             const live::LiveFrame& frame,
                                                             const kernel::FuelPitObservations* observations) {
    if (!observations || !view_lease_fresh(observations->telemetry_freshness)) return std::nullopt;
    const kernel::FuelPitObservations& o = *observations;
    const auto key = readback_iracing_key(status, frame);
    if (!key || o.adapter != key->adapter || o.sim != key->sim || !observations_belong_to(o, status) ||
        !o.session_limits) {
        return std::nullopt;
    }
    const auto flags = readback_flags(o.session_limits->pit_service_requested_flags);
    const auto active = readback_flags(o.session_limits->pit_service_active);
    // Both words are required, so an unreadable one gives no observation instead of reading as
    // "not requested" or "not active".
    if (!flags || !active) return std::nullopt;
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!o.current_fuel || !std::isfinite(*o.current_fuel) || *o.current_fuel < 0.0F || !iracing) {
        return std::nullopt;
    }
    const live::ChannelCheck pit_fuel = iracing->pit_fuel_litres;
    if (!pit_fuel.is_usable() || !std::isfinite(pit_fuel.f32()) || pit_fuel.f32() < 0.0F) return std::nullopt;
    // Fuel fill is one bit of the request word, so 16 and 48 both set it and 32 does not, whereas
    // a non-zero active word of any value counts as active.
    return PitServiceObservation{o.generation,
                                 o.context_revision,
                                 o.snapshot_revision,
                                 *o.current_fuel,
                                 pit_fuel.f32(),
                                 ((*flags >> kReadbackFuelFillBit) & 1U) != 0,
                                 *active != 0,
                                 o.telemetry_freshness.age_ms};
}

// Current fuel, snapshot revision and lease age are not compared, so a change in those alone does
// not end a published view. The pit fuel amount is compared exactly, without a tolerance.
bool pit_service_matches(const PitServiceObservation& published, const PitServiceObservation& now) {
    return published.generation == now.generation && published.context_revision == now.context_revision &&
           published.pit_fuel_litres == now.pit_fuel_litres && published.fuel_fill == now.fuel_fill &&
           published.service_active == now.service_active;
}

// Advances the readback by one frame. The caller must hold the lock that guards it, as
// `readback_is_current` does.
ReadbackState observe_control_readback(PendingReadback& readback, const std::optional<FuelReadbackContext>& context,
                                       core::MonotonicTime now) {
    // A finished state is final: later frames cannot revive a timed-out readback or undo a
    // confirmed one.
    if (readback.finished()) return readback.state;
    // The deadline comes before the value, so an amount that first matches at the deadline itself
    // counts as timed out.
    if (now >= readback.deadline) {
        readback.state = ReadbackState::timed_out;
        return readback.state;
    }
    // No context means this frame cannot tell, so the readback stays pending until a usable frame
    // or the deadline.
    if (!context) return readback.state;
    if (context->key != readback.key) {
        readback.state = ReadbackState::abandoned;
        return readback.state;
    }
    const MeasuredControl& shown = context->pit_fuel;
    // The tolerance is inclusive. With 40 litres expected and a tolerance of 0.5, 39.6 confirms,
    // while 39.4 leaves the readback pending for the next frame.
    if (shown.valid && std::abs(shown.value - readback.expected_litres) <= readback.tolerance) {
        readback.state = ReadbackState::confirmed;
        readback.confirmed = now;
    }
    return readback.state;
}

// Builds the record that `pit_service_holds` later tests, from the same key, gate and observation
// calls, so a record is made only from inputs that would pass those checks.
std::optional<PitServiceViewRecord> pit_service_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                       const kernel::FuelPitObservations* observations,
                                                       ViewDeadlines deadlines) {
    const auto key = view_frame_key(status, frame);
    auto observation = pit_service_observation(status, frame, observations);
    if (!key || !observation || !view_frame_gate(status, frame)) return std::nullopt;
    return PitServiceViewRecord{deadlines, *key, *observation};
}

bool pit_service_holds(const PitServiceViewRecord& record, const live::LiveStatusDto& status,
                       const live::LiveFrame& frame, const kernel::FuelPitObservations* observations) {
    const auto key = view_frame_key(status, frame);
    // The key is compared before the values, because another session could show the same pit fuel
    // and flags.
    if (!key || *key != record.key || !view_frame_gate(status, frame)) return false;
    const auto now = pit_service_observation(status, frame, observations);
    return now && pit_service_matches(record.observation, *now);
}

std::optional<FuelPitReading> fuel_pit_reading(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                               const kernel::FuelPitObservations& o) {
    // `status.session` is dereferenced only after the first two tests pass, so keep them in front.
    if (!view_frame_gate(status, frame) || !observations_belong_to(o, status) || o.adapter != status.session->adapter ||
        !view_lease_fresh(o.telemetry_freshness) || o.session_freshness.state != live::LeaseState::tracked ||
        o.session_freshness.expired || o.session_freshness.age_ms > kReadbackSessionAgeMs) {
        return std::nullopt;
    }
    // The observed fuel is the live one: both there, and equal, or neither.
    const bool live_fuel = status.channels && channel_usable(status.channels->fuel_litres);
    // The live value is narrowed to float before the exact comparison; 12.3 held as a double
    // differs from 12.3 held as a float, so equal readings would otherwise be taken as different.
    if (live_fuel != o.current_fuel.has_value() ||
        (live_fuel && static_cast<float>(status.channels->fuel_litres.value) != *o.current_fuel)) {
        return std::nullopt;
    }
    // The reading starts without a last visit, and with no passages it is returned that way,
    // skipping the track position and scoring checks.
    FuelPitReading reading{o.generation, o.context_revision, o.pit_passages.size(), std::nullopt, o.pit_current};
    if (!o.pit_passages.empty()) {
        // A pit visit is only vouched for while the car's place on track is
        // known and the scoring it was seen in is fresh.
        const bool placed = !frame.track_surface_missing && (frame.track_surface == 4 || frame.track_surface == 1);
        if (!placed || !channel_usable(o.pit_current) || !view_lease_fresh(status.freshness->scoring)) {
            return std::nullopt;
        }
        reading.last_visit = o.pit_passages.back();
    }
    return reading;
}

// A record that holds no reading stays valid as long as one can be taken now; otherwise the new
// reading must equal the stored one in full.
bool fuel_observation_holds(const FuelObservationViewRecord& record, const live::LiveStatusDto& status,
                            const live::LiveFrame& frame, const kernel::FuelPitObservations* observations) {
    if (!observations) return false;
    const auto now = fuel_pit_reading(status, frame, *observations);
    return now && (!record.reading || *record.reading == *now);
}

// Besides answering, this changes state: it can time out the shared readback and finish the view's
// request for good.
bool readback_is_fresh(ReadbackViewRecord& record, core::MonotonicTime now) {
    if (!record.readback) return false;
    // `request_finished` works as a latch: once set, the view is not fresh again, whatever its
    // deadlines say.
    const bool view_fresh = deadlines_hold(record.deadlines, now) && !record.request_finished->load();
    bool fresh = false;
    {
        const std::scoped_lock guard(record.readback->lock);
        std::optional<PendingReadback>& pending = record.readback->pending;
        // The stamp ties the view to its own readback. When a newer one has taken the slot, this
        // view leaves it alone and is reported as not fresh.
        if (pending && pending->stamp == record.stamp) {
            // Written to the shared state, so others reading this readback also see the timeout,
            // even if no further frame arrives.
            if (!pending->finished() && now >= pending->deadline) pending->state = ReadbackState::timed_out;
            // A confirmed readback remains fresh past its own deadline, for as long as the view's
            // deadlines hold.
            fresh = view_fresh && (!pending->finished() || pending->state == ReadbackState::confirmed);
        }
    }
    // A view whose readback was replaced or ended unconfirmed, or that ran out
    // itself, can never be current again; the readback's own fate is decided
    // by its deadline and the frames, not by the call-out that waits on it.
    if (!fresh) record.request_finished->store(true);
    return fresh;
}

bool readback_is_current(ReadbackViewRecord& record, const live::LiveStatusDto& status, const live::LiveFrame& frame,
                         const kernel::FuelPitObservations* observations, core::MonotonicTime now) {
    // Called before the lock is taken below, because it takes the same lock itself.
    if (!readback_is_fresh(record, now)) return false;
    // Another session, or no live iRacing session at all: the request is gone.
    const auto key = view_frame_key(status, frame);
    const bool same_request = key && *key == record.key && key->sim == live::SimulatorKind::iracing;
    std::optional<FuelReadbackContext> context;
    // The context is built outside the lock, which then covers only the state change; for a
    // different session it stays empty.
    if (same_request) {
        context = fuel_readback_context(status, frame, observations, observe_pit_controls(status, &frame, record.stamp),
                                        now);
    }
    // This default also covers a readback replaced between the two locked sections: the view's
    // request is then finished below.
    ReadbackState state = ReadbackState::abandoned;
    {
        const std::scoped_lock guard(record.readback->lock);
        std::optional<PendingReadback>& pending = record.readback->pending;
        // Replaced since the freshness check: this view's readback is no longer the pending one.
        if (pending && pending->stamp == record.stamp) {
            // Marked before the call below, which returns a finished state unchanged; with an
            // empty context alone the readback would stay pending until its deadline.
            if (!same_request && !pending->finished()) pending->state = ReadbackState::abandoned;
            state = observe_control_readback(*pending, context, now);
        }
    }
    if (state == ReadbackState::confirmed) return true;
    // Not yet shown by the simulator: the call-out waits; the readback goes on.
    if (state == ReadbackState::pending) return false;
    // Only timed-out and abandoned states get here, and the latch makes later freshness checks
    // fail as well.
    record.request_finished->store(true);
    return false;
}

}  // namespace zv::readout
