#pragma once

// Writes the game's shared data section as the game would: values at their
// offsets, and a scripted session (a few cars lapping a track, the player's
// telemetry and the scoring block) at a given session time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live/lmu/coherent.hpp"
#include "live/lmu/shared_layout.hpp"

namespace zv::test {

// Little-endian values at byte offsets of a section (or of any byte range).
class LmuSectionWriter {
public:
    explicit LmuSectionWriter(std::span<std::byte> bytes) : bytes_(bytes) {}

    template <typename T>
    void put(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    // The text's bytes, cut to `width`, the rest of the field zero.
    void put_text(std::size_t offset, std::size_t width, std::string_view text);
    void put_bytes(std::size_t offset, std::span<const std::byte> bytes);

private:
    std::span<std::byte> bytes_;
};

// A section held in memory as the snapshot copy reads the live one; it never
// shrinks. `bytes` must outlive the result.
inline live::lmu::LiveSection live_section_of(std::span<const std::byte> bytes) {
    return {bytes.size(), [bytes](std::size_t offset, std::span<std::byte> out) {
                if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
                return true;
            }};
}

// The little-endian value at a byte offset, for checking what was written or copied.
template <typename T>
T lmu_value_at(std::span<const std::byte> bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

struct LmuScriptCar {
    std::int32_t vehicle_id = 0;
    std::string driver;
    std::string vehicle_name;  // the car number after a '#'
    std::string vehicle_class;
    double speed_mps = 50.0;
    double start_m = 0.0;  // distance already driven at session time 0
};

struct LmuScript {
    std::int32_t build = 14200;
    float small_value = 0.25F;
    std::string track_name = "Invented Ring";
    double lap_length_m = 1000.0;
    std::int32_t session_code = 10;  // a race
    double session_end_s = 3600.0;
    std::int32_t max_laps = 1'000'000;  // no lap limit
    std::uint8_t game_phase = 5;        // green
    double frame_interval_s = 0.02;
    double scoring_interval_s = 0.2;  // scoring moves in steps, as the game's does
    std::uint8_t count_lap_code = 2;  // every lap counts, with its time
    std::vector<LmuScriptCar> cars;
    std::size_t player = 0;  // index into cars; also its telemetry row
};

// Three cars in two classes on a one-kilometre track, the player second on the road.
LmuScript default_lmu_script();

// What the scripted session shows at a time, per car in script order.
struct LmuCarState {
    std::int32_t laps = 0;  // completed
    double lap_distance_m = 0.0;
    double lap_start_s = 0.0;
    std::uint8_t place = 0;  // 1 leads
};
std::vector<LmuCarState> lmu_car_states(const LmuScript& script, double session_s);

// Writes the whole section for session time `session_s`: generic block with
// `producer` at its window-handle slot, scoring block and rows at the last
// scoring step, telemetry header and one telemetry row per car.
void write_lmu_session(std::span<std::byte> section, const LmuScript& script, double session_s,
                       std::uint64_t producer);

}  // namespace zv::test
