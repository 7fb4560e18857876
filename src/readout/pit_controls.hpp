#pragma once

// The pit controls as the simulator shows them, read back after a pit
// command so that the command is confirmed only by the simulator's own
// telemetry: the in-car adjustments, the pit fuel amount and the pit service
// flags. Only iRacing publishes them; for any other source, or a frame that is
// not live and fresh, they stay not available.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "live/frame.hpp"
#include "live/publisher.hpp"

namespace zv::readout {

struct ControlFreshness {
    bool known_unflagged = false;
    std::uint64_t age_ms = 0;
    std::uint64_t limit_ms = 0;
};

// 0 live and fresh, 1 stale, 2 undetermined.
inline constexpr std::uint8_t kControlsFresh = 0;
inline constexpr std::uint8_t kControlsStale = 1;
inline constexpr std::uint8_t kControlsUndetermined = 2;

struct MeasuredControl {
    std::string_view unit;
    double value = 0.0;
    bool valid = false;

    bool operator==(const MeasuredControl&) const = default;
};

// Engine speed, the five in-car adjustments (brake bias, ABS, the two
// traction controls, fuel mixture), and the pit fuel amount.
using PitControlChannels = std::array<MeasuredControl, 7>;

inline constexpr std::uint8_t kServiceFlagsAbsent = 255;
inline constexpr std::uint8_t kByteAbsent = 2;

struct PitControlObservation {
    std::optional<ControlFreshness> freshness;  // none while undetermined
    std::uint8_t frame_class = kControlsUndetermined;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t value = 0;  // the caller's
    std::optional<PitControlChannels> channels;
    std::uint8_t service_flags = kServiceFlagsAbsent;
    // Change of each of the four tyres, fuel fill, windshield tear-off.
    std::array<bool, 6> services{};
    bool higher_service_bits = false;
    std::uint8_t fuel_fill_requested = kByteAbsent;
    std::uint8_t service_status = kByteAbsent;
};

// `frame` is the newest frame of the status's source, when there is one.
PitControlObservation observe_pit_controls(const live::LiveStatusDto& status, const live::LiveFrame* frame,
                                           std::uint64_t value);

}  // namespace zv::readout
