#pragma once

// A frame that passes every iRacing gate, for tests to break one field at a time.

#include <memory>

#include "live/frame.hpp"

namespace zv::live::testing {

inline constexpr std::uint64_t kStampUs = 5'000'000;

inline std::shared_ptr<PerCarBlock> clean_per_car(const AdapterDto& adapter, std::uint8_t status_code) {
    auto block = std::make_shared<PerCarBlock>();
    block->adapter_copy = PerCarAdapterCopy{adapter, SimulatorKind::iracing, kStampUs, false, {1, 2, 3}, 3};
    block->stamp_us = kStampUs;
    block->key_bytes = {1, 2, 3};
    block->status_code = status_code;
    block->player_row_present = true;
    block->player_row_bits = 0x2;  // on track, not in the pit bit
    return block;
}

inline LiveFrame clean_iracing_frame() {
    LiveFrame f = new_iracing_frame();
    f.identity = SessionIdentityDto{IdentityPart::known("iracing:car:77"), IdentityPart::unknown({}),
                                    IdentityPart::known("iracing:track:12"), IdentityPart::unknown({})};
    f.identity_echo = "iracing:car:77";
    f.scoring_slot = ScoringSlot{4, 4, 4};
    f.coherence = GuardState::guard_verified;
    f.continuity_unknown = false;
    f.replay_unknown = false;
    f.replay_playing = false;
    f.on_track_tag = SignalTag::valid;
    f.on_track = true;
    f.pit_road_tag = SignalTag::valid;
    f.on_pit_road = false;
    f.session_time = 120.5;
    f.frame_clock = 120.5;
    f.session_time_check = ChannelCheck::valid_f32(120.5f);
    f.session_unique_id = 900;
    f.session_num = 2;
    f.context_id = 1;
    f.tick = 100;
    f.read_stamp_us = kStampUs - 1000;
    f.published_stamp_us = kStampUs;
    f.speed = ChannelCheck::valid_f32(40.0f);
    f.class_position = ChannelCheck::valid_u32(3);
    f.laps_completed = ChannelCheck::valid_u32(5);
    f.lap_number = ChannelCheck::valid_i32(6);
    f.lap_fraction = ChannelCheck::valid_f32(0.25f);
    f.per_car = clean_per_car(f.adapter, 5);
    return f;
}

// A frame that passes every iRacing gate, stamped so far ahead of the live
// clock that it never ages: the live state stays active and fresh.
inline LiveFrame lasting_iracing_frame() {
    constexpr std::uint64_t kFarAheadUs = std::uint64_t{1} << 60;
    LiveFrame frame = clean_iracing_frame();
    frame.read_stamp_us = kFarAheadUs - 1000;
    frame.published_stamp_us = kFarAheadUs;
    frame.per_car.reset();
    return frame;
}

}  // namespace zv::live::testing
