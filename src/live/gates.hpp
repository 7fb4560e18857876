#pragma once

// The gates with which every consumer decides whether a frame may be used for
// timing work, and the small views consumers cache against a frame. All are
// pure functions of their arguments.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "live/frame.hpp"

namespace zv::live {

// The checked session-time channel is valid and the frame's clock is finite,
// not negative and equal to the present session time.
bool frame_clock_consistent(const LiveFrame& frame);

// A clean iRacing session sample: reviewed, coherent, continuous, no replay,
// on track, with a plain clock (or a clean tag-4 clock).
bool frame_session_clean(const LiveFrame& frame);

// Clean enough to time a lap: as above but off pit road, with a checked clock
// equal to the session time, the kernel's lap code "on track" and the timing
// code the adapter kind asks for.
bool frame_timing_ready(const LiveFrame& frame);

// What the timing gate hands on when it passes.
struct TimingRecord {
    AdapterDto adapter;
    SessionIdentityDto identity;
    std::string identity_echo;
    SessionKey session_key;
    double session_time = 0.0;
    std::uint64_t context_id = 0;
    std::int64_t tick = 0;
    double frame_clock = 0.0;
    std::uint64_t published_stamp_us = 0;
    std::int32_t slot = 0;
    std::uint64_t value_a = 0;
    std::uint64_t value_b = 0;
    std::uint32_t laps_completed = 0;  // the gate's result value
    bool armed = false;
    bool on_track = false;

    bool operator==(const TimingRecord&) const = default;
};

// The gate refused before the lap code was looked at (or no player row).
inline constexpr std::uint8_t kTimingGateNotReady = 0xFF;

// A timing record, or why not: a lap code c other than 5 and 6 gives 3 when
// below 4, else c - 4; every earlier refusal gives kTimingGateNotReady.
std::expected<TimingRecord, std::uint8_t> evaluate_timing_gate(const LiveFrame& frame, SimulatorKind expected_source,
                                                               std::uint64_t value_a, std::uint64_t value_b);

// 0 moving, 1 stopped, 2 unknown: the car's motion state, decided only for a
// fresh (under 200 ms old), reviewed, canonical, continuous iRacing sample.
std::uint8_t frame_state_tristate(const LiveFrame& frame);

// Lap number and fraction both valid, the fraction in [0, 1).
bool frame_lap_position_ready(const LiveFrame& frame);

// What a cache keyed by one frame remembers of it.
struct CachedFrameKey {
    std::shared_ptr<const ScoringBlock> scoring_block;
    std::uint64_t stamp_us = 0;
    std::uint64_t context_id = 0;
    std::int64_t tick = 0;
    std::optional<double> session_time;
    std::optional<std::int64_t> session_unique_id;
    std::optional<std::int32_t> session_num;
    AdapterDto adapter;
};

CachedFrameKey cached_frame_key_of(const LiveFrame& frame);
bool cached_frame_key_matches(const CachedFrameKey& cached, const LiveFrame& frame);

CapabilityTable build_capability_table(const LiveFrame& frame);

// A consumer's cached view of a clean frame.
struct CachedFrameView {
    ViewScope scope;
    std::uint64_t context_id = 0;
    SessionKey session_key;
    std::optional<SessionIdentityDto> identity;
    std::optional<std::int32_t> slot_copy;
    AdapterDto adapter;
    AdapterKind adapter_kind = AdapterKind::none;
    std::string adapter_name;
    std::uint8_t timing_code = 6;
    bool on_pit_road = false;
    CapabilityTable capabilities{};
};

CachedFrameView cached_view_of(const LiveFrame& frame, ViewScope scope);
bool cached_view_matches_frame(const CachedFrameView& view, const ViewScope& key, const LiveFrame& frame);

// The timing identity of a frame: who, where and in which session and context.
struct TimingView {
    SimulatorKind source = SimulatorKind::iracing;
    AdapterDto adapter;
    SessionIdentityDto identity;
    SessionKey session_key;
    AdapterKind adapter_kind = AdapterKind::none;
    SourceSessionKey source_session_key;
    std::uint64_t context_id = 0;
    std::int32_t slot = 0;

    bool operator==(const TimingView&) const = default;
};

std::optional<TimingView> build_timing_view(SimulatorKind source, const LiveFrame& frame);
// Whether `build_timing_view` would give `view` for this frame, compared in
// place: the view is built only when it changes.
bool is_timing_view_of(const TimingView& view, SimulatorKind source, const LiveFrame& frame);

// Work scheduled for a later frame of the same timing view.
struct DueItem {
    TokenRef token;
    TimingView view;
    SessionKey session_key;
    std::int64_t tick = 0;
    double session_time = 0.0;
    std::uint64_t stamp_us = 0;
};

bool is_due_for_frame(const DueItem& item, SimulatorKind source, const LiveFrame& frame, const SessionKey& key);

}  // namespace zv::live
