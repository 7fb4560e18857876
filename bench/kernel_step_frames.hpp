#pragma once

// The frames the kernel step is timed on: replayed laps of frames that carry a
// 60-car scoring block with the track length, and the kernel's step over them
// one frame at a time, as its worker applies them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kernel/kernel_step.hpp"
#include "live/lmu/decode.hpp"
#include "scoring_field_bench_support.hpp"
#include "support/frame_replay.hpp"

namespace zv::bench {

inline constexpr int kKernelStepFrames = 6'000;

// Each wheel turning with the car on a 0.32 m radius, as Le Mans Ultimate publishes them.
inline void roll_wheels(live::LiveFrame& frame) {
    auto detail = std::make_shared<live::lmu::FrameDetail>();
    const float speed = frame.speed.f32();
    for (auto& wheel : detail->player.wheels) {
        wheel.rotation = live::ChannelCheck::valid_f32(speed / 0.32F);
        wheel.lateral_speed = live::ChannelCheck::valid_f32(0.5F);
        wheel.longitudinal_speed = live::ChannelCheck::valid_f32(speed);
    }
    live::lmu::attach_detail(frame, std::move(detail));
}

// Laps of 600 frames (10 s at 60 Hz), so a lap is closed, finished and
// retained every 600 steps. Le Mans Ultimate's frames carry wheel readings,
// so the overlay trace state runs the wheel slip on each of them.
inline std::vector<live::SinkMessage> kernel_step_frames(core::SimulatorKind simulator = core::SimulatorKind::iracing) {
    const auto field = sixty_car_field();
    test::FrameReplaySettings settings;
    settings.simulator = simulator;
    settings.frames_per_lap = 600;
    test::FrameReplay replay(settings);
    std::vector<live::SinkMessage> messages;
    messages.reserve(kKernelStepFrames);
    for (int i = 0; i < kKernelStepFrames; ++i) {
        messages.emplace_back(replay.next([&](live::LiveFrame& frame) {
            frame.scoring_block = field;
            if (simulator == core::SimulatorKind::lmu) roll_wheels(frame);
        }));
    }
    return messages;
}

// Every frame stepped on its own through `kernel`; each step's time in nanoseconds.
inline std::vector<double> kernel_step_times(kernel::KernelState& kernel, const std::vector<live::SinkMessage>& messages) {
    std::vector<double> ns;
    ns.reserve(messages.size());
    for (const auto& message : messages) {
        const auto start = std::chrono::steady_clock::now();
        auto stepped = kernel::step_analysis_kernel(kernel, message);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(stepped);
        ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    return ns;
}

}  // namespace zv::bench
