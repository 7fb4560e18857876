#pragma once

// What a programme run is measured against: from the laps the engine holds
// (recorded live in this session first, then those supplied with the
// activation), the best sector of each sector, the ideal lap they add up to,
// the best lap and an average lap, under the run's conditions or any.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::programme_model {

// The wetness classes the live lap machine assigns.
inline constexpr std::uint8_t kWetnessDry = 0;
inline constexpr std::uint8_t kWetnessWet = 1;
inline constexpr std::uint8_t kWetnessUnknown = 3;  // as a key: any class

// The class of a track wetness level: wet from level 3, unknown without a level.
inline std::uint8_t wetness_class_of(std::optional<std::uint8_t> level) {
    if (!level) return kWetnessUnknown;
    return *level >= 3 ? kWetnessWet : kWetnessDry;
}
inline constexpr float kConditionsToleranceC = 5.0F;

struct HistoryLap {
    std::string session_id{};
    std::optional<std::uint32_t> lap{};
    std::vector<std::uint32_t> sector_ms{};
    std::optional<std::uint32_t> lap_ms{};
    std::optional<float> track_temp_c{};
    std::uint8_t wetness = kWetnessUnknown;
    friend bool operator==(const HistoryLap&, const HistoryLap&) = default;
};

struct ConditionsKey {
    std::optional<float> track_temp_c{};
    std::uint8_t wetness = kWetnessUnknown;
    friend bool operator==(const ConditionsKey&, const ConditionsKey&) = default;
};

struct SectorWinner {
    std::uint64_t sector = 0;
    std::string session_id{};
    std::optional<std::uint32_t> lap{};
    friend bool operator==(const SectorWinner&, const SectorWinner&) = default;
};

struct BaselinePopulation {
    bool average_present = false;
    double average_ms = 0;
    std::optional<std::vector<SectorWinner>> winners{};
    std::uint64_t group_laps = 0;
    std::uint32_t ideal_ms = 0;
    std::uint32_t group_best_ms = 0;
    bool best_present = false;
    std::uint32_t best_ms = 0;
    friend bool operator==(const BaselinePopulation&, const BaselinePopulation&) = default;
};

// Temperatures known on both sides must be within `tolerance_c`; then a key
// of any class matches every lap, a lap of unknown class matches any key but
// wet, and otherwise the classes are equal.
bool lap_matches_conditions(const HistoryLap& lap, const ConditionsKey& key, float tolerance_c);

// The own lap time, else the sum of the sectors when it fits in 32 bits.
std::optional<std::uint32_t> lap_time_of(const HistoryLap& lap);

// `key` none: any conditions. `laps` in the order the tie rules follow.
BaselinePopulation compute_baseline_population(const std::optional<ConditionsKey>& key,
                                               std::span<const HistoryLap> laps);

}  // namespace zv::programme_model
