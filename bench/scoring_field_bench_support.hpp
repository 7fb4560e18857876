#pragma once

// The scoring block the kernel benchmarks replay with every frame: 60 cars on a
// 4,000 m track, the player first.

#include <cstdint>
#include <memory>

#include "live/frame.hpp"

namespace zv::bench {

inline std::shared_ptr<const live::ScoringBlock> sixty_car_field() {
    auto block = std::make_shared<live::ScoringBlock>();
    block->session_time = 100.0;
    block->track_length_m = live::ChannelCheck::valid_f32(4'000.0f);
    for (std::uint16_t car = 0; car < 60; ++car) {
        live::PerCarEntry entry;
        entry.car_index = car;
        entry.lap_distance_m = live::ChannelCheck::valid_f32(100.0f * car);
        entry.position = live::ChannelCheck::valid_u32(car + 1U);
        entry.is_player = car == 0;
        block->cars.push_back(entry);
        block->lap_fractions.push_back(live::ChannelCheck::valid_f32(0.01f * car));
    }
    return block;
}

}  // namespace zv::bench
