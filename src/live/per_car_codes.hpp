#pragma once

// The two small codes the frame gates read from a frame's per-car block: the
// player's lap state as the analysis kernel sees it, and the timing state the
// overlays see. The kernel and the overlay runtime will grow their own rules
// on top; these stay pure functions of the frame so that the gates below
// those modules can call them.

#include <cstdint>

#include "live/frame.hpp"

namespace zv::live {

// Lap codes: not known, under green, or behind the pace car.
inline constexpr std::uint8_t kLapCodeUndecided = 2;
inline constexpr std::uint8_t kLapCodeOnTrack = 5;
inline constexpr std::uint8_t kLapCodeArmed = 6;
// Timing codes: the player's lap is timed, known not to be, or not known.
inline constexpr std::uint8_t kTimingCodeTimedLap = 3;
inline constexpr std::uint8_t kTimingCodeNotTimed = 4;
inline constexpr std::uint8_t kTimingCodeUnknown = 6;

// The per-car block's adapter copy, when it vouches for this very frame: the
// frame's adapter is reviewed for its simulator, the copy was taken for the
// same simulator and adapter, and neither it nor the block is stale or from
// another publication. Points into the frame's block.
const PerCarAdapterCopy* frame_reviewed_adapter(const LiveFrame& frame);

// 3 not reviewed; 4 reviewed Le Mans Ultimate; for reviewed iRacing: 0 without
// a per-car block, 1 when the block does not vouch for the frame, else the
// block's status code (5 on track, 6 armed).
std::uint8_t evaluate_competition_gate(const LiveFrame& frame);

// The copy's timing code when its key bytes equal the block's (3 a timed lap),
// else 6.
std::uint8_t reviewed_frame_status_byte(const LiveFrame& frame);

}  // namespace zv::live
