#pragma once

// A live iRacing frame that passes every timing gate, with the active status
// it was published with: what the frame-based call-out views are published
// from and checked against, for tests to break one field at a time.

#include <memory>

#include "frame_result_fixtures.hpp"
#include "live/frame.hpp"
#include "live/gates.hpp"
#include "readout/callout_views.hpp"

namespace zv::readout::callout_fixtures {

inline constexpr std::uint64_t kFrameStampUs = 5'000'000;

struct LivePair {
    live::LiveStatusDto status = frame_fixtures::active_status();
    live::LiveFrame frame = live::new_iracing_frame();

    LivePair() {
        live::LiveFrame& f = frame;
        f.identity = status.session->identity;
        f.identity_echo = status.session->identity.car.key;
        f.adapter = status.session->adapter;
        f.scoring_slot = live::ScoringSlot{4, 4, 4};
        f.coherence = live::GuardState::guard_verified;
        f.continuity_unknown = false;
        f.replay_unknown = false;
        f.replay_playing = false;
        f.on_track_tag = live::SignalTag::valid;
        f.on_track = true;
        f.pit_road_tag = live::SignalTag::valid;
        f.on_pit_road = false;
        f.session_time = 120.5;
        f.frame_clock = 120.5;
        f.session_time_check = live::ChannelCheck::valid_f32(120.5f);
        f.session_unique_id = status.session->source_session_key.unique_id;
        f.session_num = status.session->source_session_key.session_num;
        f.context_id = 1;
        f.tick = 100;
        f.read_stamp_us = kFrameStampUs - 1000;
        f.published_stamp_us = kFrameStampUs;
        f.speed = live::ChannelCheck::valid_f32(40.0f);
        f.class_position = live::ChannelCheck::valid_u32(3);
        f.laps_completed = live::ChannelCheck::valid_u32(5);
        f.lap_number = live::ChannelCheck::valid_i32(6);
        f.lap_fraction = live::ChannelCheck::valid_f32(0.25f);
        auto block = std::make_shared<live::PerCarBlock>();
        block->adapter_copy =
            live::PerCarAdapterCopy{f.adapter, live::SimulatorKind::iracing, kFrameStampUs, false, {1, 2, 3}, 3};
        block->stamp_us = kFrameStampUs;
        block->key_bytes = {1, 2, 3};
        block->status_code = 5;  // on track
        block->player_row_present = true;
        block->player_row_bits = 0x2;
        f.per_car = block;
    }

    // The next sample of the same session: later tick, stamp and clock.
    void advance(double seconds = 0.05) {
        frame.tick += 1;
        frame.read_stamp_us = *frame.read_stamp_us + static_cast<std::uint64_t>(seconds * 1e6);
        frame.published_stamp_us += static_cast<std::uint64_t>(seconds * 1e6);
        *frame.session_time += seconds;
        frame.frame_clock = *frame.session_time;
        frame.session_time_check = live::ChannelCheck::valid_f32(static_cast<float>(*frame.session_time));
        auto block = std::make_shared<live::PerCarBlock>(*frame.per_car);
        block->stamp_us = frame.published_stamp_us;
        block->adapter_copy->stamp_us = frame.published_stamp_us;
        frame.per_car = block;
    }
};

// Views published at `start`, fresh for `first` (and at most `second`).
inline ViewDeadlines view_window(core::MonotonicTime start, std::chrono::milliseconds first,
                                 std::chrono::milliseconds second) {
    ViewDeadlines d;
    d.start = start;
    d.first = start + first;
    d.second = start + second;
    return d;
}

// A call-out handed to the voice host, deliverable until `deadline`.
inline std::shared_ptr<const CalloutDelivery> delivery_until(core::MonotonicTime deadline) {
    auto d = std::make_shared<CalloutDelivery>();
    d->id = "v";
    d->deadline = deadline;
    return d;
}

}  // namespace zv::readout::callout_fixtures
