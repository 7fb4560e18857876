#pragma once

// The simulator's own facts about the lap being driven, as a frame carries
// them for the steward: each reading with a status byte (available below 2).
// A source that publishes none of them leaves the frame's block absent.

#include <array>
#include <cstdint>
#include <optional>

namespace zv::live {

template <class T>
struct NativeReading {
    std::uint8_t status = 2;
    T value{};

    bool available() const { return status < 2; }
    bool operator==(const NativeReading&) const = default;
};

struct NativeTimingBlock {
    NativeReading<double> session_time;
    NativeReading<double> lap_start;
    NativeReading<double> closure_time;
    NativeReading<double> reported_start;
    NativeReading<std::int32_t> native_lap;
    NativeReading<std::int32_t> reported_lap_index;
    NativeReading<float> native_lap_time;  // seconds
    NativeReading<bool> invalidated;
    NativeReading<std::uint8_t> track_limits;
    NativeReading<bool> coverage_a;
    NativeReading<bool> coverage_b;
    NativeReading<bool> exempt;
    NativeReading<bool> coverage_c;
    NativeReading<bool> time_withheld;
    NativeReading<std::uint8_t> count_lap;  // 0 not counted, 1 counted without time, 2 counted with time
    std::optional<bool> limits_policed;
    std::optional<bool> game_in_menus;
    bool readings_complete = false;
    // Frame-level readings that travel with the block.
    bool watched_car_present = false;
    std::int32_t watched_car = -1;
    std::optional<std::uint32_t> driver_key;
    std::uint8_t interval_class = 0;
    std::array<double, 3> interval_measures{};
    bool closure_evidence = false;

    bool operator==(const NativeTimingBlock&) const = default;
};

// Status bytes of a reading: as the simulator wrote it, derived by the
// source from what the simulator wrote, or not available.
inline constexpr std::uint8_t kNativeRead = 0;
inline constexpr std::uint8_t kNativeDerived = 1;
inline constexpr std::uint8_t kNativeUnavailable = 2;

template <class T>
NativeReading<T> native_reading(std::uint8_t status, T value) {
    return NativeReading<T>{status, value};
}

// The frame's clock skipped ahead: a late frame after missed time (class 4
// with time missed over a span of half a second or more), or an early one.
inline bool native_interval_gap(const NativeTimingBlock& block) {
    return block.interval_class > 4 ||
           (block.interval_class == 4 && block.interval_measures[0] > 0.0 && block.interval_measures[1] >= 0.5);
}

}  // namespace zv::live
