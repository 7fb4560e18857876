/*
 * Plays a scripted drive one frame at a time and wraps each frame as an observation for tests.
 * next() moves the shared counters (tick, clock, place in the lap, lap number, lap tracker),
 * make_frame() turns them into a frame, and an optional edit changes it before it is frozen behind
 * a const pointer. Calls such as skip_laps() and hold_official_time() alter that state between
 * frames, so they show in the observation that follows. The free functions dress up a frame or
 * derive a status from the last one.
 */
#include "support/frame_replay.hpp"

#include <chrono>
#include <memory>

#include "live/lap_tracker.hpp"
#include "live/lmu/decode.hpp"

namespace zv::test {

namespace {

live::SessionIdentityDto replay_identity(core::SimulatorKind simulator) {
    const std::string prefix = simulator == core::SimulatorKind::lmu ? "lmu:" : "iracing:";
    return live::SessionIdentityDto{
        .car = live::IdentityPart::known(prefix + "car:12"),
        .variant = live::IdentityPart::unknown(live::IdentityUnknownReason::not_published),
        .track = live::IdentityPart::known(prefix + "track:34"),
        .layout = live::IdentityPart::known(prefix + "layout:56"),
    };
}

}  // namespace

// clock_ is declared before origin_ in the class, so it exists by the time origin_ reads it here.
// Keep that declaration order.
FrameReplay::FrameReplay(FrameReplaySettings settings)
    : settings_(settings), origin_(clock_->monotonic_now()), context_revision_(settings.context_revision) {
    tracker_ = live::new_lap_tracker(0, std::nullopt);
}

live::SinkContext FrameReplay::context() const {
    return live::SinkContext{settings_.generation, context_revision_, settings_.simulator};
}

// Reads the counters and the clock without moving them; next() does the moving. Tick rate and
// frames per lap serve as divisors and must not be zero.
live::LiveFrame FrameReplay::make_frame() {
    live::LiveFrame frame =
        settings_.simulator == core::SimulatorKind::lmu ? live::new_lmu_frame() : live::new_iracing_frame();
    frame.adapter.qualification =
        settings_.qualified_adapter ? live::AdapterQualification::qualified : live::AdapterQualification::pending_windows;
    frame.identity = replay_identity(settings_.simulator);
    frame.continuity_unknown = !settings_.continuity_known;
    frame.coherence = live::GuardState::guard_verified;
    frame.step_observable = true;
    frame.context_id = 7;
    frame.session_unique_id = 1001;
    frame.session_num = 0;
    frame.tick = tick_;
    frame.tick_rate = settings_.tick_rate;
    frame.published_stamp_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_->monotonic_now() - origin_).count());
    // Tick 30 at 60 Hz gives 100.5 s; the cast to double keeps the fraction that integer division
    // would drop.
    const double seconds = 100.0 + static_cast<double>(tick_) / settings_.tick_rate;
    frame.frame_clock = seconds;
    frame.session_time = seconds;
    frame.session_time_check = live::ChannelCheck::valid_f32(static_cast<float>(seconds));
    const float fraction = static_cast<float>(frame_in_lap_) / static_cast<float>(settings_.frames_per_lap);
    frame.lap_fraction = live::ChannelCheck::valid_f32(fraction);
    frame.lap_number = live::ChannelCheck::valid_i32(lap_number_);
    // A lap that brakes over its last third and accelerates out of it.
    const bool braking = fraction > 0.66f;
    // With 20 frames a lap, frame 13 (0.65) still runs at 79 on full throttle, and frame 14 (0.70)
    // drops straight to 40 with the brake on.
    frame.speed = live::ChannelCheck::valid_f32(braking ? 40.0f : 40.0f + 60.0f * fraction);
    frame.brake_ratio = live::ChannelCheck::valid_f32(braking ? 0.8f : 0.0f);
    frame.throttle_ratio = live::ChannelCheck::valid_f32(braking ? 0.1f : 1.0f);
    frame.track_surface_missing = false;
    frame.track_surface = 4;  // on track
    frame.on_track_tag = live::SignalTag::valid;
    frame.on_track = true;
    frame.pit_road_tag = live::SignalTag::valid;
    frame.on_pit_road = false;
    frame.track_name = "Replay Ring";
    frame.car_name = "Replay Car";
    return frame;
}

live::LiveObservation FrameReplay::next(const Edit& edit) {
    if (started_) {
        ++tick_;
        // Whole microseconds: at 60 Hz the step is 16,666, so 60 steps add 999,960 to the stamp
        // while the session time, taken from the tick, grows by a full second.
        clock_->advance(std::chrono::microseconds(1'000'000 / settings_.tick_rate));
        // With 20 frames a lap the 21st call wraps, as the first call moves nothing. That one
        // observation carries fraction 0, lap number 2 and the record of lap 1.
        if (++frame_in_lap_ == settings_.frames_per_lap) {
            frame_in_lap_ = 0;
            ++lap_number_;
            ++tracker_.records_built;
            live::LapRecord record;
            record.ordinal = tracker_.records_built;
            record.start_lap_number = lap_number_ - 1;
            record.lap_number = lap_number_;
            record.origin = live::LapTimeOrigin::native;
            record.seconds = static_cast<double>(settings_.frames_per_lap) / settings_.tick_rate;
            record.missed_ticks = std::uint64_t{0};
            record.pit = live::PitObservation{true, false, 0};
            // The built count has grown by now even if the record is held back. Pending keeps one
            // lap, so a second lap closed during the hold replaces the first.
            if (hold_official_) {
                live::PendingLap waiting;
                waiting.record = std::move(record);
                tracker_.pending = std::move(waiting);
            } else {
                tracker_.last_closed = std::move(record);
            }
        }
    }
    started_ = true;
    ++frames_;
    live::LiveFrame frame = make_frame();
    // The frame is complete here, so an edit can override what the script set. The counters stay
    // as they are, and the next frame follows the script again.
    if (edit) edit(frame);
    ++serial_;
    live::LiveObservation observation{
        .context = context(),
        .serial = serial_,
        .dropped = pending_drops_,
        .starts_run = serial_ == 1,
        .frame = std::make_shared<const live::LiveFrame>(std::move(frame)),
        .tristate_window = std::nullopt,
        .pending_window = {},
        .timing_window = std::nullopt,
        .lap_tracker = tracker_,
    };
    pending_drops_ = 0;
    last_ = observation;
    return observation;
}

// Needs an earlier next(), since last_ is empty until then. Serial, drop count and starts_run come
// back unchanged too.
live::LiveObservation FrameReplay::repeat() const { return *last_; }

// Tick, lap number and serial carry on across the loss, so the first observation afterwards does
// not have starts_run set.
live::SinkContext FrameReplay::lose_source() {
    ++context_revision_;
    live::clear_lap_tracker(tracker_);
    return context();
}

// No record is made and the place in the lap stays. From lap 2 with 1 built, skip_laps(3) gives
// lap 5 with 4 built and last_closed as it was.
void FrameReplay::skip_laps(std::uint32_t laps) {
    tracker_.records_built += laps;
    lap_number_ += static_cast<std::int32_t>(laps);
}

// Releasing leaves the built count alone, because next() raised it when the lap closed. With
// nothing waiting it just ends the hold.
void FrameReplay::hold_official_time(bool hold) {
    hold_official_ = hold;
    if (!hold && tracker_.pending) {
        tracker_.last_closed = std::move(tracker_.pending->record);
        tracker_.pending.reset();
    }
}

// Copies adapter, simulator and stamp as they are now, so edits to those must run first or the
// record no longer matches its frame.
void under_competition_gate(live::LiveFrame& frame) {
    auto block = std::make_shared<live::PerCarBlock>();
    live::PerCarAdapterCopy copy;
    copy.adapter = frame.adapter;
    copy.simulator = frame.simulator();
    copy.stamp_us = frame.published_stamp_us;
    block->adapter_copy = copy;
    block->stamp_us = frame.published_stamp_us;
    block->status_code = 5;
    frame.per_car = block;
}

// Apply after edits to lap or fraction, which it reads: lap 3 at 0.25 gives 2 completed laps and
// 250 m.
void with_player_scoring(live::LiveFrame& frame) {
    constexpr std::uint16_t kPlayerCar = 3;
    constexpr float kTrackMetres = 1000.0f;
    auto block = std::make_shared<live::ScoringBlock>();
    block->session_time = frame.session_time;
    block->session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
    block->track_length_m = live::ChannelCheck::valid_f32(kTrackMetres);
    live::PerCarEntry player;
    player.car_index = kPlayerCar;
    player.is_player = true;
    player.lap_completed = live::ChannelCheck::valid_i32(frame.lap_number.i32() - 1);
    player.lap_distance_m = live::ChannelCheck::valid_f32(frame.lap_fraction.f32() * kTrackMetres);
    live::PerCarEntry other;
    other.car_index = 5;
    other.lap_completed = live::ChannelCheck::valid_i32(0);
    other.lap_distance_m = live::ChannelCheck::valid_f32(10.0f);
    // The player's place in the list (1) differs from its car index (3).
    block->cars = {other, player};
    frame.scoring_block = std::move(block);
    frame.scoring_slot = live::ScoringSlot{kPlayerCar, kPlayerCar, kPlayerCar};
    frame.scoring_stamp_us = frame.published_stamp_us;
}

// The rotation is captured by value, so the edit may outlive this call. The default is 30 / 0.32 =
// 93.75; passing 75 gives a front tread speed of 75 * 0.32 = 24 m/s, 20 percent below the 30 over
// the ground.
FrameReplay::Edit rolling_lmu(float front_rotation) {
    return [front_rotation](live::LiveFrame& f) {
        auto detail = std::make_shared<live::lmu::FrameDetail>();
        for (std::size_t i = 0; i < 4; ++i) {
            auto& wheel = detail->player.wheels[i];
            wheel.rotation = live::ChannelCheck::valid_f32(i < 2 ? front_rotation : 30.0F / 0.32F);
            wheel.lateral_speed = live::ChannelCheck::valid_f32(0.0F);
            wheel.longitudinal_speed = live::ChannelCheck::valid_f32(30.0F);
        }
        live::lmu::attach_detail(f, detail);
        f.speed = live::ChannelCheck::valid_f32(30.0F);
        f.brake_ratio = live::ChannelCheck::valid_f32(0.0F);
        f.throttle_ratio = live::ChannelCheck::valid_f32(0.0F);
    };
}

// Call next() first, as last() is null before that. The context is the replay's current one, so
// after lose_source() the status pairs the new revision with the old frame.
live::LiveStatusDto published_status_of(const FrameReplay& replay, std::uint64_t revision) {
    const live::LiveFrame& frame = *replay.last()->frame;
    const live::SinkContext context = replay.context();
    live::LiveStatusDto status;
    status.state.kind = live::LiveStateKind::active;
    status.generation = context.generation;
    status.context_revision = context.context_revision;
    status.selected_source = context.selected_source;
    status.revision = revision;
    status.quality.continuity_unknown = frame.continuity_unknown;
    status.quality.coherence = frame.coherence;
    if (frame.identity) {
        live::LiveSession session;
        session.identity = *frame.identity;
        session.adapter = frame.adapter;
        session.source_session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
        status.session = session;
    }
    live::LiveFreshness freshness;
    freshness.telemetry.state = live::LeaseState::tracked;
    freshness.telemetry.budget_ms = 1000;
    freshness.scoring = freshness.telemetry;
    status.freshness = freshness;
    return status;
}

}  // namespace zv::test
